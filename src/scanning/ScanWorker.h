// The one thread that runs every SANE call of the process, one task at a
// time under a process-wide lock, with a watchdog that cancels a transfer
// once the device has delivered nothing for the inactivity limit. Connection
// threads only post tasks; their answers come back from this thread.
#pragma once

#include <sane/sane.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kalv::scanning {

// What a running task sees of its worker.
class TScanControl {
public:
    // True once the worker is stopping: a task that has not begun gives up at once.
    bool Stopping() const;
    // Arms the watchdog over the open device: unless Touch comes within the
    // inactivity limit, the transfer is cancelled and TimedOut becomes true.
    void Watch(SANE_Handle handle);
    // The device delivered something (or a step began): the limit starts again.
    void Touch();
    // Before the device is closed.
    void Unwatch();
    bool TimedOut() const;

private:
    friend class TScanWorker;
    struct TState;
    explicit TScanControl(std::shared_ptr<TState> state) : state_(std::move(state)) {}
    std::shared_ptr<TState> state_;
};

class TScanWorker {
public:
    using TTask = std::function<void(TScanControl& control)>;

    static constexpr std::size_t kMaxWaitingTasks = 32;
    // How long Stop waits for a task stuck in a driver before it leaves the thread behind.
    static constexpr std::chrono::seconds kStopGrace{5};

    explicit TScanWorker(std::chrono::milliseconds inactivityLimit);
    ~TScanWorker();
    TScanWorker(const TScanWorker&) = delete;
    TScanWorker& operator=(const TScanWorker&) = delete;

    // Queues the task; false (task dropped) when too many wait or the worker has stopped.
    bool Post(TTask task);
    // Cancels the running transfer; tasks still waiting run with Stopping()
    // true, so each answers its page. Idempotent.
    void Stop();
    bool RunsOnOwnThread() const;

private:
    static void Run(const std::shared_ptr<TScanControl::TState>& state);
    static void Watch(const std::shared_ptr<TScanControl::TState>& state);
    // Cancels the watched transfer, letting go of `lock` (on state.lock) meanwhile.
    static void CancelWatched(TScanControl::TState& state, std::unique_lock<std::mutex>& lock);

    std::shared_ptr<TScanControl::TState> state_;
    std::thread worker_;
    std::thread watchdog_;
};

}  // namespace kalv::scanning
