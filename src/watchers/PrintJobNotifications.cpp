#include "watchers/PrintJobNotifications.h"

#include "printer/CupsIpp.h"
#include "printer/CupsNotifications.h"
#include "watchers/PrintJobRules.h"
#include "watchers/PrinterNativeInfo.h"

#include <boost/core/demangle.hpp>

#include <strings.h>

#include <algorithm>
#include <limits>
#include <typeinfo>

namespace kalv {

namespace {

using TClock = std::chrono::steady_clock;

// Queues kept subscribed with no watched job, at most; the scheduler caps
// subscriptions for every client together.
constexpr std::size_t kMaxIdleWatches = 8;

// Queues whose signals wait to be taken, at most; beyond, every queue is pulled.
constexpr std::size_t kMaxRungQueues = 64;

// Where the scheduler's notifier sends the signals: the system bus.
constexpr const char* kBusRecipient = "dbus://";

const std::vector<std::string> kJobEvents = {"job-created", "job-state-changed", "job-completed", "job-progress"};

// A queue whose pulls fail this often within the window is given up.
constexpr int kMaxQuickFailures = 50;
constexpr auto kQuickFailureWindow = std::chrono::milliseconds(5000);

std::string ClassName(const std::exception& e) { return boost::core::demangle(typeid(e).name()); }

// Log texts show job ids as signed numbers: 4294967295 is -1.
int SignedJobId(std::uint32_t jobId) { return static_cast<std::int32_t>(jobId); }

bool SameQueueName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

TNullable<int> IntegerAttribute(ipp_t* ipp, const char* name) {
    ipp_attribute_t* attr = ippFindAttribute(ipp, name, IPP_TAG_ZERO);
    if (!attr) return {};
    const ipp_tag_t tag = ippGetValueTag(attr);
    if (tag != IPP_TAG_INTEGER && tag != IPP_TAG_ENUM) return {};  // no-value and friends
    return TNullable<int>(ippGetInteger(attr, 0));
}

void SetDate(TNullable<TDateTime>& field, ipp_t* ipp, const char* name) {
    const auto seconds = IntegerAttribute(ipp, name);
    if (seconds.HasValue() && seconds.GetValue() > 0) field.SetValue(UnixTimeToDateTime(seconds.GetValue()));
}

void SetCount(TNullable<std::uint32_t>& field, ipp_t* ipp, const char* name, std::uint64_t unit = 1) {
    const auto value = IntegerAttribute(ipp, name);
    if (!value.HasValue() || value.GetValue() < 0) return;
    const std::uint64_t scaled = static_cast<std::uint64_t>(value.GetValue()) * unit;
    field.SetValue(static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled, std::numeric_limits<std::uint32_t>::max())));
}

// The job's details as Get-Job-Attributes gave them, merged into its status.
void ApplyJobAttributes(TPrintJobStatus& status, ipp_t* job) {
    MergeState(status, JobStatusFromJobState(cups::GetInteger(job, "job-state", IPP_TAG_ENUM),
                                             cups::GetStrings(job, "job-state-reasons")));
    SetCount(status.priority, job, "job-priority");
    SetDate(status.dateCreation, job, "time-at-creation");
    SetDate(status.dateProcessing, job, "time-at-processing");
    SetDate(status.dateCompleted, job, "time-at-completed");
    SetCount(status.totalPages, job, "job-impressions");
    SetCount(status.completedPages, job, "job-impressions-completed");
    // CUPS gives no exact octets: kilobytes x 1024 until the sender reports
    // the exact size (the watcher's ReportBytesSent).
    SetCount(status.totalBytes, job, "job-k-octets", 1024);
    SetCount(status.printedBytes, job, "job-k-octets-processed", 1024);
}

// Get-Job-Attributes finds any job by id, whatever printer-uri says; a job of
// another queue is not one this queue's events will ever mention. The URI
// carries the name percent-encoded ("B%C3%BCro", "x%25y").
bool JobIsOnPrinter(ipp_t* job, const std::string& printerName) {
    return SameQueueName(cups::QueueNameOfUri(cups::GetString(job, "job-printer-uri")), printerName);
}

}  // namespace

// One watched queue: its event subscription and how its pulls are going.
struct TPrinterWatch {
    explicit TPrinterWatch(const std::string& queue, std::chrono::seconds lease)
        : events(queue, kJobEvents, lease) {}
    const std::string& PrinterName() const { return events.Queue(); }

