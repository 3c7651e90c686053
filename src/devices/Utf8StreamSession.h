// What the stream sessions whose text is UTF-8 both ways share (TCP, Bluetooth
// RFCOMM): a follow-up's "data" is written, "close" ends the session once the
// bytes on their way are out, the device's bytes go to the page as whole
// characters, and a device that ends finishes the request after what was
// still on its way.
#pragma once

#include "devices/DeviceSession.h"
#include "devices/TextCodecs.h"

#include <memory>
#include <string>
#include <string_view>

namespace kalv::devices {

class TUtf8StreamSession : public TDeviceSession {
protected:
    using TDeviceSession::TDeviceSession;

    // The error for a page's text that the session's queue cannot take.
    virtual std::string QueueFullText() const = 0;
    // The error for a write the device refused with `error` (an errno value).
    virtual std::string WriteFailedText(int error) const = 0;

private:
    void OnFollowUp(const boost::json::object& data) override;
    void OnDeviceBytes(std::string_view bytes) override;
    void OnDeviceEnded(int error) override;
    void OnDeviceWriteFailed(int error) override;

    TUtf8Stream received_;
};

}  // namespace kalv::devices
