// Callbacks that several threads add and remove while one thread calls them.
//
// A subscriber adds a callback under a key (an event mask, a job id) and keeps
// the TCallbackSubscription it gets back: dropping it removes the callback and
// returns once the callback no longer runs on another thread, so nothing
// reaches the subscriber afterwards. Removal on the thread that is calling the
// callback (a subscriber that leaves from inside its own callback) returns at
// once instead of waiting for itself.
//
// Deliver calls the selected callbacks outside the list's lock, in the order
// they were added; one that throws is logged and the others still run. A
// subscription outlives its list safely: it then removes nothing.
//
// BindWeak makes a callback that holds its subscriber only weakly, so a
// subscriber that is gone is simply skipped.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kalv {

// Removes one callback from its list when dropped or reset. Move-only.
class TCallbackSubscription {
public:
    TCallbackSubscription() = default;
    explicit TCallbackSubscription(std::function<void()> remove) : remove_(std::move(remove)) {}
    ~TCallbackSubscription() { Reset(); }
    TCallbackSubscription(TCallbackSubscription&& other) noexcept : remove_(std::exchange(other.remove_, {})) {}
    TCallbackSubscription& operator=(TCallbackSubscription&& other) noexcept {
        if (this != &other) {
            Reset();
            remove_ = std::exchange(other.remove_, {});
        }
        return *this;
    }
    TCallbackSubscription(const TCallbackSubscription&) = delete;
    TCallbackSubscription& operator=(const TCallbackSubscription&) = delete;

    // Removes the callback now; waits while it runs on another thread.
    void Reset() {
        if (auto remove = std::exchange(remove_, {})) remove();
    }
    explicit operator bool() const { return static_cast<bool>(remove_); }

private:
    std::function<void()> remove_;
};

template <typename TKey, typename... TArgs>
class TCallbackList {
public:
    using TCallback = std::function<void(TArgs...)>;
    // Told what a throwing callback threw; the list goes on with the others.
    using TErrorLog = std::function<void(const std::exception& error)>;
    // Told after a removal that left no callback under the key.
    using TKeyEmptied = std::function<void(const TKey& key)>;

    struct THooks {
        TErrorLog errorLog;
        TKeyEmptied keyEmptied;
        // Told once per removal that has waited this long for a running callback.
        std::function<void(const TKey& key)> slowRemoval;
        std::chrono::milliseconds slowRemovalAfter{5000};
    };

    explicit TCallbackList(THooks hooks) : state_(std::make_shared<TState>(std::move(hooks))) {}
    // Subscriptions still held remove nothing once the list is gone.
    ~TCallbackList() { Close(); }
    TCallbackList(const TCallbackList&) = delete;
    TCallbackList& operator=(const TCallbackList&) = delete;

    // Stops deliveries and the key-emptied hook; waits for a hook that runs.
    // The owner calls it first thing in its destructor, so that nothing of the
    // owner is reached while the owner's other members go.
    void Close() {
        std::lock_guard hookGuard(state_->hookLock);
        std::lock_guard guard(state_->lock);
        state_->closed = true;
        state_->hooks.keyEmptied = {};
    }

    TCallbackSubscription Add(TKey key, TCallback callback) {
        auto entry = std::make_shared<TEntry>();
        entry->key = std::move(key);
        entry->callback = std::move(callback);
        {
            std::lock_guard guard(state_->lock);
            entry->number = state_->nextNumber++;
            state_->entries.push_back(entry);
        }
        return TCallbackSubscription(
            [weakState = std::weak_ptr<TState>(state_), weakEntry = std::weak_ptr<TEntry>(entry)] {
                const auto state = weakState.lock();
                const auto removed = weakEntry.lock();
                if (state && removed) state->Remove(removed);
            });
    }

    // Calls the callbacks whose key `selects` accepts and whose number is not
    // in `delivered`, adding each called one's number there. Returns how many
    // were called.
    template <typename TSelect>
    std::size_t Deliver(const TSelect& selects, std::set<std::uint64_t>* delivered, TArgs... args) {
        std::vector<std::shared_ptr<TEntry>> targets;
        {
            std::lock_guard guard(state_->lock);
            if (state_->closed) return 0;
            for (const auto& entry : state_->entries)
                if (selects(entry->key) && !(delivered && delivered->contains(entry->number))) targets.push_back(entry);
        }
        std::size_t called = 0;
        for (const auto& entry : targets) {
            if (!state_->BeginCall(*entry)) continue;  // removed after the copy was taken
            if (delivered) delivered->insert(entry->number);
            ++called;
            try {
                entry->callback(args...);
            } catch (const std::exception& e) {
                state_->LogError(e);
            } catch (...) {
                state_->LogError(std::runtime_error("unknown exception"));
            }
            state_->EndCall(*entry);
        }
        return called;
    }

    template <typename TSelect>
    std::size_t Deliver(const TSelect& selects, TArgs... args) {
        return Deliver(selects, nullptr, args...);
    }

