// Follows print jobs from the moment a handler learns a job id until the job
// ends, and tells the handlers about every change.
//
// One TPrintJobsWatcher per process routes each watched job to a notification
// thread (TPrintJobNotification) that watches the job's CUPS queue: it holds an
// IPP subscription per queue, pulls its events with Get-Notifications, reads
// each touched job with Get-Job-Attributes and hands one merged status per job
// and pass to the watcher. The watcher thread delivers the statuses to the
// subscribers' callbacks, outside every lock, and closes subscriptions whose
// job ended or fell silent.
#pragma once

#include "core/OstTypes.h"

#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kalv {

inline constexpr std::string_view kOutcomePrinted = "printed";
inline constexpr std::string_view kOutcomeFailed = "failed";
inline constexpr std::string_view kOutcomeUnconfirmed = "unconfirmed";

// Change flags carried in a status's "change-reason", as pages know them.
inline constexpr std::uint32_t kPrinterChangeAddJob = 0x100;
inline constexpr std::uint32_t kPrinterChangeSetJob = 0x200;
inline constexpr std::uint32_t kPrinterChangeDeleteJob = 0x400;

// A job's status callback: `update` belongs to the watcher and is valid only
// during the call. Two callbacks are equal when code and object are; the
// object is the subscriber that UnsubscribeJobs names.
struct TPrintJobUpdateEvent {
    using TCode = void (*)(void* object, std::uint32_t jobId, const TPrintJobStatus& update, bool last);
    TCode code = nullptr;
    void* object = nullptr;

    bool operator==(const TPrintJobUpdateEvent&) const = default;
};

// The callback that calls `(object->*Method)(jobId, update, last)`.
template <auto Method, typename T>
TPrintJobUpdateEvent MakePrintJobUpdateEvent(T* object) {
    return {[](void* self, std::uint32_t jobId, const TPrintJobStatus& update, bool last) {
                (static_cast<T*>(self)->*Method)(jobId, update, last);
            },
            object};
}

// The durations the watcher works with; tests shorten them.
struct TPrintJobsWatcherTimings {
    std::chrono::milliseconds pollInterval{250};            // Get-Notifications per watched queue
    std::chrono::milliseconds failedPollRetry{10};          // next try after a failed pull
    std::chrono::milliseconds silentJobReread{2000};        // a job without events is read again
    std::chrono::milliseconds sweepInterval{30000};         // the watcher wakes at least this often
    std::chrono::milliseconds silentJobLimit{10 * 60000};   // silence before a job is probed
    std::chrono::milliseconds zombieGrace{60000};           // probe unanswered: closed after this
    std::chrono::milliseconds callbackWaitWarning{5000};    // unsubscribe waiting this long is logged
    std::chrono::seconds subscriptionLease{600};            // renewed after a third of it
};

// The names of the change flags, in a fixed order (not bit order), joined by ","
// without blanks; no flag set gives "".
std::string ChangeFlagText(std::uint32_t flags);

// True when the status ends its job: the change removed the job, or the state
// says deleted, or printed and retained.
bool IsFinalStatus(std::uint32_t changeReason, const TNullable<std::uint32_t>& state);

// "failed", "printed" or "unconfirmed" from every state a job reported.
// "printed" needs the scheduler to have reported the job completed: a job
// seen printing whose end nobody saw (the scheduler died, the watch failed or
// timed out, the job was cancelled) may or may not have reached paper, and
// bytes or pages processed say no more than that.
std::string_view JobOutcome(std::uint32_t mergedState);

// The job status bits of an IPP job-state (3 pending to 9 completed); a stopped
// job also gets a bit for why, read from its job-state-reasons.
std::uint32_t JobStatusFromJobState(int jobState, const std::vector<std::string>& reasons);

class TPrintJobNotification;

class TPrintJobsWatcher {
public:
    // Null log: spdlog's default logger. The thread waits for Start.
    explicit TPrintJobsWatcher(std::shared_ptr<spdlog::logger> eventLog, TPrintJobsWatcherTimings timings = {});
    // Stops the notification threads and the watcher thread; remaining
    // subscriptions are dropped without a call.
    ~TPrintJobsWatcher();
    TPrintJobsWatcher(const TPrintJobsWatcher&) = delete;
    TPrintJobsWatcher& operator=(const TPrintJobsWatcher&) = delete;

    void Start();

