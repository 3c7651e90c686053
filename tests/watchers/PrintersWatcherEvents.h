// Records printer events as pages would see them, in arrival order, and
// waits for the one a test expects.
#pragma once

#include "watchers/PrintersWatcher.h"

#include <boost/json/serialize.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kalv::test {

struct TRecordedEvent {
    std::uint32_t mask;
    std::uint32_t flags;
    std::string update;  // the update's JSON
};

class TEventRecorder {
public:
    // One subscriber per mask, all writing to the same list.
    class TSubscriber {
    public:
        TSubscriber(TEventRecorder& recorder, std::uint32_t mask) : recorder_(recorder), mask_(mask) {}
        void Received(std::uint32_t flags, const TExtendedInfoPrinter& update, bool) {
            recorder_.Add({mask_, flags, boost::json::serialize(update.ToJSON())});
        }

    private:
        TEventRecorder& recorder_;
        std::uint32_t mask_;
    };

    void Add(TRecordedEvent event) {
        std::lock_guard guard(lock_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }

    // The index of the first event from `from` on that matches; -1 after the time-out.
    int WaitFor(const std::function<bool(const TRecordedEvent&)>& match, std::size_t from = 0,
                std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        std::unique_lock guard(lock_);
        int found = -1;
        changed_.wait_for(guard, limit, [&] {
            for (std::size_t i = from; i < events_.size(); ++i)
                if (match(events_[i])) {
                    found = static_cast<int>(i);
                    return true;
                }
            return false;
        });
        return found;
    }

    std::vector<TRecordedEvent> Events() {
        std::lock_guard guard(lock_);
        return events_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<TRecordedEvent> events_;
};

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace kalv::test
