// The scheduler's D-Bus notifier broadcasts the events of every subscription
// made for it (notify-recipient-uri dbus://) as signals on the system bus, the
// moment they happen. This listens for them on a thread of its own and tells
// its owner which queue's jobs moved, so that the owner reads that queue's
// events at once instead of waiting for its next poll.
//
// A signal only says when to read: anyone on the bus may send one, so what a
// job did is still read from the scheduler itself (Get-Notifications). A flood
// of signals costs no more than reading as often as the owner allows.
//
// Without a system bus (none runs, or DBUS_SYSTEM_BUS_ADDRESS names nothing)
// nothing else changes: the owner polls as before.
#pragma once

#include "core/UniqueFd.h"

#include <spdlog/logger.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace kalv {

class TCupsBusListener {
public:
    // Called on the listener's thread with the queue a job signal names.
    using TJobSignal = std::function<void(const std::string& queue)>;

    // `onListening` is called on the listener's thread once it is on the bus:
    // from then on, subscriptions for the notifier are worth making.
    TCupsBusListener(TJobSignal onJobSignal, std::function<void()> onListening, spdlog::logger& log);
    // Stops the thread, which leaves the bus.
    ~TCupsBusListener();
    TCupsBusListener(const TCupsBusListener&) = delete;
    TCupsBusListener& operator=(const TCupsBusListener&) = delete;

    // Starts the thread, which joins the system bus: never waits for the bus
    // itself. Started already: nothing.
    void Start();
    // Final: a stopped listener does not start again.
    void Stop();
    // Whether signals can come now: the bus was joined and has not gone away.
    bool Listening() const { return listening_; }

private:
    void Listen();

    const TJobSignal onJobSignal_;
    const std::function<void()> onListening_;
    spdlog::logger& log_;
    const TUniqueFd stopFd_;  // an eventfd: written to stop the thread
    std::atomic<bool> listening_{false};
    std::thread thread_;
};

}  // namespace kalv
