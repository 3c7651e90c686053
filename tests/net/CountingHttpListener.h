// A loopback HTTP server that counts the connections it accepts and answers
// every request with 200 and a fixed body: a host that must never be reached
// shows that it was, and a host that may be reached shows what came back.
// It may instead redirect every request to one URL, or trickle a body too
// large to finish, a byte every 50 ms, for as long as the client stays.
#pragma once

#include "support/TestSupport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace kalv::test {

class TCountingHttpListener {
public:
    enum class TMode { Answer, Redirect, Trickle };

    // Answer: 200 and `text` as the body; Redirect: 302 to the URL `text`;
    // Trickle: 200 and a body promised as 100 MB.
    explicit TCountingHttpListener(std::string text, TMode mode = TMode::Answer) : body_(std::move(text)), mode_(mode) {
        fd_ = ListenOnLoopback(16, port_);
        if (fd_ < 0) return;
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
    // True while a trickled answer is still being sent.
    bool Trickling() const { return trickling_; }

private:
    void Serve() {
        while (!stop_) {
            const int client = AcceptWithin(fd_, 50);
            if (client < 0) continue;
            ++connections_;
            ReadRequest(client);
            if (mode_ == TMode::Trickle) {
                Trickle(client);
            } else {
                const std::string head = mode_ == TMode::Redirect ? "302 Found\r\nLocation: " + body_ : "200 OK";
                const std::string body = mode_ == TMode::Redirect ? std::string() : body_;
                const std::string answer = "HTTP/1.1 " + head + "\r\nContent-Type: application/ipp\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                (void)!write(client, answer.data(), answer.size());
            }
            close(client);
        }
    }

    void Trickle(int client) {
        trickling_ = true;
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\nConnection: close\r\n\r\n";
        bool sent = write(client, head.data(), head.size()) == static_cast<ssize_t>(head.size());
        while (sent && !stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            sent = send(client, "t", 1, MSG_NOSIGNAL) == 1;
        }
        trickling_ = false;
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
    TMode mode_;
    std::atomic<bool> trickling_{false};
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

}  // namespace kalv::test
