#include "routing/MasterSatelliteThread.h"

#include "server/SocketUtils.h"

#include <cerrno>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace kalv::server {

namespace {

// An idle master still looks at its state this often.
constexpr std::uint64_t kMaxMasterWaitMs = 1000;

bool IsDue(std::uint64_t now, std::uint64_t last, std::uint64_t interval) {
    return last == 0 || now < last || now - last >= interval;
}

}  // namespace

TMasterSatelliteThread::TMasterSatelliteThread(TInstanceRouter& router, std::function<void(int fd)> acceptMainPort)
    : router_(router),
      acceptMainPort_(std::move(acceptMainPort)),
      stopEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TMasterSatelliteThread::~TMasterSatelliteThread() { Stop(); }

void TMasterSatelliteThread::Start() {
    if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
}

void TMasterSatelliteThread::Stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        const std::uint64_t one = 1;
        if (stopEvent_.Get() >= 0 && ::write(stopEvent_.Get(), &one, sizeof(one)) < 0) {
            // Without the event the wait still ends at its time limit.
        }
        thread_.join();
    }
}

void TMasterSatelliteThread::Run(std::stop_token stop) {
    const int sleepMs = router_.Timings().loopSleep;
    while (!stop.stop_requested()) {
        RunOnce(router_.Now());
        if (router_.GetIsMaster()) {
            // Waiting for a connection is the loop's pause; an idle master
            // wakes only for its chores or for Stop.
            AcceptPending(stopEvent_.Get() >= 0 ? MasterWaitMs(router_.Now()) : sleepMs);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
        }
    }
}

void TMasterSatelliteThread::RunOnce(std::uint64_t now) {
    const TInstanceTimings& timings = router_.Timings();
    if (router_.GetIsMaster()) {
        if (IsDue(now, lastPrune_, timings.pruneInterval)) {
            lastPrune_ = now;
            router_.PruneInstances(timings.maxInstanceAge);
        }
        return;
    }
    // Until the worker port listens there is nothing to route to: no attempt
    // is made, so none is counted, and the main port is taken in the first
    // pass after the worker port is known instead of an interval later.
    if (router_.WorkerPort() == 0) {
        return;
    }
    if (IsDue(now, lastElection_, timings.electionInterval)) {
        lastElection_ = now;
        router_.TryBecomeMaster();
        if (router_.GetIsMaster()) {
            lastPrune_ = now;
            return;
        }
    }
    bool masterLost = false;
    if (router_.GetIsRegistered()) {
        if (IsDue(now, lastHealthCheck_, timings.healthCheckInterval)) {
            lastHealthCheck_ = now;
            masterLost = !router_.CheckMasterHealth();
        }
    } else if (IsDue(now, lastRegistration_, timings.registrationInterval)) {
        lastRegistration_ = now;
        masterLost = !router_.RegisterWithMaster();
        lastHealthCheck_ = now;
    }
    // The master may have gone, freeing the main port: the next pass tries it.
    if (masterLost) {
        lastElection_ = 0;
    }
}

int TMasterSatelliteThread::MasterWaitMs(std::uint64_t now) const {
    const TInstanceTimings& timings = router_.Timings();
    const std::uint64_t due = lastPrune_ + timings.pruneInterval;
    const std::uint64_t left = due > now ? due - now : 0;
    return static_cast<int>(std::clamp<std::uint64_t>(left, timings.loopSleep, kMaxMasterWaitMs));
}

void TMasterSatelliteThread::AcceptPending(int waitMs) {
    const std::vector<int> sockets = router_.MasterSockets();
    std::vector<pollfd> entries;
    for (const int fd : sockets) {
        entries.push_back(pollfd{fd, POLLIN, 0});
    }
    if (stopEvent_.Get() >= 0) entries.push_back(pollfd{stopEvent_.Get(), POLLIN, 0});
    if (::poll(entries.data(), entries.size(), waitMs) <= 0) {
        return;
    }
    for (const auto& entry : entries) {
        if (entry.fd == stopEvent_.Get()) continue;
        if (entry.revents & POLLIN) {
            const int accepted = ::accept4(entry.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) {
                if (acceptMainPort_) {
                    acceptMainPort_(accepted);
                } else {
                    ::close(accepted);
                }
            } else if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors: the waiting connection would wake this loop again at once.
                RefuseWaitingConnection(entry.fd);
            }
        }
    }
}

}  // namespace kalv::server
