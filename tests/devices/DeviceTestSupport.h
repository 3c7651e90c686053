// What the device tests share: a pseudo-terminal pair made by socat (a serial
// line whose far end the test holds), a dispatcher whose connection records
// what a page would receive, and a TCP peer on loopback.
#pragma once

#include "server/SubscriberManager.h"

#include <boost/json.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <ostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Messages in failures as the page would read them.
namespace boost::json {
inline void PrintTo(const object& value, std::ostream* out) { *out << serialize(value); }
}  // namespace boost::json

namespace kalv::test {

using namespace std::chrono_literals;

// socat joins two pseudo-terminals: the session opens Port(), the test plays
// the device on Far().
class TPtyPair {
public:
    explicit TPtyPair(const std::filesystem::path& folder) : port_(folder / "ttyPort"), far_(folder / "ttyFar") {
        const std::string a = "pty,raw,echo=0,mode=666,link=" + port_.string();
        const std::string b = "pty,raw,echo=0,mode=666,link=" + far_.string();
        pid_ = fork();
        if (pid_ == 0) {
            execlp("socat", "socat", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && !(std::filesystem::exists(port_) && std::filesystem::exists(far_)); ++i)
            std::this_thread::sleep_for(10ms);
        farFd_ = open(far_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    ~TPtyPair() {
        if (farFd_ >= 0) close(farFd_);
        if (pid_ > 0) {
            // socat has been seen to outlive a SIGTERM that came while it was
            // still starting: after a grace period it is killed.
            kill(pid_, SIGTERM);
            for (int i = 0; i < 200 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
            if (waitpid(pid_, nullptr, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
    }
    TPtyPair(const TPtyPair&) = delete;
    TPtyPair& operator=(const TPtyPair&) = delete;

    bool Ready() const { return farFd_ >= 0; }
    std::string Port() const { return port_.string(); }

    void WriteFar(const std::string& bytes) const {
        [[maybe_unused]] const ssize_t written = write(farFd_, bytes.data(), bytes.size());
    }
    // What reached the far end within the time, at least `count` bytes or all there was.
    std::string ReadFar(std::size_t count, std::chrono::milliseconds limit = 3s) const {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{farFd_, POLLIN, 0};
            if (poll(&fd, 1, 20) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(farFd_, buffer, sizeof buffer);
            if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

private:
    std::filesystem::path port_;
    std::filesystem::path far_;
    pid_t pid_ = -1;
    int farFd_ = -1;
};

// What the page would receive, as parsed messages, with waits.
class TRecordingConnection : public server::IConnection {
public:
    void SendText(std::string text) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(boost::json::parse(text).as_object());
        changed_.notify_all();
    }
    void SendBinary(std::string) override {}
    void Close(std::uint16_t, std::string) override {}
    bool IsSecure() const override { return false; }
    // As a page that reads nothing would leave it: set by the test.
    std::size_t QueuedBytes() const override { return queuedBytes.load(); }
    std::atomic<std::size_t> queuedBytes{0};

    std::vector<boost::json::object> Messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // Waits until at least `count` messages have come; all there are then.
    std::vector<boost::json::object> WaitFor(std::size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<boost::json::object> messages_;
};

inline boost::json::object Reply(const boost::json::value& data) {
    return boost::json::object{{"id", "r1"}, {"type", "message"}, {"data", data}};
}
inline boost::json::object ErrorReply(const std::string& text) {
    return boost::json::object{{"id", "r1"}, {"type", "error"}, {"data", text}};
}
inline boost::json::object Closing() { return boost::json::object{{"id", "r1"}, {"type", "message"}, {"last", true}}; }

// A request or follow-up as a page sends it.
inline std::string RequestText(const std::string& type, const boost::json::object& data) {
    return boost::json::serialize(boost::json::object{{"id", "r1"}, {"type", type}, {"data", boost::json::serialize(data)}});
}

// A loopback listener on a free port; each accepted connection runs `serve`
// on a thread of its own with the connected descriptor.
class TLoopbackPeer {
public:
    explicit TLoopbackPeer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 16);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                clients_.emplace_back([this, fd] {
                    serve_(fd);
                    close(fd);
                });
            }
        });
    }
    ~TLoopbackPeer() {
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
        for (auto& client : clients_) client.join();
    }
    TLoopbackPeer(const TLoopbackPeer&) = delete;
    TLoopbackPeer& operator=(const TLoopbackPeer&) = delete;

    int Port() const { return port_; }

private:
    std::function<void(int)> serve_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::vector<std::thread> clients_;
};

}  // namespace kalv::test
