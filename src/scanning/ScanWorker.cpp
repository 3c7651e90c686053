#include "scanning/ScanWorker.h"

namespace kalv::scanning {

namespace {

// SANE is one library per process: two services in one process still take turns.
std::mutex& SaneLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

struct TScanControl::TState {
    explicit TState(std::chrono::milliseconds limit) : inactivityLimit(limit) {}

    const std::chrono::milliseconds inactivityLimit;
    mutable std::mutex lock;
    std::condition_variable changed;
    std::deque<TScanWorker::TTask> tasks;
    bool stopping = false;
    bool finished = false;  // the worker thread has ended
    // The watched transfer.
    SANE_Handle watched = nullptr;
    // sane_cancel runs outside the lock (a driver's cancel may wait for its
    // reader, which may need the transfer to move on); the device stays open
    // until it returns.
    bool cancelling = false;
    std::chrono::steady_clock::time_point lastActivity;
    bool timedOut = false;
};

void TScanWorker::CancelWatched(TScanControl::TState& state, std::unique_lock<std::mutex>& lock) {
    if (!state.watched || state.cancelling) return;
    const SANE_Handle handle = state.watched;
    state.cancelling = true;
    lock.unlock();
    sane_cancel(handle);
    lock.lock();
    state.cancelling = false;
    state.changed.notify_all();
}

bool TScanControl::Stopping() const {
    std::lock_guard lock(state_->lock);
    return state_->stopping;
}

void TScanControl::Watch(SANE_Handle handle) {
    std::lock_guard lock(state_->lock);
    state_->watched = handle;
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
    state_->watched = nullptr;
}

bool TScanControl::TimedOut() const {
    std::lock_guard lock(state_->lock);
    return state_->timedOut;
}

TScanWorker::TScanWorker(std::chrono::milliseconds inactivityLimit)
    : state_(std::make_shared<TScanControl::TState>(inactivityLimit)) {
    // The threads hold the state themselves: one stuck in a driver may outlive the worker.
    worker_ = std::thread([state = state_] { Run(state); });
    watchdog_ = std::thread([state = state_] { Watch(state); });
}

TScanWorker::~TScanWorker() { Stop(); }

bool TScanWorker::Post(TTask task) {
    std::lock_guard lock(state_->lock);
    if (state_->stopping || state_->tasks.size() >= kMaxWaitingTasks) return false;
    state_->tasks.push_back(std::move(task));
    state_->changed.notify_all();
    return true;
}

bool TScanWorker::RunsOnOwnThread() const {
    const auto self = std::this_thread::get_id();
    return self == worker_.get_id() || self == watchdog_.get_id();
}

void TScanWorker::Run(const std::shared_ptr<TScanControl::TState>& state) {
    TScanControl control(state);
    for (;;) {
        TTask task;
        {
            std::unique_lock lock(state->lock);
            state->changed.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
            if (state->tasks.empty()) break;
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
        }
        std::lock_guard sane(SaneLock());
        task(control);
        control.Unwatch();
    }
    std::lock_guard lock(state->lock);
    state->finished = true;
    state->changed.notify_all();
}

// Cancelling from another thread is what SANE allows: sane_cancel may be
// called while sane_read or sane_start blocks, and makes it return.
void TScanWorker::Watch(const std::shared_ptr<TScanControl::TState>& state) {
    std::unique_lock lock(state->lock);
    while (!state->finished) {
        if (!state->watched) {
            state->changed.wait(lock);
            continue;
        }
        const auto deadline = state->lastActivity + state->inactivityLimit;
        if (std::chrono::steady_clock::now() >= deadline && !state->timedOut) {
            state->timedOut = true;
            CancelWatched(*state, lock);
            continue;
        }
        state->changed.wait_until(lock, state->timedOut ? std::chrono::steady_clock::now() + state->inactivityLimit
                                                        : deadline);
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
        ended = state_->changed.wait_for(lock, kStopGrace, [&] { return state_->finished; });
    }
    // A driver that ignores the cancel keeps its thread; the state it uses is shared.
    if (ended) {
        worker_.join();
        watchdog_.join();
    } else {
        worker_.detach();
        watchdog_.detach();
    }
}

}  // namespace kalv::scanning