    // The next pull: very soon just after a job came, soon while the queue's
    // jobs move, later once they are still. A queue whose signals come is
    // pulled when they come, and polled only in case one went missing.
    void ScheduleNextPull(const TPrintJobsWatcherTimings& timings, bool signalsHeard) {
        const auto now = TClock::now();
        auto interval = now - lastJobAdded < timings.fastFor       ? timings.fastPollInterval
                        : now - lastActivity < timings.quietAfter ? timings.pollInterval
                                                                  : timings.quietPollInterval;
        if (signalsHeard && signalled) interval = std::max(interval, timings.signalledPollInterval);
        nextPoll = now + interval;
    }
    // The scheduler signalled an event of the queue: pulled as soon as the
    // pull rate allows.
    void Rung(const TPrintJobsWatcherTimings& timings) {
        signalled = rungSincePull = true;
        PullSoon(timings);
    }
    void PullSoon(const TPrintJobsWatcherTimings& timings) {
        nextPoll = std::min(nextPoll, lastPull + timings.fastPollInterval);
    }
    // A pull found events: had no signal announced them, the signals do not
    // cover this queue (the scheduler's notifier sends only one subscriber's
    // events at a time), and it is polled as if there were none.
    void EventsPulled(bool announced) {
        if (!announced) signalled = false;
    }
    // A job newly watched: its first events are awaited as eagerly as can be.
    void JobAdded(const TPrintJobsWatcherTimings& timings) {
        ++jobCount;
        lastActivity = lastJobAdded = TClock::now();
        nextPoll = std::min(nextPoll, lastJobAdded + timings.fastPollInterval);
    }
    void JobRemoved() {
        if (--jobCount < 1) idleSince = TClock::now();
    }
    // No watched job: the subscription waits, unpulled, for the queue's next one.
    bool Idle() const { return jobCount < 1; }
    bool LingeredOut(const TPrintJobsWatcherTimings& timings, TClock::time_point now) const {
        return Idle() && now - idleSince >= timings.idleWatchLinger;
    }
    // When the client next has something to do for this queue.
    TClock::time_point Due(const TPrintJobsWatcherTimings& timings) const {
        return Idle() ? idleSince + timings.idleWatchLinger : nextPoll;
    }

    TCupsEventSubscription events;
    bool signalled = false;     // the queue's events come with signals
    bool rungSincePull = false;
    TClock::time_point nextPoll;
    TClock::time_point lastPull;
    TClock::time_point lastActivity;  // an event, or a job newly watched
    TClock::time_point lastJobAdded;
    int jobCount = 0;
    TClock::time_point idleSince;
    int failureCount = 0;
    TClock::time_point firstFailure;
};

enum class TJobPresence { Undetermined, Queued, Absent, Finished };

struct TJobReading {
    TJobPresence presence = TJobPresence::Undetermined;
    std::uint32_t state = 0;  // job status bits, when found
    cups::TIpp attributes;
};

namespace {

TJobReading ReadJob(const std::string& printerName, std::uint32_t jobId) {
    static const char* const kAttributes[] = {
        "job-id",          "job-state",          "job-state-reasons", "job-priority",
        "job-printer-uri", "time-at-creation",   "time-at-processing", "time-at-completed",
        "job-impressions", "job-impressions-completed", "job-k-octets", "job-k-octets-processed"};
    cups::TIpp request = cups::NewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 cups::PrinterUri(printerName).c_str());
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(jobId));
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", std::size(kAttributes),
                  nullptr, kAttributes);
    TJobReading reading;
    try {
        reading.attributes = cups::DoRequest(std::move(request));
    } catch (const cups::ECups& e) {
        reading.presence = e.Status() == IPP_STATUS_ERROR_NOT_FOUND ? TJobPresence::Absent : TJobPresence::Undetermined;
        return reading;
    }
    ipp_t* job = reading.attributes.get();
    if (!JobIsOnPrinter(job, printerName)) {
        reading.presence = TJobPresence::Absent;
        return reading;
    }
    reading.state = JobStatusFromJobState(cups::GetInteger(job, "job-state", IPP_TAG_ENUM),
                                          cups::GetStrings(job, "job-state-reasons"));
    reading.presence =
        IsFinalStatus(0, TNullable<std::uint32_t>(reading.state)) ? TJobPresence::Finished : TJobPresence::Queued;
    return reading;
}

}  // namespace

