// The "usb" and "hid" sessions: a USB device (a printer's usblp port, or any
// other device through libusb) or a HID device (hidraw) of the current
// enumeration held open for a page, UTF-8 text both ways. A path that the enumeration does not show now (a file of the user's,
// a keyboard) is refused as the device would refuse it.
#pragma once

#include "devices/DeviceSession.h"
#include "devices/LocalDevices.h"
#include "devices/TextCodecs.h"
#include "devices/UsbBridge.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kalv::devices {

namespace local {

inline constexpr std::string_view kMemberDevicePath = "device_path";
inline constexpr std::string_view kMemberReceiveBufferSize = "receive_buffer_size";
inline constexpr std::string_view kMemberReportBufferSize = "report_buffer_size";
inline constexpr std::string_view kResultConnected = "Connected";
inline constexpr std::int32_t kDefaultReceiveBufferSize = 1024;
// The most a page may ask to read at once.
inline constexpr std::int32_t kMaxReceiveBufferSize = 1024 * 1024;
// The report length taken when the descriptor tells none.
inline constexpr std::size_t kDefaultReportLength = 65;
// What opening a path outside the enumeration answers: the device refuses.
inline constexpr int kNotListedError = 13;  // EACCES

// The texts of one session kind, "USBHandler" or "HIDHandler" first.
struct TTexts {
    std::string_view prefix;
    std::string NoPath() const;
    std::string CannotOpen(std::string_view path, int error) const;
    std::string ReadFailed(int error) const;
    std::string WriteFailed(int error) const;
    std::string PartialWrite(std::size_t written, std::size_t total) const;
};
inline constexpr TTexts kUsbTexts{"USBHandler"};
inline constexpr TTexts kHidTexts{"HIDHandler"};

}  // namespace local

// Opens a listed device node for reading and writing, non-blocking: the
// descriptor, or -1 with errno.
int OpenDeviceNode(const std::string& path);

// Where the sessions find the devices they may open and how they open them;
// the shipped ones ask udev and open the /dev node.
struct TLocalDeviceSources {
    TUsbDeviceSource usb = ListUsbDevices;
    THidDeviceSource hid = ListHidDevices;
    std::function<int(const std::string& path)> open = OpenDeviceNode;
    // A USB device that is no printer port; runs on the session's thread.
    std::function<TOpenResult(const TUsbDevice& device)> openUsb = OpenUsbThroughLibusb;
    TDeviceSessionLimits limits;
};

class TUsbHandler final : public TDeviceSession {
public:
    TUsbHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher, server::TOperationCode code,
                std::string id, boost::json::value data, TLocalDeviceSources sources = {});
    ~TUsbHandler() override;

    void Process() override;

private:
    void OnDeviceOpened() override;
    void OnFollowUp(const boost::json::object& data) override;
    void OnDeviceBytes(std::string_view bytes) override;
    void OnDeviceEnded(int error) override;
    void OnDeviceWriteFailed(int error) override;

    TLocalDeviceSources sources_;
    TUtf8Stream received_;
};

class THidHandler final : public TDeviceSession {
public:
    THidHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher, server::TOperationCode code,
                std::string id, boost::json::value data, TLocalDeviceSources sources = {});
    ~THidHandler() override;

    void Process() override;

private:
    void OnDeviceOpened() override;
    void OnFollowUp(const boost::json::object& data) override;
    void OnDeviceBytes(std::string_view bytes) override;
    void OnDeviceEnded(int error) override;
    void OnDeviceWriteFailed(int error) override;

    TLocalDeviceSources sources_;
    // The device as the enumeration showed it when the session began.
    THidDevice device_;
};

}  // namespace kalv::devices
