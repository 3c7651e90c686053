// The CUPS side of the print-jobs watcher: one thread that follows every
// watched job, whatever its queue. It holds one event subscription per queue
// with watched jobs (TCupsEventSubscription), pulls their events, reads each
// touched job with Get-Job-Attributes and hands one merged status per job and
// pass to its sink. A queue's subscription outlives its last watched job for
// a while (unpulled), so that a page printing job after job on one queue does
// not subscribe and cancel around each of them.
//
// The scheduler answers Get-Notifications at once, even when asked to wait
// for an event (notify-wait), and suggests asking again in 60 s: waiting for
// events is polling. Pulls are most frequent just after a job came, sparser
// while the jobs are still, and stop when no job is watched.
//
// Where a system bus runs, the client also holds a subscription for the
// scheduler's D-Bus notifier, whose job signals (TCupsBusListener) have the
// queue they name pulled at once. Once a queue's signals have been heard, its
// polls only stand in for a signal that went missing, and come less often;
// events a poll finds that no signal announced put it back to plain polling.
#pragma once

#include "core/OstTypes.h"
#include "printer/CupsBusListener.h"

#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kalv {

// The durations the watcher works with; tests shorten them.
struct TPrintJobsWatcherTimings {
    // Get-Notifications per watched queue: very often for `fastFor` after a
    // job on it is newly watched (a small job ends within tens of
    // milliseconds, and a page that waits for each job's end before sending
    // the next waits for this), often while its jobs keep moving, less once
    // they have been still for `quietAfter` (held, or printing slowly).
    std::chrono::milliseconds fastPollInterval{2};
    std::chrono::milliseconds fastFor{250};
    std::chrono::milliseconds pollInterval{10};
    std::chrono::milliseconds quietPollInterval{80};
    std::chrono::milliseconds quietAfter{2000};
    // Polls of a queue whose signals come: a signal has it pulled at once
    // (though never sooner than fastPollInterval after the last pull), and
    // a poll this often catches an event whose signal went missing.
    std::chrono::milliseconds signalledPollInterval{25};
    // Whether the scheduler's signals are listened for at all.
    bool busSignals = true;
    // A queue's subscription is kept this long after its last watched job
    // ended, unpulled, so that the next job on it costs no new subscription.
    std::chrono::milliseconds idleWatchLinger{30000};
    std::chrono::milliseconds failedPollRetry{10};          // next try after a failed pull
    std::chrono::milliseconds silentJobReread{2000};        // a job without events is read again
    std::chrono::milliseconds sweepInterval{30000};         // the watcher wakes at least this often
    std::chrono::milliseconds silentJobLimit{10 * 60000};   // silence before a job is probed
    std::chrono::milliseconds zombieGrace{60000};           // probe unanswered: closed after this
    std::chrono::milliseconds callbackWaitWarning{5000};    // unsubscribe waiting this long is logged
    std::chrono::seconds subscriptionLease{600};            // renewed after a third of it
};

// Where the client's findings go; called on the client's thread.
class IPrintJobStatusSink {
public:
    virtual void PostStatus(TPrintJobStatus status) = 0;
    // The job can no longer be followed: `bit` says why.
    virtual void PostFinalStatus(std::uint32_t jobId, std::uint32_t bit) = 0;
    // A probe found the job still queued: it is not a zombie.
    virtual void JobStillQueued(std::uint32_t jobId) = 0;

protected:
    ~IPrintJobStatusSink() = default;
};

struct TPrinterWatch;
struct TJobReading;
class TCupsEventSubscription;

class TPrintJobNotificationClient {
public:
    TPrintJobNotificationClient(IPrintJobStatusSink& sink, spdlog::logger& log,
                                const TPrintJobsWatcherTimings& timings);
    // Stops the thread; the queues' subscriptions are cancelled.
    ~TPrintJobNotificationClient();
    TPrintJobNotificationClient(const TPrintJobNotificationClient&) = delete;
    TPrintJobNotificationClient& operator=(const TPrintJobNotificationClient&) = delete;

    void Start();
    // Any thread. Idempotent; the sink hears nothing more once it returns.
    void Stop();

    // Any thread; carried out in order on the client's thread.
    void Watch(std::uint32_t jobId, const std::string& printerName);
    void Unwatch(std::uint32_t jobId);
    // Reads the job now: still queued, or its end.
    void Probe(std::uint32_t jobId);
    // Any thread: the scheduler signalled an event of the queue.
    void Ring(const std::string& printerName);
    // Any thread: the events of any queue may be signalled from now on.
    void PullAllSoon();

private:
    enum class TCommandKind { Watch, Unwatch, Probe };
    struct TCommand {
        TCommandKind kind;
        std::uint32_t jobId;
        std::string printerName;
    };
    // A watched job, and what the client last told the sink about it.
    struct TWatchedJob {
        std::string printerName;
        std::uint32_t lastState = 0;
        std::chrono::steady_clock::time_point lastRead;
    };

    void Post(TCommand command);
    void Execute();
    bool Stopping() const { return stopped_; }
    void ProcessCommands();
    void HandleWatch(std::uint32_t jobId, const std::string& printerName);
    void HandleUnwatch(std::uint32_t jobId);
    void HandleProbe(std::uint32_t jobId);
    TPrinterWatch* FindWatch(const std::string& printerName);
    TPrinterWatch& OpenPrinterWatch(const std::string& printerName);
    void ClosePrinterWatch(const TPrinterWatch& watch);
    void CloseIdleWatches();
    void LogWatchFailure(const std::string& printerName, std::uint32_t jobId, const std::exception& error);
    void WaitForJobChanges();
    void TakeRings();
    void SubscribeSignals();
    void KeepSignals();
    void PullDueWatches();
    bool ReadJobNotifications(TPrinterWatch& watch);
    bool Resubscribe(TPrinterWatch& watch);
    void ReadPresentState(std::uint32_t jobId, const TJobReading& reading);
    void ApplyReading(std::uint32_t jobId, const TJobReading& reading, std::uint32_t changeFlags);
    void RereadSilentJobs(const TPrinterWatch& watch, const std::map<std::uint32_t, std::uint32_t>& changed);
    void PrinterWatchFailed(const TPrinterWatch& watch);
    TPrintJobStatus& PendingStatus(std::uint32_t jobId);
    void FlushPendingStatuses();

    IPrintJobStatusSink& sink_;
    spdlog::logger& log_;
    const TPrintJobsWatcherTimings timings_;

    std::mutex commandLock_;
    std::condition_variable commandEvent_;
    std::vector<TCommand> pendingCommands_;
    std::set<std::string> rungQueues_;  // signalled since the thread last looked
    bool rungAll_ = false;              // more queues signalled than rungQueues_ keeps
    bool pullAll_ = false;              // every watched queue is to be pulled soon
    std::atomic<bool> stopped_{false};
    TCupsBusListener busListener_;
    std::unique_ptr<TCupsEventSubscription> busSignals_;  // for the notifier: the client's thread only
    bool busSignalsRefused_ = false;

    // The client's thread only.
    std::vector<std::unique_ptr<TPrinterWatch>> printerWatches_;
    std::map<std::uint32_t, TWatchedJob> jobs_;
    std::map<std::uint32_t, TPrintJobStatus> pendingStatuses_;
    std::thread thread_;
};

}  // namespace kalv
