#include "jobs/NetworkPrinter.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kalv {

namespace {

class TSocket {
public:
    explicit TSocket(int fd) : fd_(fd) {}
    ~TSocket() {
        if (fd_ >= 0) close(fd_);
    }
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;
    int Fd() const { return fd_; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// 0, or the errno of the failed connect.
int ConnectWithTimeout(int fd, const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    if (connect(fd, address, length) != 0) {
        if (errno != EINPROGRESS) return errno;
        pollfd waiting{fd, POLLOUT, 0};
        int ready;
        do {
            ready = poll(&waiting, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) return errno;
        if (ready == 0) return ETIMEDOUT;
        int result = 0;
        socklen_t resultLength = sizeof(result);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &resultLength) != 0) return errno;
        if (result != 0) return result;
    }
    // The copies are sent with plain blocking writes.
    return fcntl(fd, F_SETFL, flags) == 0 ? 0 : errno;
}

}  // namespace

int ConnectTcp(const std::string& host, int port, std::chrono::milliseconds timeout, int& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int resolved = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (resolved != 0) {
        error = resolved == EAI_SYSTEM ? errno : EHOSTUNREACH;
        return -1;
    }
    error = EHOSTUNREACH;
    int connected = -1;
    for (addrinfo* entry = found; entry && connected < 0; entry = entry->ai_next) {
        TSocket socket(::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol));
        if (socket.Fd() < 0) {
            error = errno;
            continue;
        }
        error = ConnectWithTimeout(socket.Fd(), entry->ai_addr, entry->ai_addrlen, timeout);
        if (error == 0) connected = socket.Release();
    }
    freeaddrinfo(found);
    return connected;
}

void TNetworkPrinter::Create(const boost::json::object& header) {
    dnsName_ = GetString(header, "dns");
    ipAddr_ = GetString(header, "ip");
    port_ = GetInt(header, "port", 0);
    // A port beyond TCP's range would silently become another port.
    if ((ipAddr_.empty() && dnsName_.empty()) || port_ <= 0 || port_ > 65535)
        throw EPrinterTarget(std::string(kNetworkPrinterParametersMissing));
}

void TNetworkPrinter::Print(TPrintTargetFile& file, TPrinter& /*printer*/) {
    const std::string& address = ipAddr_.empty() ? dnsName_ : ipAddr_;
    SetName(address + ":" + std::to_string(port_));
    SetJobId(0);
    int error = 0;
    TSocket socket(ConnectTcp(address, port_, kConnectTimeout, error));
    if (socket.Fd() < 0) throw EPrinterTarget(std::string(kNetworkConnectFailed) + std::to_string(error));
    SendFileCopies(file.Path(), Copies(), kChunkSize, [&](const char* data, std::size_t size) {
        // A short send is carried on; a failed one ends the job with its cause.
        while (size > 0) {
            const ssize_t sent = send(socket.Fd(), data, size, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                const int code = errno;
                throw EPrinterTarget(std::string(kNetworkPrintFailed) + std::to_string(code) + " - " +
                                     std::strerror(code));
            }
            data += sent;
            size -= static_cast<std::size_t>(sent);
        }
    });
    // The printer has all the data before we say so.
    shutdown(socket.Fd(), SHUT_WR);
}

}  // namespace kalv