TPrintJobNotificationClient::TPrintJobNotificationClient(IPrintJobStatusSink& sink, spdlog::logger& log,
                                                         const TPrintJobsWatcherTimings& timings)
    : sink_(sink), log_(log), timings_(timings),
      busListener_([this](const std::string& printerName) { Ring(printerName); }, [this] { PullAllSoon(); }, log),
      busSignals_(std::make_unique<TCupsEventSubscription>("", kJobEvents, timings.subscriptionLease, kBusRecipient)) {}

TPrintJobNotificationClient::~TPrintJobNotificationClient() { Stop(); }

void TPrintJobNotificationClient::Start() {
    if (!thread_.joinable() && !stopped_) thread_ = std::thread([this] { Execute(); });
}

void TPrintJobNotificationClient::Stop() {
    {
        std::lock_guard lock(commandLock_);
        stopped_ = true;
    }
    commandEvent_.notify_all();
    if (thread_.joinable()) thread_.join();
    busListener_.Stop();
}

void TPrintJobNotificationClient::Watch(std::uint32_t jobId, const std::string& printerName) {
    Post({TCommandKind::Watch, jobId, printerName});
}
void TPrintJobNotificationClient::Unwatch(std::uint32_t jobId) { Post({TCommandKind::Unwatch, jobId, {}}); }
void TPrintJobNotificationClient::Probe(std::uint32_t jobId) { Post({TCommandKind::Probe, jobId, {}}); }

void TPrintJobNotificationClient::Ring(const std::string& printerName) {
    {
        std::lock_guard lock(commandLock_);
        if (rungQueues_.size() < kMaxRungQueues) rungQueues_.insert(printerName);
        else rungAll_ = true;
    }
    commandEvent_.notify_all();
}

// Every watched queue is pulled soon, and the signal subscription made after.
void TPrintJobNotificationClient::PullAllSoon() {
    {
        std::lock_guard lock(commandLock_);
        pullAll_ = true;
    }
    commandEvent_.notify_all();
}

void TPrintJobNotificationClient::Post(TCommand command) {
    {
        std::lock_guard lock(commandLock_);
        pendingCommands_.push_back(std::move(command));
    }
    commandEvent_.notify_all();
}

