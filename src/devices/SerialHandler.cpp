#include "devices/SerialHandler.h"

#include "core/AppUtils.h"
#include "devices/RequestValues.h"
#include "devices/TextCodecs.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace kalv::devices {

namespace serial {

std::string OpenTimeoutMessage(std::string_view port) {
    return "Could not open the port " + std::string(port) + ". Timeout";
}

}  // namespace serial

namespace {

constexpr int kDataBitsByCode[] = {8, 7, 6, 5};

std::string PortError(std::string_view what, std::string_view port, int error) {
    std::string text = std::string(what) + " " + std::string(port);
    if (error != 0) text += ": " + std::string(std::strerror(error));
    return text;
}

// Whether a failed open is worth trying again: the port is busy, or not (yet)
// there or not (yet) ours, as while udev sets up an adapter just plugged in.
// A node that is no terminal or refuses the settings never will be.
bool MayOpenLater(int error) {
    return error != ENOTTY && error != EINVAL && error != ENOSYS && error != EOPNOTSUPP;
}

TOpenResult OpenWithRetries(const TSerialRequest& request, const TSerialOptions& options,
                            const TOpenContext& context) {
    // A path that is no port of this machine would never open: it is refused
    // at once, without a single attempt that could touch it.
    if (!IsListedSerialPort(options.ports, request.port))
        return TOpenResult::Failed(serial::OpenTimeoutMessage(request.port));
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (TOpenedPort port = OpenSerialPort(request.port, request.settings); port.fd >= 0)
            return TOpenResult::Opened(port.fd, std::move(port.beforeClose));
        if (!MayOpenLater(errno)) break;
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent >= options.openLimit) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(options.openLimit - spent);
        // A busy port is asked again after a pause, not in a busy loop.
        if (!context.Pause(std::min(options.retryPause, left + std::chrono::milliseconds(1)))) return TOpenResult::Failed({});
    }
    return TOpenResult::Failed(serial::OpenTimeoutMessage(request.port));
}

}  // namespace

std::optional<TSerialRequest> ParseSerialRequest(const boost::json::object& data) {
    using namespace serial;
    TSerialRequest request;
    request.port = ReadString(data, kMemberPort, "");
    const std::int32_t baud = ReadInt(data, kMemberBaudRate, 0);
    const std::int32_t dataBits = ReadInt(data, kMemberDataBits, -1);
    const std::int32_t parity = ReadInt(data, kMemberParity, -1);
    const std::int32_t stopBits = ReadInt(data, kMemberStopBits, -1);
    const std::int32_t flow = ReadInt(data, kMemberFlowControl, -1);
    request.terminator = ReadString(data, kMemberFrameTerminator, kDefaultTerminator);
    const std::int32_t trailer = ReadInt(data, kMemberFrameTrailerLength, 0);
    // A negative rate is no rate a port can run at.
    if (request.port.empty() || baud <= 0 || dataBits < 0 || dataBits > 3 || parity < 0 || parity > 4 ||
        stopBits < 0 || stopBits > 2 || flow < 0 || flow > 3 || request.terminator.empty() || trailer < 0)
        return std::nullopt;
    request.settings.baudRate = static_cast<std::uint32_t>(baud);
    request.settings.dataBits = kDataBitsByCode[dataBits];
    request.settings.parity = static_cast<TParity>(parity);
    request.settings.stopBits = static_cast<TStopBits>(stopBits);
    request.settings.flowControl = static_cast<TFlowControl>(flow);
    // Received bytes are compared with the terminator byte for byte, as the
    // device sends it: one byte a character.
    request.terminator = Utf8ToLatin1(request.terminator);
    request.trailerLength = static_cast<std::size_t>(trailer);
    return request;
}

TSerialHandler::TSerialHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher,
                               server::TOperationCode code, std::string id, boost::json::value data,
                               TSerialOptions options)
    : TDeviceSession(dispatcher, code, std::move(id), std::move(data), options.limits),
      options_(std::move(options)),
      lines_(options_.modemLines ? options_.modemLines : TtyModemLines()) {}

TSerialHandler::~TSerialHandler() { StopDevice(); }

void TSerialHandler::Process() {
    if (IsSiblingProductMode()) {
        SendErrorToPage(std::string(session::kNotSupportedBySibling), true);
        return;
    }
    auto request = ParseSerialRequest(DataObject());
    if (!request) {
        SendErrorToPage(std::string(serial::kInvalidParameters), true);
        return;
    }
    request_ = std::move(*request);
    frames_.emplace(request_.terminator, request_.trailerLength, options_.maxFrame);
    ReserveReceived(options_.maxFrame);
    StartDevice([request = request_, options = options_](const TOpenContext& context) {
        return OpenWithRetries(request, options, context);
    });
}

void TSerialHandler::OnDeviceOpened() {
    SendToPage(boost::json::object{{session::kMemberResult, serial::kResultOpen}});
}

void TSerialHandler::OnFollowUp(const boost::json::object& data) {
    if (IsTrue(data, session::kMemberClose)) {
        CloseAfterWrites();
        return;
    }
    if (request_.settings.flowControl == TFlowControl::None) HandleModemLines(data);
    const std::string text = ReadString(data, session::kMemberData, "");
    if (text.empty()) return;
    if (!QueueWrite(Utf8ToLatin1(text))) {
        throw std::runtime_error("Could not write to the port " + request_.port + ": more than " +
                                 std::to_string(Limits().maxPendingWrite) + " bytes are waiting to be written");
    }
}

void TSerialHandler::HandleModemLines(const boost::json::object& data) {
    using namespace serial;
    const int fd = DeviceFd();
    try {
        if (const auto* rts = data.if_contains(kMemberRts); rts && rts->is_bool()) lines_->SetRts(fd, rts->get_bool());
        if (const auto* dtr = data.if_contains(kMemberDtr); dtr && dtr->is_bool()) lines_->SetDtr(fd, dtr->get_bool());
        if (data.contains(kMemberCts)) SendToPage(boost::json::object{{kMemberCts, lines_->Cts(fd)}});
        if (data.contains(kMemberDsr)) SendToPage(boost::json::object{{kMemberDsr, lines_->Dsr(fd)}});
    } catch (const std::exception&) {
        // A line the port cannot drive or read is not reported to the page.
    }
}

void TSerialHandler::OnDeviceBytes(std::string_view bytes) {
    if (auto frame = frames_->Add(bytes)) {
        SendToPage(boost::json::object{{session::kMemberData, Latin1ToUtf8(*frame)}});
    }
}

void TSerialHandler::OnDeviceEnded(int error) {
    SendErrorToPage(PortError("Lost the connection to the port", request_.port, error), true);
}

void TSerialHandler::OnDeviceWriteFailed(int error) {
    SendErrorToPage(PortError("Could not write to the port", request_.port, error), true);
}

}  // namespace kalv::devices
