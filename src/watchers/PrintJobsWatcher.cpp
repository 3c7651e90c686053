/*
 * Passes job statuses from the notification client's thread to the subscribers' callbacks on a
 * thread of its own. Posted statuses go into a queue, and the watcher thread takes them out one by
 * one, adds what it knows of the job (merged state, exact size, outcome) and delivers them. A
 * subscription and its callback are added under one lock, and the end of a job removes its
 * subscription under the same lock, so a subscriber arriving late either hears the end or starts a
 * new watch. Between statuses the thread looks for jobs that have been silent too long, has them
 * probed and finally closes them.
 */
#include "watchers/PrintJobsWatcher.h"

#include "watchers/PrinterNativeInfo.h"

#include <boost/core/demangle.hpp>
#include <spdlog/spdlog.h>

#include <set>
#include <typeinfo>

namespace kalv {

namespace {

constexpr std::uint32_t kUnknownJobId = 0xFFFFFFFF;

// The reference is to a polymorphic type, so typeid names the exception actually thrown, not
// std::exception.
std::string ClassName(const std::exception& e) { return boost::core::demangle(typeid(e).name()); }

// Log texts show job ids as signed numbers: 4294967295 is -1.
int SignedJobId(std::uint32_t jobId) { return static_cast<std::int32_t>(jobId); }

}  // namespace

// The handlers copy the eventLog_ member, not the parameter, which may already have been moved
// from. This relies on eventLog_ being declared, and so initialised, before callbacks_.
TPrintJobsWatcher::TPrintJobsWatcher(std::shared_ptr<spdlog::logger> eventLog, TPrintJobsWatcherTimings timings)
    : eventLog_(eventLog ? std::move(eventLog) : spdlog::default_logger()),
      timings_(timings),
      callbacks_({.errorLog =
                      [log = eventLog_](const std::exception& e) {
                          log->error("Print Jobs Watcher: error while notifying subscribers: {}: {}", ClassName(e),
                                     e.what());
                      },
                  .keyEmptied = [this](std::uint32_t jobId) { LastCallbackRemoved(jobId); },
                  .slowRemoval =
                      [log = eventLog_](std::uint32_t jobId) {
                          log->warn("Print Jobs Watcher: still waiting for a running callback of job {} before "
                                    "releasing its subscriber (> 5 s).",
                                    SignedJobId(jobId));
                      },
                  .slowRemovalAfter = timings.callbackWaitWarning}),
      client_(*this, *eventLog_, timings_) {}

TPrintJobsWatcher::~TPrintJobsWatcher() {
    // From here on a dropped subscription reaches nothing of this watcher.
    callbacks_.Close();
    // Set before the client stops, so that statuses still arriving from its thread are dropped.
    // The client is stopped before the watcher thread is joined, and the wake-up is sent under
    // lock_ so that it cannot fall between the thread's check of its condition and its sleep.
    terminated_ = true;
    client_.Stop();
    {
        std::lock_guard lock(lock_);
        wake_ = true;
        wakeEvent_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

void TPrintJobsWatcher::Start() {
    client_.Start();
    if (!thread_.joinable()) thread_ = std::thread([this] { Execute(); });
}

TCallbackSubscription TPrintJobsWatcher::SubscribeJob(std::uint32_t jobId, const std::string& printerName,
                                                      TPrintJobCallback callback) {
    TCallbackSubscription subscription;
    {
        // Entry and callback appear together for whoever holds lock_. The job is watched only
        // afterwards: WatchJob takes lock_ itself, and a final status it posts at once, for an
        // invalid id say, must find the callback in place.
        std::lock_guard lock(lock_);
        subscriptions_[jobId].lastEvent = TClock::now();
        subscription = callbacks_.Add(jobId, std::move(callback));
    }
    WatchJob(jobId, printerName);
    return subscription;
}

// The subscriber dropped the job's last callback.
void TPrintJobsWatcher::LastCallbackRemoved(std::uint32_t jobId) {
    {
        std::lock_guard lock(lock_);
        if (callbacks_.HasKey(jobId)) return;  // subscribed again meanwhile
        subscriptions_.erase(jobId);
    }
    UnwatchJob(jobId);
}

void TPrintJobsWatcher::WatchJob(std::uint32_t jobId, const std::string& printerName) {
    if (jobId == 0 || jobId == kUnknownJobId) {
        eventLog_->info("Print Jobs Watcher: job id {} is not valid (print cancelled or failed), nothing to watch.",
                        SignedJobId(jobId));
        // The subscriber gets its end through the queue, on the watcher thread like any other
        // status, and not from inside SubscribeJob.
        PostFinalStatus(jobId, WATCH_UNAVAILABLE);
        return;
    }
    const std::string name = printerName.empty() ? DefaultPrinterName() : printerName;
    if (name.empty()) {
        eventLog_->warn("Print Jobs Watcher: job {}: printer name unknown, cannot watch it.", SignedJobId(jobId));
        PostFinalStatus(jobId, WATCH_UNAVAILABLE);
        return;
    }
    {
        std::lock_guard lock(lock_);
        // The job is already watched: a further subscriber shares that watch, and the queue name
        // given first stays in force.
        if (!jobPrinters_.emplace(jobId, name).second) return;
    }
    client_.Watch(jobId, name);
}

void TPrintJobsWatcher::UnwatchJob(std::uint32_t jobId) {
    {
        std::lock_guard lock(lock_);
        // The entry is taken out by one caller only, so the client gets one Unwatch for each Watch
        // even when the end of the job and a dropped subscription both lead here.
        if (jobPrinters_.erase(jobId) == 0) return;
    }
    client_.Unwatch(jobId);
}

void TPrintJobsWatcher::PostStatus(TPrintJobStatus status) {
    if (terminated_) return;
    {
        std::lock_guard lock(queueLock_);
        queue_.push_back(std::move(status));
    }
    // The flag is raised after the status is in the queue. The two locks are taken one after the
    // other, never nested.
    std::lock_guard lock(lock_);
    wake_ = true;
    wakeEvent_.notify_all();
}

void TPrintJobsWatcher::PostFinalStatus(std::uint32_t jobId, std::uint32_t bit) {
    // The delete flag makes IsFinalStatus true whatever the bit says.
    PostStatus(FinalStatus(jobId, bit, kPrinterChangeDeleteJob));
}

void TPrintJobsWatcher::ReportBytesSent(std::uint32_t jobId, std::uint64_t bytes) {
    std::lock_guard lock(lock_);
    const auto entry = subscriptions_.find(jobId);
    if (entry != subscriptions_.end()) entry->second.bytesSent = bytes;
}

void TPrintJobsWatcher::JobStillQueued(std::uint32_t jobId) {
    std::lock_guard lock(lock_);
    const auto entry = subscriptions_.find(jobId);
    if (entry == subscriptions_.end()) return;
    entry->second.lastEvent = TClock::now();
    entry->second.zombie = false;
}

void TPrintJobsWatcher::Execute() {
    eventLog_->info("Print Jobs Watcher started (on-demand printer notifications).");
    try {
        while (true) {
            {
                std::unique_lock lock(lock_);
                // The timeout lets the sweep run even if no status ever comes. wake_ is cleared
                // before the queue is drained, so a status posted during the drain raises it again
                // and is not left until the next timeout.
                wakeEvent_.wait_for(lock, timings_.sweepInterval, [this] { return wake_ || terminated_.load(); });
                if (terminated_) break;
                wake_ = false;
            }
            DrainQueue();
            SweepZombieSubscriptions();
        }
    } catch (const std::exception& e) {
        eventLog_->error("Print Jobs Watcher stopped unexpectedly: {}: {}", ClassName(e), e.what());
    }
}

void TPrintJobsWatcher::DrainQueue() {
    while (!terminated_) {
        TPrintJobStatus status;
        {
            // The lock covers only the removal, so the client can go on posting while callbacks
            // run. An exception from one status is logged below, and the loop goes on with the
            // next.
            std::lock_guard lock(queueLock_);
            if (queue_.empty()) return;
            status = std::move(queue_.front());
            queue_.pop_front();
        }
        if (!status.jobId.HasValue()) continue;
        try {
            const std::uint32_t changeReason = status.changeReason.HasValue() ? status.changeReason.GetValue() : 0;
            NotifyJobSubscribers(status.jobId.GetValue(), status, IsFinalStatus(changeReason, status.state));
        } catch (const std::exception& e) {
            eventLog_->error("Print Jobs Watcher: error while notifying subscribers: {}: {}", ClassName(e), e.what());
        }
    }
}

void TPrintJobsWatcher::NotifyJobSubscribers(std::uint32_t jobId, TPrintJobStatus& status, bool last) {
    {
        std::lock_guard lock(lock_);
        const auto entry = subscriptions_.find(jobId);
        // A status that comes after the job's end, or after its last subscriber left, is dropped
        // here.
        if (entry == subscriptions_.end()) return;
        TJobSubscription& subscription = entry->second;
        if (!last) {
            subscription.lastEvent = TClock::now();
            subscription.zombie = false;
        }
        // The states are gathered over all statuses because the last one may not tell the whole
        // story: a final status that only says the watch failed still gives "printed" if
        // completion was reported before.
        if (status.state.HasValue()) subscription.mergedState |= status.state.GetValue();
        if (subscription.bytesSent) ApplyBytesSent(status, *subscription.bytesSent);
        if (last) status.outcome.SetValue(std::string(JobOutcome(subscription.mergedState)));
    }
    if (last) {
        EndJobSubscription(jobId, status);
        return;
    }
    callbacks_.Deliver([jobId](std::uint32_t key) { return key == jobId; }, jobId, status, false);
}

// A page that subscribed while the end was being delivered joined a
// subscription that is about to go: it hears the same end before it goes.
// One that subscribes once it has gone starts a new watch of the job.
void TPrintJobsWatcher::EndJobSubscription(std::uint32_t jobId, const TPrintJobStatus& status) {
    const auto sameJob = [jobId](std::uint32_t key) { return key == jobId; };
    std::set<std::uint64_t> delivered;
    while (true) {
        callbacks_.Deliver(sameJob, &delivered, jobId, status, true);
        // The check and the erase share one hold of lock_, so no SubscribeJob can slip in between.
        // If a callback was added since the delivery, the loop delivers again, and the ids in
        // delivered mark those that have already heard the end.
        std::lock_guard lock(lock_);
        if (callbacks_.HasUndelivered(sameJob, delivered)) continue;
        subscriptions_.erase(jobId);
        break;
    }
    // Returns once none of them runs on another thread.
    callbacks_.Remove(delivered);
    UnwatchJob(jobId);
}

void TPrintJobsWatcher::SweepZombieSubscriptions() {
    const auto now = TClock::now();
    std::vector<std::uint32_t> probes;
    std::vector<std::uint32_t> timedOut;
    {
        // The ids are only collected here: closing a subscription takes lock_ again and erases
        // from the map being walked. With the default timings a job is probed at the first sweep
        // after 10 silent minutes and closed at a sweep at least 60 s later, unless a status or
        // JobStillQueued clears its zombie mark first.
        std::lock_guard lock(lock_);
        for (auto& [jobId, entry] : subscriptions_) {
            if (now - entry.lastEvent < timings_.silentJobLimit) continue;
            if (!entry.zombie) {
                entry.zombie = true;
                entry.zombieSince = now;
                probes.push_back(jobId);
            } else if (now - entry.zombieSince >= timings_.zombieGrace) {
                timedOut.push_back(jobId);
            }
        }
    }
    for (const auto jobId : probes) client_.Probe(jobId);
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(timings_.silentJobLimit).count();
    for (const auto jobId : timedOut) {
        TPrintJobStatus status = FinalStatus(jobId, SUBSCRIPTION_TIMEOUT, 0);
        eventLog_->warn(
            "Print Jobs Watcher: closing zombie subscription for job {} (no terminal event received within {} minutes).",
            SignedJobId(jobId), minutes);
        NotifyJobSubscribers(jobId, status, true);
    }
}

}  // namespace kalv
