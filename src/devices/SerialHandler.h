// The "serial" session: a serial port held open for a page, ISO-8859-1 text
// both ways, received bytes sent to the page in frames, the modem lines on
// request.
#pragma once

#include "devices/DeviceSession.h"
#include "devices/SerialFrames.h"
#include "devices/SerialPort.h"
#include "devices/SerialPortsList.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kalv::devices {

namespace serial {

inline constexpr std::string_view kMemberPort = "port";
inline constexpr std::string_view kMemberBaudRate = "baud_rate";
inline constexpr std::string_view kMemberDataBits = "data_bits";
inline constexpr std::string_view kMemberParity = "parity";
inline constexpr std::string_view kMemberStopBits = "stop_bits";
inline constexpr std::string_view kMemberFlowControl = "flow_control";
inline constexpr std::string_view kMemberFrameTerminator = "frame_terminator";
inline constexpr std::string_view kMemberFrameTrailerLength = "frame_trailer_length";
// Follow-up members and replies.
inline constexpr std::string_view kMemberRts = "rts";
inline constexpr std::string_view kMemberDtr = "dtr";
inline constexpr std::string_view kMemberCts = "cts";
inline constexpr std::string_view kMemberDsr = "dsr";
inline constexpr std::string_view kResultOpen = "Open";
inline constexpr std::string_view kDefaultTerminator = "\r\n";

inline constexpr std::string_view kInvalidParameters =
    "Serial Port required parameters were not specified or are invalid";

// "Could not open the port <port>. Timeout": also what a port outside the
// enumeration gets, at once.
std::string OpenTimeoutMessage(std::string_view port);

}  // namespace serial

// What a "serial" request asks for.
struct TSerialRequest {
    std::string port;
    TSerialSettings settings;
    std::string terminator;
    std::size_t trailerLength = 0;
};

// The request's parameters; empty when one is missing or out of its range.
std::optional<TSerialRequest> ParseSerialRequest(const boost::json::object& data);

struct TSerialOptions {
    // The ports a session may open, asked again for each session.
    TSerialPortSource ports = ListSerialPorts;
    // How long a listed port that cannot be opened (busy) is tried, and the
    // pause between tries.
    std::chrono::milliseconds openLimit{std::chrono::seconds(180)};
    std::chrono::milliseconds retryPause{250};
    // Null: the port's own lines.
    std::shared_ptr<IModemLines> modemLines;
    TDeviceSessionLimits limits;
    // The longest frame kept waiting for its terminator.
    std::size_t maxFrame = std::size_t{1} * 1024 * 1024;
};

class TSerialHandler final : public TDeviceSession {
public:
    TSerialHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher, server::TOperationCode code,
                   std::string id, boost::json::value data, TSerialOptions options = {});
    ~TSerialHandler() override;

    void Process() override;

private:
    void OnDeviceOpened() override;
    void OnFollowUp(const boost::json::object& data) override;
    void OnDeviceBytes(std::string_view bytes) override;
    void OnDeviceEnded(int error) override;
    void OnDeviceWriteFailed(int error) override;
    // The modem-line requests of a follow-up; their failures are not reported.
    void HandleModemLines(const boost::json::object& data);

    TSerialOptions options_;
    std::shared_ptr<IModemLines> lines_;
    TSerialRequest request_;
    std::optional<TSerialFrames> frames_;
};

}  // namespace kalv::devices
