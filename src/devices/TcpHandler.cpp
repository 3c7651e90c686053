/*
 * Opens a TCP connection for a page and reports each way it can fail as a text with an error code.
 * Process parses the request, checks host and port against the allow list and only then hands the
 * session a function that resolves the name and connects. That function tries the resolved
 * addresses in turn under one shared deadline and returns either a descriptor or the last error.
 * Relaying the text afterwards is left to the base class, which asks here for the wording of write
 * errors.
 */
#include "devices/TcpHandler.h"

#include "core/AppUtils.h"
#include "core/SiteLists.h"
#include "devices/RequestValues.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace kalv::devices {

namespace tcp {

std::string NotAllowedMessage(std::string_view address, std::int32_t port) {
    return NotInAllowListMessage(std::string(address) + ":" + std::to_string(port));
}

// The code may be an errno value or one of getaddrinfo's own; on Linux a refused connection ends
// in "Error: 111".
std::string ConnectFailedMessage(std::string_view address, std::int32_t port, int code) {
    return "Could not connect to `" + std::string(address) + ":" + std::to_string(port) +
           "` - Error: " + std::to_string(code);
}

std::string SendFailedMessage(int code) { return "Could not send data. Error code: " + std::to_string(code); }

}  // namespace tcp

namespace {

using TAddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// One address within the time left: the connected descriptor, or -1 and errno.
TTcpConnectResult ConnectOne(const addrinfo& address, std::chrono::steady_clock::time_point deadline,
                             const TOpenContext& context) {
    const int fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0) return {-1, errno};
    // Takes the error as an argument because close may change errno. From here on a failed attempt
    // must go through this, or its socket leaks.
    const auto fail = [fd](int error) {
        close(fd);
        return TTcpConnectResult{-1, error};
    };
    // Time already used up would give a negative wait, so it is raised to zero.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int error = context.Connect(fd, address.ai_addr, address.ai_addrlen, std::max(left, std::chrono::milliseconds(0)));
    return error == 0 ? TTcpConnectResult{fd, 0} : fail(error);
}

}  // namespace

std::optional<TTcpRequest> ParseTcpRequest(const boost::json::object& data) {
    using namespace tcp;
    TTcpRequest request;
    request.address = ReadString(data, kMemberAddress, "");
    request.port = ReadInt(data, kMemberPort, 0);
    if (request.address.empty() || request.port <= 0) return std::nullopt;
    const std::int32_t timeout = ReadInt(data, kMemberTimeout, kDefaultTimeoutMs);
    // Zero and negative time-outs fall back to the default: -5 gives 1000 ms, while 1 stays 1 ms.
    request.timeout = std::chrono::milliseconds(timeout > 0 ? timeout : kDefaultTimeoutMs);
    const std::int32_t size = ReadInt(data, kMemberReceiveBufferSize, kDefaultReceiveBufferSize);
    // With the default 8192 and the limit 1048576, a size of 0 gives 8192, 100 stays 100 and
    // 2000000 becomes 1048576.
    request.receiveBufferSize =
        static_cast<std::size_t>(size < 1 ? kDefaultReceiveBufferSize : std::min(size, kMaxReceiveBufferSize));
    return request;
}

TTcpConnectResult ConnectTcp(const TTcpRequest& request, const TOpenContext& context) {
    // Fixed before the name lookup, so time spent resolving is taken from the time left to
    // connect.
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // A host name may take the resolver a while: the session's thread waits,
    // and a page that goes meanwhile does not wait for it (the session lets
    // the thread finish alone).
    const int resolved = getaddrinfo(request.address.c_str(), std::to_string(request.port).c_str(), &hints, &found);
    // The resolver returns its own codes and leaves the cause in errno only with EAI_SYSTEM. No
    // list is owned yet on this path, so nothing is freed.
    if (resolved != 0) return {-1, resolved == EAI_SYSTEM ? errno : resolved};
    const TAddressList addresses(found, freeaddrinfo);
    TTcpConnectResult result{-1, ETIMEDOUT};
    for (const addrinfo* address = addresses.get(); address; address = address->ai_next) {
        result = ConnectOne(*address, deadline, context);
        // A refused address leads to the next one with what time remains: if the first of a 1000
        // ms request refuses after 20 ms, the second has about 980 ms. Cancellation ends the loop
        // at once, as further addresses would only delay the end.
        if (result.fd >= 0 || result.error == ECANCELED || std::chrono::steady_clock::now() >= deadline) break;
    }
    return result;
}

TTcpHandler::TTcpHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher, server::TOperationCode code,
                         std::string id, boost::json::value data, TDeviceSessionLimits limits)
    : TUtf8StreamSession(dispatcher, code, std::move(id), std::move(data), limits) {}

// Stopped here, while this class's overrides are still in place; in the base destructor virtual
// calls would no longer reach them.
TTcpHandler::~TTcpHandler() { StopDevice(); }

void TTcpHandler::Process() {
    if (IsSiblingProductMode()) {
        SendErrorToPage(std::string(session::kNotSupportedBySibling), true);
        return;
    }
    const auto request = ParseTcpRequest(DataObject());
    if (!request) {
        SendErrorToPage(std::string(tcp::kInvalidParameters), true);
        return;
    }
    // The host and port checked are exactly those connected to.
    if (CheckSiteHost({request->address, static_cast<std::uint32_t>(request->port)}) != kSiteAllowed) {
        SendErrorToPage(tcp::NotAllowedMessage(request->address, request->port), true);
        return;
    }
    SetReadChunk(request->receiveBufferSize);
    // The request is copied into the function, since the local one ends with Process while the
    // session's thread may still be connecting.
    StartDevice([request = *request](const TOpenContext& context) {
        const TTcpConnectResult connected = ConnectTcp(request, context);
        if (connected.fd >= 0) return TOpenResult::Opened(connected.fd);
        return TOpenResult::Failed(tcp::ConnectFailedMessage(request.address, request.port, connected.error));
    });
}

void TTcpHandler::OnDeviceOpened() {
    SendToPage(boost::json::object{{session::kMemberResult, tcp::kResultConnected}});
}

// A full queue is no system call failure and has no errno, so ENOBUFS stands in for one and the
// page gets the same wording as for a failed write.
std::string TTcpHandler::QueueFullText() const { return tcp::SendFailedMessage(ENOBUFS); }

std::string TTcpHandler::WriteFailedText(int error) const { return tcp::SendFailedMessage(error); }

void TTcpHandler::OnDeviceDrained() { FinishSession(); }

}  // namespace kalv::devices