    // Removes the callbacks with these numbers (as Deliver reported them),
    // waiting for those running on other threads; their subscriptions then
    // remove nothing, and the key-emptied hook is not told.
    void Remove(const std::set<std::uint64_t>& numbers) {
        std::vector<std::shared_ptr<TEntry>> removed;
        {
            std::lock_guard guard(state_->lock);
            for (const auto& entry : state_->entries)
                if (numbers.contains(entry->number)) removed.push_back(entry);
        }
        for (const auto& entry : removed) state_->Remove(entry, false);
    }

    // True while a callback that `selects` accepts is not in `delivered`.
    template <typename TSelect>
    bool HasUndelivered(const TSelect& selects, const std::set<std::uint64_t>& delivered) const {
        std::lock_guard guard(state_->lock);
        if (state_->closed) return false;  // nothing is delivered any more
        return std::any_of(state_->entries.begin(), state_->entries.end(), [&](const auto& entry) {
            return selects(entry->key) && !delivered.contains(entry->number);
        });
    }

    bool HasKey(const TKey& key) const {
        std::lock_guard guard(state_->lock);
        return std::any_of(state_->entries.begin(), state_->entries.end(),
                           [&](const auto& entry) { return entry->key == key; });
    }

    std::size_t Size() const {
        std::lock_guard guard(state_->lock);
        return state_->entries.size();
    }

private:
    struct TEntry {
        std::uint64_t number = 0;
        TKey key{};
        TCallback callback;
        bool removed = false;
        std::vector<std::thread::id> runningOn;  // one per call in progress
    };

    // Shared with the subscriptions, which hold it weakly.
    struct TState {
        explicit TState(THooks h) : hooks(std::move(h)) {}

        void Remove(const std::shared_ptr<TEntry>& entry, bool tellEmptied = true) {
            TKey key;
            bool emptied = false;
            {
                std::unique_lock guard(lock);
                if (!entry->removed) {
                    entry->removed = true;
                    std::erase(entries, entry);
                    key = entry->key;
                    emptied = std::none_of(entries.begin(), entries.end(),
                                           [&](const auto& other) { return other->key == key; });
                }
                WaitUntilIdle(guard, *entry);
            }
            if (emptied && tellEmptied) {
                std::lock_guard hookGuard(hookLock);
                if (hooks.keyEmptied) hooks.keyEmptied(key);
            }
        }

        // Until the entry runs on no other thread than this one.
        void WaitUntilIdle(std::unique_lock<std::mutex>& guard, const TEntry& entry) {
            const auto self = std::this_thread::get_id();
            const auto idle = [&] {
                return std::all_of(entry.runningOn.begin(), entry.runningOn.end(),
                                   [&](const std::thread::id& thread) { return thread == self; });
            };
            if (callEnded.wait_for(guard, hooks.slowRemovalAfter, idle)) return;
            if (hooks.slowRemoval) hooks.slowRemoval(entry.key);
            callEnded.wait(guard, idle);
        }

        bool BeginCall(TEntry& entry) {
            std::lock_guard guard(lock);
            if (entry.removed || closed) return false;
            entry.runningOn.push_back(std::this_thread::get_id());
            return true;
        }

        void EndCall(TEntry& entry) {
            {
                std::lock_guard guard(lock);
                const auto at = std::find(entry.runningOn.begin(), entry.runningOn.end(), std::this_thread::get_id());
                if (at != entry.runningOn.end()) entry.runningOn.erase(at);
            }
            callEnded.notify_all();
        }

        void LogError(const std::exception& error) {
            if (hooks.errorLog) hooks.errorLog(error);
        }

        mutable std::mutex lock;
        std::condition_variable callEnded;
        std::vector<std::shared_ptr<TEntry>> entries;
        std::uint64_t nextNumber = 1;
        bool closed = false;
        std::mutex hookLock;  // taken before `lock`, never after
        THooks hooks;         // keyEmptied guarded by hookLock
    };

    std::shared_ptr<TState> state_;
};

// A shared owner of threads that call out (a watcher) may lose its last
// reference inside such a call: a page's handler, kept alive by the call,
// lets its connection go, and the connection held the watcher. The owner
// cannot join the thread it runs on; the deleter of this pointer then
// destroys it on a short-lived thread of its own instead. T says which
// threads are its own with `bool RunsOnOwnThread() const`.
template <typename T, typename... TArgs>
std::shared_ptr<T> MakeSharedThreadOwner(TArgs&&... args) {
    return std::shared_ptr<T>(new T(std::forward<TArgs>(args)...), [](T* owner) {
        if (owner->RunsOnOwnThread())
            std::thread([owner] { delete owner; }).detach();
        else
            delete owner;
    });
}

// A callback that calls `(subscriber->*method)(args...)` while the subscriber
// lives and does nothing once it is gone.
template <typename T, typename TMethod>
auto BindWeak(std::weak_ptr<T> subscriber, TMethod method) {
    return [subscriber = std::move(subscriber), method](auto&&... args) {
        if (const auto alive = subscriber.lock()) ((*alive).*method)(std::forward<decltype(args)>(args)...);
    };
}

}  // namespace kalv
