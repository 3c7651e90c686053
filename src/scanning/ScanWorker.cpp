#include "scanning/ScanWorker.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace kalv::scanning {

namespace {

// SANE is one library per process: two services in one process still take turns.
std::mutex& SaneLock() {
    static std::mutex lock;
    return lock;
}

struct TQueuedTask {
    TScanWorker::TTask task;
    TScanWorker::TGiveUp giveUp;
    TScanWorker::TTaskId id = 0;
};

}  // namespace

struct TScanControl::TState {
    TState(std::chrono::milliseconds limit, std::chrono::milliseconds grace)
        : inactivityLimit(limit), cancelGrace(grace) {}

    const std::chrono::milliseconds inactivityLimit;
    const std::chrono::milliseconds cancelGrace;
    mutable std::mutex lock;
    std::condition_variable changed;
    std::deque<TQueuedTask> tasks;
    bool stopping = false;
    TScanWorker::TTaskId lastId = 0;
    TScanWorker::TTaskId runningId = 0;  // 0: none runs
    bool runningCancelled = false;
    bool finished = false;   // the worker thread has ended
    bool abandoned = false;  // Stop left the worker thread behind
    // The running task's way to answer without it; empty once used.
    TScanWorker::TGiveUp runningGiveUp;
    // Cancels the watched transfer; empty when nothing is watched.
    std::function<void()> cancelWatched;
    // The cancel runs outside the lock (a driver's cancel may wait for its
    // reader, which may need the transfer to move on); the device stays open
    // until it returns.
    bool cancelling = false;
    std::chrono::steady_clock::time_point lastActivity;
    bool timedOut = false;
    // When the running task's transfer was cancelled.
    std::optional<std::chrono::steady_clock::time_point> cancelledAt;
    // The running task ignored its cancel past the grace and has been given up.
    bool stuck = false;
};

void TScanWorker::CancelWatched(TScanControl::TState& state, std::unique_lock<std::mutex>& lock) {
    if (!state.cancelWatched || state.cancelling) return;
    const std::function<void()> cancel = state.cancelWatched;
    state.cancelling = true;
    if (!state.cancelledAt) state.cancelledAt = std::chrono::steady_clock::now();
    state.changed.notify_all();
    lock.unlock();
    cancel();
    lock.lock();
    state.cancelling = false;
    state.changed.notify_all();
}

void TScanWorker::GiveUpAll(TScanControl::TState& state, std::unique_lock<std::mutex>& lock,
                            TGiveUpReason runningReason, TGiveUpReason waitingReason) {
    std::vector<std::pair<TGiveUp, TGiveUpReason>> answers;
    if (state.runningGiveUp) answers.emplace_back(std::exchange(state.runningGiveUp, {}), runningReason);
    for (TQueuedTask& waiting : state.tasks) answers.emplace_back(std::move(waiting.giveUp), waitingReason);
    state.tasks.clear();
    // The answers go to connections: never under the lock.
    lock.unlock();
    for (auto& [giveUp, reason] : answers) {
        if (giveUp) giveUp(reason);
    }
    lock.lock();
}

bool TScanControl::Cancelled() const {
    std::lock_guard lock(state_->lock);
    return state_->stopping || state_->runningCancelled;
}

void TScanControl::Watch(SANE_Handle handle) {
    WatchTransfer([handle] { sane_cancel(handle); });
}

void TScanControl::WatchTransfer(std::function<void()> cancel) {
    std::lock_guard lock(state_->lock);
    state_->cancelWatched = std::move(cancel);
    state_->timedOut = false;
    state_->lastActivity = std::chrono::steady_clock::now();
    state_->changed.notify_all();
}

void TScanControl::Touch() {
    std::lock_guard lock(state_->lock);
    state_->lastActivity = std::chrono::steady_clock::now();
}

void TScanControl::Unwatch() {
    std::unique_lock lock(state_->lock);
    state_->changed.wait(lock, [this] { return !state_->cancelling; });
    state_->cancelWatched = nullptr;
}

bool TScanControl::TimedOut() const {
    std::lock_guard lock(state_->lock);
    return state_->timedOut;
}

TScanWorker::TScanWorker(std::chrono::milliseconds inactivityLimit, std::chrono::milliseconds cancelGrace)
    : state_(std::make_shared<TScanControl::TState>(inactivityLimit, cancelGrace)) {
    // The threads hold the state themselves: one stuck in a driver may outlive the worker.
    worker_ = std::thread([state = state_] { Run(state); });
    watchdog_ = std::thread([state = state_] { Watch(state); });
}

TScanWorker::~TScanWorker() { Stop(); }

