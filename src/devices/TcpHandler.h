// The "tcp" session: a raw TCP connection to an endpoint the user allowed,
// UTF-8 text both ways. It finishes once, whether the page or the peer ends it.
#pragma once

#include "devices/Utf8StreamSession.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kalv::devices {

namespace tcp {

inline constexpr std::string_view kMemberAddress = "address";
inline constexpr std::string_view kMemberPort = "port";
inline constexpr std::string_view kMemberTimeout = "timeout";
inline constexpr std::string_view kMemberReceiveBufferSize = "receive_buffer_size";
inline constexpr std::string_view kResultConnected = "Connected";
inline constexpr std::int32_t kDefaultTimeoutMs = 1000;
inline constexpr std::int32_t kDefaultReceiveBufferSize = 8192;
// The most a page may ask to read at once.
inline constexpr std::int32_t kMaxReceiveBufferSize = 1024 * 1024;

inline constexpr std::string_view kInvalidParameters =
    "TCP Comm required parameters were not specified or are invalid";

// "Cannot connect to `<address>:<port>` because it's not in the allow list."
std::string NotAllowedMessage(std::string_view address, std::int32_t port);
// "Could not connect to `<address>:<port>` - Error: <code>"
std::string ConnectFailedMessage(std::string_view address, std::int32_t port, int code);
// "Could not send data. Error code: <code>"
std::string SendFailedMessage(int code);

}  // namespace tcp

struct TTcpRequest {
    std::string address;
    std::int32_t port = 0;
    std::chrono::milliseconds timeout{tcp::kDefaultTimeoutMs};
    std::size_t receiveBufferSize = tcp::kDefaultReceiveBufferSize;
};

// The request's parameters; empty when the address or the port is missing. A
// time-out below 1 ms and a receive size below 1 take their defaults; a
// receive size above kMaxReceiveBufferSize is cut to it.
std::optional<TTcpRequest> ParseTcpRequest(const boost::json::object& data);

// Connects a non-blocking socket to the first of the address's addresses that
// answers within the time-out. The descriptor, or -1 and the error code (an
// errno value, or getaddrinfo's for a name that does not resolve).
struct TTcpConnectResult {
    int fd = -1;
    int error = 0;
};
TTcpConnectResult ConnectTcp(const TTcpRequest& request, const TOpenContext& context);

class TTcpHandler final : public TUtf8StreamSession {
public:
    TTcpHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher, server::TOperationCode code,
                std::string id, boost::json::value data, TDeviceSessionLimits limits = {});
    ~TTcpHandler() override;

    void Process() override;

private:
    void OnDeviceOpened() override;
    void OnDeviceDrained() override;
    std::string QueueFullText() const override;
    std::string WriteFailedText(int error) const override;
};

}  // namespace kalv::devices
