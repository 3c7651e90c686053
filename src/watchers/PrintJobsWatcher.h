// Follows print jobs from the moment a handler learns a job id until the job
// ends, and tells the handlers about every change.
//
// The service owns one TPrintJobsWatcher through a shared_ptr
// (MakeSharedThreadOwner); the dispatchers share it, so a connection that
// outlives the service's stop still reaches a live watcher. Its notification client
// (TPrintJobNotificationClient) follows the watched jobs on CUPS and posts
// their statuses; the watcher thread delivers them to the subscribers'
// callbacks, outside every lock, and closes subscriptions whose job ended or
// fell silent.
#pragma once

#include "core/CallbackList.h"
#include "core/OstTypes.h"
#include "watchers/PrintJobNotifications.h"
#include "watchers/PrintJobRules.h"

#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kalv {

// A job's status callback: `update` belongs to the watcher and is valid only
// during the call; `last` is true for the job's final status.
using TPrintJobCallback = std::function<void(std::uint32_t jobId, const TPrintJobStatus& update, bool last)>;

class TPrintJobsWatcher final : public IPrintJobStatusSink {
public:
    // Null log: spdlog's default logger. Nothing runs before Start.
    explicit TPrintJobsWatcher(std::shared_ptr<spdlog::logger> eventLog, TPrintJobsWatcherTimings timings = {});
    // Stops the notification client and the watcher thread; remaining
    // subscriptions are dropped without a call.
    ~TPrintJobsWatcher();
    TPrintJobsWatcher(const TPrintJobsWatcher&) = delete;
    TPrintJobsWatcher& operator=(const TPrintJobsWatcher&) = delete;

    void Start();
    // True on the thread that calls the subscribers (see MakeSharedThreadOwner).
    bool RunsOnOwnThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Any thread. Adds the callback to the job's subscription and makes sure the
    // job is watched. An empty printer name means the default printer. The
    // callback is called until the job ends or the returned subscription is
    // dropped; dropping it waits while the callback runs on another thread.
    [[nodiscard]] TCallbackSubscription SubscribeJob(std::uint32_t jobId, const std::string& printerName,
                                                     TPrintJobCallback callback);
    // Any thread. The exact size of the job's data, from its sender once every
    // byte is sent. The scheduler counts sizes in whole kilobytes: from now on
    // the job's statuses give this as "total-bytes", and never more printed
    // bytes than this. Without it they keep the scheduler's kilobytes x 1024.
    // Dropped when the job has no subscription.
    void ReportBytesSent(std::uint32_t jobId, std::uint64_t bytes);

    const TPrintJobsWatcherTimings& Timings() const { return timings_; }

    // IPrintJobStatusSink: what the notification client finds (tests post
    // statuses of their own here too).
    void PostStatus(TPrintJobStatus status) override;
    void PostFinalStatus(std::uint32_t jobId, std::uint32_t bit) override;
    void JobStillQueued(std::uint32_t jobId) override;

private:
    using TClock = std::chrono::steady_clock;

    // What the watcher keeps of a subscribed job besides its callbacks.
    struct TJobSubscription {
        TClock::time_point lastEvent;
        bool zombie = false;
        TClock::time_point zombieSince;
        std::uint32_t mergedState = 0;
        std::optional<std::uint64_t> bytesSent;
    };

    void Execute();
    void DrainQueue();
    void NotifyJobSubscribers(std::uint32_t jobId, TPrintJobStatus& status, bool last);
    void EndJobSubscription(std::uint32_t jobId, const TPrintJobStatus& status);
    void LastCallbackRemoved(std::uint32_t jobId);
    void SweepZombieSubscriptions();
    void WatchJob(std::uint32_t jobId, const std::string& printerName);
    void UnwatchJob(std::uint32_t jobId);

    const std::shared_ptr<spdlog::logger> eventLog_;
    const TPrintJobsWatcherTimings timings_;

    // Keyed by job id; taken after lock_ when both are needed, never before.
    TCallbackList<std::uint32_t, std::uint32_t, const TPrintJobStatus&, bool> callbacks_;

    mutable std::mutex lock_;
    std::map<std::uint32_t, TJobSubscription> subscriptions_;
    std::map<std::uint32_t, std::string> jobPrinters_;  // the watched jobs and their queues
    bool wake_ = false;
    std::condition_variable wakeEvent_;

    std::mutex queueLock_;
    std::deque<TPrintJobStatus> queue_;

    TPrintJobNotificationClient client_;
    std::atomic<bool> terminated_{false};
    std::thread thread_;
};

}  // namespace kalv
