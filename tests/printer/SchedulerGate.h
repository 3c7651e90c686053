// A door in front of the private cupsd's local socket, for the connections of
// the test thread that names it (cupsSetServer(gate.Path())). It relays each
// connection to the scheduler, and on demand behaves as a scheduler under
// load does:
//   - TurnAwayNext(n): the next n connections are accepted and closed at
//     once, unread, as cupsd does beyond its limit of clients from one host;
//   - HoldDoor(): nothing is accepted, so the queue of connections not yet
//     accepted fills and connecting fails with EAGAIN; OpenDoor() accepts again;
//   - CloseIdleRelays(): every relayed connection ends, as cupsd ends idle clients.
// Accepted() counts the connections that reached it; PeakOpen() is the most
// that were relayed at one time.
#pragma once

#include "support/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kalv::test {

class TSchedulerGate {
public:
    explicit TSchedulerGate(std::string scheduler) : scheduler_(std::move(scheduler)) {
        path_ = (dir_ / "gate.sock").string();
        listener_ = Listen(path_);
        door_ = std::thread([this] { Serve(); });
    }
    ~TSchedulerGate() {
        stopping_ = true;
        door_.join();
        CloseIdleRelays();
        for (std::thread& relay : relays_) relay.join();
        for (int fd : relayFds_) close(fd);
        for (int filler : fillers_) close(filler);
        close(listener_);
    }
    TSchedulerGate(const TSchedulerGate&) = delete;
    TSchedulerGate& operator=(const TSchedulerGate&) = delete;

    const std::string& Path() const { return path_; }
    void TurnAwayNext(int count) { turnAway_ = count; }
    int Accepted() const { return accepted_; }
    int PeakOpen() const { return peakOpen_; }

    // Stops accepting and fills the queue of waiting connections, so that the
    // next connect fails with EAGAIN.
    void HoldDoor() {
        held_ = true;
        for (int i = 0; i < 64; ++i) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            const sockaddr_un address = Address(path_);
            if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
                close(fd);
                if (errno == EAGAIN) return;
                throw std::runtime_error(std::string("filling the gate: ") + std::strerror(errno));
            }
            fillers_.push_back(fd);
        }
        throw std::runtime_error("the gate's queue never filled");
    }
    void OpenDoor() { held_ = false; }

    void CloseIdleRelays() {
        std::lock_guard guard(lock_);
        for (int fd : relayFds_) shutdown(fd, SHUT_RDWR);
    }

private:
    static sockaddr_un Address(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        return address;
    }

    static int Listen(const std::string& path) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = Address(path);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 1) != 0)
            throw std::runtime_error("the gate cannot listen");
        return fd;
    }

    void Serve() {
        while (!stopping_) {
            if (held_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            pollfd waiting{listener_, POLLIN, 0};
            if (poll(&waiting, 1, 20) <= 0) continue;
            const int client = accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            ++accepted_;
            if (turnAway_ > 0) {
                --turnAway_;
                close(client);
                continue;
            }
            const int scheduler = socket(AF_UNIX, SOCK_STREAM, 0);
            const sockaddr_un address = Address(scheduler_);
            if (connect(scheduler, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
                close(scheduler);
                close(client);
                continue;
            }
            {
                std::lock_guard guard(lock_);
                relayFds_.push_back(client);
                relayFds_.push_back(scheduler);
            }
            const int open = ++open_;
            for (int peak = peakOpen_; open > peak && !peakOpen_.compare_exchange_weak(peak, open);) {
            }
            relays_.emplace_back([this, client, scheduler] {
                Relay(client, scheduler);
                --open_;
            });
        }
    }

    // Copies both ways until either side ends.
    static void Relay(int client, int scheduler) {
        pollfd ends[2] = {{client, POLLIN, 0}, {scheduler, POLLIN, 0}};
        char buffer[65536];
        for (bool open = true; open;) {
            if (poll(ends, 2, 100) < 0) break;
            for (int i = 0; i < 2 && open; ++i) {
                if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t got = read(ends[i].fd, buffer, sizeof(buffer));
                open = got > 0 && write(ends[1 - i].fd, buffer, static_cast<std::size_t>(got)) == got;
            }
        }
        shutdown(client, SHUT_RDWR);
        shutdown(scheduler, SHUT_RDWR);
    }

    TTempDir dir_;
    std::string scheduler_;
    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> held_{false};
    std::atomic<int> turnAway_{0};
    std::atomic<int> accepted_{0};
    std::atomic<int> open_{0};
    std::atomic<int> peakOpen_{0};
    std::vector<int> fillers_;
    std::mutex lock_;
    std::vector<int> relayFds_;  // closed at the end; shut down by CloseIdleRelays
    std::list<std::thread> relays_;
    std::thread door_;
};

}  // namespace kalv::test