void TPrintJobNotificationClient::Execute() {
    while (!Stopping()) {
        try {
            ProcessCommands();
            FlushPendingStatuses();
            WaitForJobChanges();
            FlushPendingStatuses();
        } catch (const std::exception& e) {
            log_.error("Print Jobs Watcher notification thread: {}: {}", ClassName(e), e.what());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    while (!printerWatches_.empty()) ClosePrinterWatch(*printerWatches_.back());
    cups::ResetThreadConnection();
}

void TPrintJobNotificationClient::ProcessCommands() {
    std::vector<TCommand> commands;
    {
        std::lock_guard lock(commandLock_);
        commands.swap(pendingCommands_);
    }
    for (const auto& command : commands) {
        try {
            switch (command.kind) {
            case TCommandKind::Watch: HandleWatch(command.jobId, command.printerName); break;
            case TCommandKind::Unwatch: HandleUnwatch(command.jobId); break;
            case TCommandKind::Probe: HandleProbe(command.jobId); break;
            }
        } catch (const std::exception& e) {
            log_.error("Print Jobs Watcher: error processing command for job {}: {}: {}", SignedJobId(command.jobId),
                       ClassName(e), e.what());
        }
    }
}

void TPrintJobNotificationClient::HandleWatch(std::uint32_t jobId, const std::string& printerName) {
    if (jobs_.contains(jobId)) return;
    TPrinterWatch* watch = FindWatch(printerName);
    if (!watch) {
        try {
            watch = &OpenPrinterWatch(printerName);
        } catch (const cups::ECups& e) {
            LogWatchFailure(printerName, jobId, e);
            sink_.PostFinalStatus(jobId, WATCH_UNAVAILABLE);
            return;
        }
        log_.info("Print Jobs Watcher: watching printer `{}`", printerName);
    }
    watch->JobAdded(timings_);
    jobs_[jobId].printerName = watch->PrinterName();

    // The job may have moved on (or ended) before the subscription existed.
    const TJobReading reading = ReadJob(watch->PrinterName(), jobId);
    ReadPresentState(jobId, reading);
    if (reading.presence == TJobPresence::Absent || reading.presence == TJobPresence::Finished)
        sink_.PostFinalStatus(jobId, NOT_IN_QUEUE);
}

// Hands the job's current state over first, so that a job found finished ends
// with its real outcome rather than only "not in queue".
void TPrintJobNotificationClient::ReadPresentState(std::uint32_t jobId, const TJobReading& reading) {
    if (reading.presence != TJobPresence::Queued && reading.presence != TJobPresence::Finished) return;
    ApplyReading(jobId, reading, 0);
    FlushPendingStatuses();
}

void TPrintJobNotificationClient::ApplyReading(std::uint32_t jobId, const TJobReading& reading,
                                               std::uint32_t changeFlags) {
    TPrintJobStatus& status = PendingStatus(jobId);
    if (reading.presence == TJobPresence::Absent) changeFlags |= kPrinterChangeDeleteJob;  // purged
    else if (reading.presence != TJobPresence::Undetermined) ApplyJobAttributes(status, reading.attributes.get());
    SetChangeReason(status, changeFlags);
    if (const auto job = jobs_.find(jobId); job != jobs_.end() && reading.presence != TJobPresence::Undetermined) {
        job->second.lastState = reading.state;
        job->second.lastRead = TClock::now();
    }
}

// The scheduler sends no event when a job that is not printing is cancelled
// (held or pending): such jobs are read again now and then, and a change is
// passed on as if an event had told it.
void TPrintJobNotificationClient::RereadSilentJobs(const TPrinterWatch& watch,
                                                   const std::map<std::uint32_t, std::uint32_t>& changed) {
    const auto now = TClock::now();
    for (auto& [jobId, job] : jobs_) {
        if (!SameQueueName(job.printerName, watch.PrinterName()) || changed.contains(jobId) ||
            now - job.lastRead < timings_.silentJobReread)
            continue;
        job.lastRead = now;
        const TJobReading reading = ReadJob(watch.PrinterName(), jobId);
        if (reading.presence == TJobPresence::Undetermined ||
            (reading.presence != TJobPresence::Absent && reading.state == job.lastState))
            continue;
        ApplyReading(jobId, reading, kPrinterChangeSetJob);
    }
}

void TPrintJobNotificationClient::HandleUnwatch(std::uint32_t jobId) {
    const auto job = jobs_.find(jobId);
    if (job == jobs_.end()) return;
    const std::string printerName = job->second.printerName;
    jobs_.erase(job);
    if (TPrinterWatch* watch = FindWatch(printerName)) watch->JobRemoved();
    CloseIdleWatches();
}

// Idle subscriptions past their linger go, and the oldest idle ones beyond
// the cap.
void TPrintJobNotificationClient::CloseIdleWatches() {
    const auto now = TClock::now();
    std::vector<const TPrinterWatch*> idle;
    for (const auto& watch : printerWatches_)
        if (watch->Idle()) idle.push_back(watch.get());
    std::sort(idle.begin(), idle.end(), [](const auto* a, const auto* b) { return a->idleSince > b->idleSince; });
    for (std::size_t i = 0; i < idle.size(); ++i)
        if (i >= kMaxIdleWatches || idle[i]->LingeredOut(timings_, now)) ClosePrinterWatch(*idle[i]);
}

void TPrintJobNotificationClient::HandleProbe(std::uint32_t jobId) {
    const auto job = jobs_.find(jobId);
    if (job == jobs_.end() || !FindWatch(job->second.printerName)) return;
    const TJobReading reading = ReadJob(job->second.printerName, jobId);
    switch (reading.presence) {
    case TJobPresence::Queued: sink_.JobStillQueued(jobId); break;
    case TJobPresence::Finished: ReadPresentState(jobId, reading); [[fallthrough]];
    case TJobPresence::Absent: sink_.PostFinalStatus(jobId, NOT_IN_QUEUE); break;
    case TJobPresence::Undetermined: break;  // the watcher's sweep closes it later
    }
}

TPrinterWatch* TPrintJobNotificationClient::FindWatch(const std::string& printerName) {
    for (auto& watch : printerWatches_)
        if (SameQueueName(watch->PrinterName(), printerName)) return watch.get();
    return nullptr;
}

TPrinterWatch& TPrintJobNotificationClient::OpenPrinterWatch(const std::string& printerName) {
    if (timings_.busSignals) busListener_.Start();
    auto watch = std::make_unique<TPrinterWatch>(printerName, timings_.subscriptionLease);
    watch->events.Subscribe();
    watch->lastActivity = TClock::now();
    watch->ScheduleNextPull(timings_, busListener_.Listening());
    printerWatches_.push_back(std::move(watch));
    KeepSignals();
    return *printerWatches_.back();
}

// One subscription for the notifier, for the job events of every queue: the
// notifier of only one subscriber at a time sends signals (it takes a lock),
// so whichever sends them, they cover every queue. Made once the listener is
// on the bus; a scheduler without the notifier refuses it, and the queues are
// polled as before.
void TPrintJobNotificationClient::SubscribeSignals() {
    if (busSignalsRefused_ || !busListener_.Listening()) return;
    try {
        busSignals_->Subscribe();
        log_.info("Print Jobs Watcher: job events are signalled on the system bus");
    } catch (const cups::ECups& e) {
        busSignalsRefused_ = e.Status() != IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
        if (busSignalsRefused_) log_.info("Print Jobs Watcher: no job signals ({}); the queues are polled", e.what());
    }
}

void TPrintJobNotificationClient::ClosePrinterWatch(const TPrinterWatch& watch) {
    log_.info("Print Jobs Watcher: stopped watching printer `{}`", watch.PrinterName());
    // Dropping the watch cancels its subscription; the last one's, the signals'.
    std::erase_if(printerWatches_, [&](const auto& w) { return w.get() == &watch; });
    if (printerWatches_.empty()) KeepSignals();
}

void TPrintJobNotificationClient::LogWatchFailure(const std::string& printerName, std::uint32_t jobId,
                                                  const std::exception& error) {
    const auto* cupsError = dynamic_cast<const cups::ECups*>(&error);
    const int code = cupsError ? cupsError->Status() : 0;
    if (code == IPP_STATUS_ERROR_NOT_FOUND)
        log_.info("Print Jobs Watcher: printer `{}` unavailable, job {} will not be watched (OS Error: {})",
                  printerName, SignedJobId(jobId), code);
    else if (code == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE)
        log_.error(
            "Print Jobs Watcher: Print Spooler is unavailable or failed (OS Error: {}). Cannot watch printer `{}` for job {}.",
            code, printerName, SignedJobId(jobId));
    else
        log_.error("Print Jobs Watcher: cannot watch printer `{}` for job {}. OS Error: {}. Description: {}",
                   printerName, SignedJobId(jobId), code, error.what());
}

// Sleeps until a command comes or a watch is due, then pulls the due ones.
void TPrintJobNotificationClient::WaitForJobChanges() {
    CloseIdleWatches();
    TakeRings();
    const auto commandOrStop = [this] {
        return !pendingCommands_.empty() || stopped_ || !rungQueues_.empty() || rungAll_ || pullAll_;
    };
    std::unique_lock lock(commandLock_);
    if (printerWatches_.empty()) {
        commandEvent_.wait(lock, [this] { return !pendingCommands_.empty() || stopped_.load(); });
        return;
    }
    auto due = printerWatches_.front()->Due(timings_);
    for (const auto& watch : printerWatches_) due = std::min(due, watch->Due(timings_));
    if (commandEvent_.wait_until(lock, due, commandOrStop) && !pendingCommands_.empty()) return;
    lock.unlock();
    TakeRings();
    PullDueWatches();
}

// The signal subscription lives while queues are watched and the listener is
// on the bus.
void TPrintJobNotificationClient::KeepSignals() {
    if (!busListener_.Listening() || printerWatches_.empty()) {
        if (busSignals_->IsSubscribed()) busSignals_->Cancel();
        for (auto& watch : printerWatches_) watch->signalled = false;
        return;
    }
    if (!busSignals_->IsSubscribed()) return SubscribeSignals();
    try {
        busSignals_->RenewIfDue();
    } catch (const cups::ECups&) {
        SubscribeSignals();  // forgotten by the scheduler: a new one
    }
}

// Signals of queues without a watched job are no news to anyone.
void TPrintJobNotificationClient::TakeRings() {
    std::set<std::string> rung;
    bool all = false;
    bool pullAll = false;
    {
        std::lock_guard lock(commandLock_);
        rung.swap(rungQueues_);
        all = std::exchange(rungAll_, false);
        pullAll = std::exchange(pullAll_, false);
    }
    if (rung.empty() && !all && !pullAll) return;
    for (auto& watch : printerWatches_) {
        if (watch->Idle()) continue;
        const bool named = std::any_of(rung.begin(), rung.end(),
                                       [&](const std::string& queue) { return SameQueueName(queue, watch->PrinterName()); });
        if (all || named) watch->Rung(timings_);
        else if (pullAll) watch->PullSoon(timings_);
    }
}

void TPrintJobNotificationClient::PullDueWatches() {
    for (std::size_t i = 0; i < printerWatches_.size() && !Stopping(); ++i) {
        TPrinterWatch& watch = *printerWatches_[i];
        const auto now = TClock::now();
        if (watch.Idle() || watch.nextPoll > now) continue;
        watch.lastPull = now;
        if (ReadJobNotifications(watch)) {
            watch.failureCount = 0;
            KeepSignals();
            watch.ScheduleNextPull(timings_, busListener_.Listening());
            continue;
        }
        if (watch.failureCount == 0) watch.firstFailure = now;
        watch.nextPoll = now + timings_.failedPollRetry;
        if (++watch.failureCount < kMaxQuickFailures) continue;
        if (now - watch.firstFailure < kQuickFailureWindow) {
            PrinterWatchFailed(watch);
            return;
        }
        watch.failureCount = 0;
    }
}

bool TPrintJobNotificationClient::ReadJobNotifications(TPrinterWatch& watch) {
    TCupsEventBatch batch;
    try {
        batch = watch.events.Pull();
    } catch (const cups::ECups&) {
        return false;
    }
    const bool announced = std::exchange(watch.rungSincePull, false);
    if (batch.lost) return Resubscribe(watch);
    if (!batch.events.empty()) {
        watch.lastActivity = TClock::now();
        watch.EventsPulled(announced);
    }

    std::map<std::uint32_t, std::uint32_t> changes;
    for (const auto& event : batch.events) {
        const auto jobId = static_cast<std::uint32_t>(event.jobId);
        if (event.jobId <= 0 || !jobs_.contains(jobId)) continue;
        changes[jobId] |= event.name == "job-created" ? kPrinterChangeAddJob : kPrinterChangeSetJob;
        if (event.jobState != 0)
            MergeState(PendingStatus(jobId), JobStatusFromJobState(event.jobState, event.jobReasons));
    }
    for (const auto& [jobId, flags] : changes) ApplyReading(jobId, ReadJob(watch.PrinterName(), jobId), flags);
    RereadSilentJobs(watch, changes);
    return true;
}

// Events were lost (a gap in the sequence) or the subscription is gone: a new
// subscription, then every job of the queue read again.
bool TPrintJobNotificationClient::Resubscribe(TPrinterWatch& watch) {
    log_.debug("Print Jobs Watcher: renewing the subscription for printer `{}`", watch.PrinterName());
    try {
        watch.events.Subscribe();
    } catch (const cups::ECups&) {
        return false;
    }
    // A scheduler that forgot this subscription (a restart) forgot the signals' too.
    if (busSignals_->IsSubscribed()) SubscribeSignals();
    for (const auto& [jobId, job] : jobs_) {
        if (!SameQueueName(job.printerName, watch.PrinterName())) continue;
        const TJobReading reading = ReadJob(watch.PrinterName(), jobId);
        if (reading.presence != TJobPresence::Undetermined) ApplyReading(jobId, reading, 0);
    }
    return true;
}

void TPrintJobNotificationClient::PrinterWatchFailed(const TPrinterWatch& watch) {
    log_.warn("Print Jobs Watcher: notifications for printer `{}` stopped working; closing its watched jobs.",
              watch.PrinterName());
    FlushPendingStatuses();
    for (auto job = jobs_.begin(); job != jobs_.end();) {
        if (!SameQueueName(job->second.printerName, watch.PrinterName())) {
            ++job;
            continue;
        }
        const std::uint32_t jobId = job->first;
        job = jobs_.erase(job);
        sink_.PostFinalStatus(jobId, WATCH_UNAVAILABLE);
    }
    ClosePrinterWatch(watch);
}

TPrintJobStatus& TPrintJobNotificationClient::PendingStatus(std::uint32_t jobId) {
    auto [entry, added] = pendingStatuses_.try_emplace(jobId);
    if (added) entry->second.jobId.SetValue(jobId);
    return entry->second;
}

void TPrintJobNotificationClient::FlushPendingStatuses() {
    auto statuses = std::move(pendingStatuses_);
    pendingStatuses_.clear();
    if (Stopping()) return;
    for (auto& [jobId, status] : statuses) sink_.PostStatus(std::move(status));
}

}  // namespace kalv