    // Any thread. Adds the callback to the job's subscription and makes sure the
    // job is watched. An empty printer name means the default printer.
    void SubscribeJob(std::uint32_t jobId, const std::string& printerName, TPrintJobUpdateEvent callback);
    // Any thread. Removes every callback of the subscriber and returns once none
    // of them runs on another thread; nothing reaches the subscriber afterwards.
    void UnsubscribeJobs(const void* subscriber);
    void WatchJob(std::uint32_t jobId, const std::string& printerName);
    // Any thread. The exact size of the job's data, from its sender once every
    // byte is sent. The scheduler counts sizes in whole kilobytes: from now on
    // the job's statuses give this as "total-bytes", and never more printed
    // bytes than this. Without it they keep the scheduler's kilobytes x 1024.
    // Dropped when the job has no subscription.
    void ReportBytesSent(std::uint32_t jobId, std::uint64_t bytes);

    // For the notification threads.
    void PostStatus(TPrintJobStatus status);
    void PostFinalStatus(std::uint32_t jobId, std::uint32_t bit);
    void RenewSubscription(std::uint32_t jobId);
    bool IsTerminating() const { return terminated_; }
    spdlog::logger& EventLog() const { return *eventLog_; }
    const TPrintJobsWatcherTimings& Timings() const { return timings_; }

private:
    using TClock = std::chrono::steady_clock;

    struct TSubscriptionEntry {
        std::vector<TPrintJobUpdateEvent> callbacks;
        TClock::time_point lastEvent;
        std::string printerName;
        bool zombie = false;
        TClock::time_point zombieSince;
        std::uint32_t mergedState = 0;
        std::optional<std::uint64_t> bytesSent;
    };

    struct TPrinterRoute {
        std::size_t threadIndex = 0;
        int referenceCount = 0;
    };

    // CUPS compares queue names without regard to case.
    struct TCaseLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };

    void Execute();
    void DrainQueue();
    void NotifyJobSubscribers(std::uint32_t jobId, TPrintJobStatus& status, bool last);
    void Deliver(std::uint32_t jobId, const TPrintJobStatus& status, bool last,
                 const std::vector<TPrintJobUpdateEvent>& callbacks);
    void EndJobSubscription(std::uint32_t jobId, const TPrintJobStatus& status,
                            std::vector<TPrintJobUpdateEvent> delivered);
    bool BeginCallback(std::uint32_t jobId, const TPrintJobUpdateEvent& callback);
    void EndCallback();
    void RemoveJobSubscription(std::uint32_t jobId);
    void WaitForRunningCallback(const void* subscriber, std::int64_t jobId);
    void SweepZombieSubscriptions();
    void UnwatchJob(std::uint32_t jobId);
    void ProbeJob(std::uint32_t jobId);
    // Under lock_: the first thread with room for one more printer, started
    // anew when every thread is full.
    std::size_t IndexOfThreadForNewRoute();
    // Under lock_: the thread that watches the job's printer, or null.
    TPrintJobNotification* ThreadOfJob(std::uint32_t jobId);

    const std::shared_ptr<spdlog::logger> eventLog_;
    const TPrintJobsWatcherTimings timings_;

    mutable std::mutex lock_;
    std::map<std::int32_t, TSubscriptionEntry> subscriptions_;
    std::vector<std::unique_ptr<TPrintJobNotification>> notificationThreads_;
    std::map<std::string, TPrinterRoute, TCaseLess> printerRoutes_;
    std::map<std::uint32_t, std::string> jobPrinters_;
    bool wake_ = false;
    std::condition_variable wakeEvent_;
    const void* runningSubscriber_ = nullptr;
    std::int64_t runningJob_ = -1;
    std::thread::id runningThread_;
    std::condition_variable callbackIdle_;

    std::mutex queueLock_;
    std::deque<TPrintJobStatus> queue_;

    std::atomic<bool> terminated_{false};
    std::thread thread_;
};

// True when the watcher exists: not null and not yet being destroyed.
bool IsPrintJobsWatcherAlive(const TPrintJobsWatcher* watcher);

// Guards the lifetime of the process's watcher: handlers hold the shared side
// around IsPrintJobsWatcherAlive + SubscribeJob/UnsubscribeJobs, the shell the
// exclusive side while it destroys or replaces the watcher. The watcher itself
// never takes it.
std::shared_mutex& PrintJobsWatcherLock();

}  // namespace kalv
