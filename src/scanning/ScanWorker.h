// The one thread that runs every SANE call of the process, one task at a
// time under a process-wide lock, with a watchdog that cancels a transfer
// once the device has delivered nothing for the inactivity limit. Connection
// threads only post tasks; their answers come back from this thread.
//
// A driver may ignore the cancel and never return (seen with SANE's own test
// backend, stuck in a futex wait). Then the watchdog gives up on the task: its
// request is answered as timed out, the requests waiting behind it are
// answered as refused, and new ones are refused at once until the stuck call
// returns; the same thread then takes tasks again.
#pragma once

#include <sane/sane.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kalv::scanning {

// Why a task's request is answered without the task.
enum class TGiveUpReason {
    QueueFull,    // too many tasks wait
    Stopped,      // the worker stops
    DriverStuck,  // a driver ignored a cancel and has not returned
    TimedOut,     // this task is the one stuck after its transfer timed out
};

// What a running task sees of its worker.
class TScanControl {
public:
    // True once the worker is stopping or this task was cancelled: a task that
    // has not begun gives up at once, a running one at its next step.
    bool Cancelled() const;
    // Arms the watchdog over the open device: unless Touch comes within the
    // inactivity limit, the transfer is cancelled and TimedOut becomes true.
    void Watch(SANE_Handle handle);
    // The same with the cancel given: what Watch uses, and how tests stand in for a driver.
    void WatchTransfer(std::function<void()> cancel);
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
    // Answers a task's request when the task cannot: called at most once, and
    // then the task's own answer must be dropped (see TScannersWatcher).
    using TGiveUp = std::function<void(TGiveUpReason reason)>;
    // A posted task's number, for Cancel; never 0.
    using TTaskId = std::uint64_t;

    static constexpr std::size_t kMaxWaitingTasks = 32;
    // How long a task may take to return once its transfer was cancelled;
    // after that its driver counts as stuck.
    static constexpr std::chrono::milliseconds kCancelGrace{2000};
    // How long Stop waits for a task that was not cancelled (device discovery
    // may take seconds) before it leaves the thread behind.
    static constexpr std::chrono::seconds kStopGrace{5};

    explicit TScanWorker(std::chrono::milliseconds inactivityLimit, std::chrono::milliseconds cancelGrace = kCancelGrace);
    ~TScanWorker();
    TScanWorker(const TScanWorker&) = delete;
    TScanWorker& operator=(const TScanWorker&) = delete;

    // Queues the task; false when it is refused, and then `giveUp` is told why.
    // `id`, when given, receives the task's number.
    bool Post(TTask task, TGiveUp giveUp = {}, TTaskId* id = nullptr);
    // For a request whose page has gone: a task still waiting is dropped
    // without an answer, a running one has its transfer cancelled and sees
    // Cancelled(). Nothing once the task has ended.
    void Cancel(TTaskId id);
    // Cancels the running transfer; tasks still waiting run with Cancelled()
    // true, so each answers its page. Returns within the stop grace (at once
    // when a driver is already stuck): a task still running then is given up
    // and its thread left behind. Idempotent.
    void Stop();
    bool RunsOnOwnThread() const;

private:
    static void Run(const std::shared_ptr<TScanControl::TState>& state);
    static void Watch(const std::shared_ptr<TScanControl::TState>& state);
    // Cancels the watched transfer, letting go of `lock` (on state.lock) meanwhile.
    static void CancelWatched(TScanControl::TState& state, std::unique_lock<std::mutex>& lock);
    // Gives up on the running task and every waiting one.
    static void GiveUpAll(TScanControl::TState& state, std::unique_lock<std::mutex>& lock,
                          TGiveUpReason runningReason, TGiveUpReason waitingReason);

    std::shared_ptr<TScanControl::TState> state_;
    std::thread worker_;
    std::thread watchdog_;
};

}  // namespace kalv::scanning