bool TScanWorker::Post(TTask task, TGiveUp giveUp, TTaskId* id) {
    TGiveUpReason refused{};
    {
        std::lock_guard lock(state_->lock);
        if (state_->stopping) {
            refused = TGiveUpReason::Stopped;
        } else if (state_->stuck) {
            refused = TGiveUpReason::DriverStuck;
        } else if (state_->tasks.size() >= kMaxWaitingTasks) {
            refused = TGiveUpReason::QueueFull;
        } else {
            const TTaskId posted = ++state_->lastId;
            state_->tasks.push_back({std::move(task), std::move(giveUp), posted});
            state_->changed.notify_all();
            if (id) *id = posted;
            return true;
        }
    }
    if (giveUp) giveUp(refused);
    return false;
}

void TScanWorker::Cancel(TTaskId id) {
    TQueuedTask dropped;  // freed outside the lock: it may hold a request
    std::unique_lock lock(state_->lock);
    if (id != 0 && id == state_->runningId) {
        state_->runningCancelled = true;
        CancelWatched(*state_, lock);
        return;
    }
    const auto waiting = std::find_if(state_->tasks.begin(), state_->tasks.end(),
                                      [id](const TQueuedTask& queued) { return queued.id == id; });
    if (waiting == state_->tasks.end()) return;
    dropped = std::move(*waiting);
    state_->tasks.erase(waiting);
}

bool TScanWorker::RunsOnOwnThread() const {
    const auto self = std::this_thread::get_id();
    return self == worker_.get_id() || self == watchdog_.get_id();
}

void TScanWorker::Run(const std::shared_ptr<TScanControl::TState>& state) {
    TScanControl control(state);
    for (;;) {
        TQueuedTask next;
        {
            std::unique_lock lock(state->lock);
            state->changed.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
            if (state->tasks.empty()) break;
            next = std::move(state->tasks.front());
            state->tasks.pop_front();
            state->runningGiveUp = std::move(next.giveUp);
            state->runningId = next.id;
            state->runningCancelled = false;
        }
        {
            std::lock_guard sane(SaneLock());
            next.task(control);
            control.Unwatch();
        }
        std::lock_guard lock(state->lock);
        state->runningGiveUp = nullptr;
        state->runningId = 0;
        state->cancelledAt.reset();
        // Nothing is logged once Stop has left this thread behind: the process may be ending.
        if (state->stuck && !state->abandoned)
            spdlog::warn("Scanning: the stuck scanner driver has returned; scanners can be used again.");
        state->stuck = false;
        state->changed.notify_all();
    }
    std::lock_guard lock(state->lock);
    state->finished = true;
    state->changed.notify_all();
}

// Cancelling from another thread is what SANE allows: sane_cancel may be
// called while sane_read or sane_start blocks, and makes it return. A driver
// that has not returned within the cancel grace is given up.
void TScanWorker::Watch(const std::shared_ptr<TScanControl::TState>& state) {
    std::unique_lock lock(state->lock);
    while (!state->finished && !state->abandoned) {
        const auto now = std::chrono::steady_clock::now();
        if (state->cancelledAt && !state->stuck) {
            const auto deadline = *state->cancelledAt + state->cancelGrace;
            if (now < deadline) {
                state->changed.wait_until(lock, deadline);
                continue;
            }
            spdlog::error("Scanning: the scanner driver ignored a cancel; scanner requests are refused until it returns.");
            state->stuck = true;
            const bool stopping = state->stopping;
            GiveUpAll(*state, lock, stopping ? TGiveUpReason::Stopped : TGiveUpReason::TimedOut,
                      stopping ? TGiveUpReason::Stopped : TGiveUpReason::DriverStuck);
            state->changed.notify_all();
            continue;
        }
        if (state->cancelWatched && !state->timedOut) {
            const auto deadline = state->lastActivity + state->inactivityLimit;
            if (now < deadline) {
                state->changed.wait_until(lock, deadline);
                continue;
            }
            state->timedOut = true;
            CancelWatched(*state, lock);
            continue;
        }
        state->changed.wait(lock);
    }
}

void TScanWorker::Stop() {
    {
        std::unique_lock lock(state_->lock);
        if (state_->stopping && !worker_.joinable()) return;
        state_->stopping = true;
        state_->changed.notify_all();
        CancelWatched(*state_, lock);
    }
    if (!worker_.joinable()) return;
    bool ended = false;
    {
        std::unique_lock lock(state_->lock);
        // A worker already stuck is not waited for. Any other gets the whole
        // grace: a thread left behind while its driver is still busy may be
        // unloading a backend as the process exits.
        const bool alreadyStuck = state_->stuck;
        state_->changed.wait_for(lock, kStopGrace, [&] { return state_->finished || alreadyStuck; });
        ended = state_->finished;
        if (!ended) {
            GiveUpAll(*state_, lock, TGiveUpReason::Stopped, TGiveUpReason::Stopped);
            state_->abandoned = true;
            state_->changed.notify_all();
        }
    }
    if (ended) {
        worker_.join();
        watchdog_.join();
    } else {
        // The thread ends by itself if its driver ever returns; the state it uses is shared.
        spdlog::warn("Scanning: a scanner driver has not returned; its thread is left behind.");
        worker_.detach();
        watchdog_.detach();
    }
}

}  // namespace kalv::scanning
