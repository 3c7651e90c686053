// A loopback HTTP server that counts the connections it accepts and answers
// every request with 200 and a fixed body: a host that must never be reached
// shows that it was, and a host that may be reached shows what came back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace kalv::test {

class TCountingHttpListener {
public:
    explicit TCountingHttpListener(std::string body) : body_(std::move(body)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~TCountingHttpListener() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    TCountingHttpListener(const TCountingHttpListener&) = delete;
    TCountingHttpListener& operator=(const TCountingHttpListener&) = delete;

    // 0 when the listener could not be set up.
    std::uint16_t Port() const { return port_; }
    int Connections() const { return connections_; }

private:
    void Serve() {
        while (!stop_) {
            pollfd waiting{fd_, POLLIN, 0};
            if (poll(&waiting, 1, 50) != 1) continue;
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++connections_;
            ReadRequest(client);
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
                                       std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
            (void)!write(client, answer.data(), answer.size());
            close(client);
        }
    }

    // The head and a body of Content-Length bytes, or what came within a second.
    static void ReadRequest(int client) {
        std::string request;
        char buffer[4096];
        for (;;) {
            const std::size_t head = request.find("\r\n\r\n");
            if (head != std::string::npos) {
                const std::size_t field = request.find("Content-Length: ");
                const std::size_t length =
                    field != std::string::npos && field < head ? std::strtoul(request.c_str() + field + 16, nullptr, 10) : 0;
                if (request.size() >= head + 4 + length) return;
            }
            pollfd waiting{client, POLLIN, 0};
            if (poll(&waiting, 1, 1000) != 1) return;
            const ssize_t count = read(client, buffer, sizeof buffer);
            if (count <= 0) return;
            request.append(buffer, static_cast<std::size_t>(count));
        }
    }

    std::string body_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

}  // namespace kalv::test
