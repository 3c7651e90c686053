// A network printer that takes the connection and then none of the data: a
// loopback listener whose connections the kernel completes and nobody ever
// reads. Their receive buffers are small, so a sender fills them (and its own
// send buffer, at most 4 MiB here) after a few megabytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace kalv::test {

// More than a sender's socket buffers can take from a silent listener.
inline constexpr std::size_t kMoreThanSocketBuffers = std::size_t{8} * 1024 * 1024;

class TSilentListener {
public:
    TSilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int small = 4096;  // connections take it over from the listener
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 16) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~TSilentListener() { ::close(fd_); }
    TSilentListener(const TSilentListener&) = delete;
    TSilentListener& operator=(const TSilentListener&) = delete;

    // 0 when the listener could not be made.
    std::uint16_t Port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

}  // namespace kalv::test
