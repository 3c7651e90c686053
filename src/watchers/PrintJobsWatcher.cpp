#include "watchers/PrintJobsWatcher.h"

#include "printer/CupsIpp.h"
#include "watchers/PrinterNativeInfo.h"

#include <boost/core/demangle.hpp>
#include <spdlog/spdlog.h>

#include <strings.h>

#include <algorithm>
#include <limits>
#include <typeinfo>

namespace kalv {

namespace {

using TClock = std::chrono::steady_clock;

// The bookkeeping unit of one notification thread, kept from the platforms
// where one wait covered at most this many printers.
constexpr std::size_t kMaxPrintersPerThread = 62;
// A queue whose pulls fail this often within the window is given up.
constexpr int kMaxQuickFailures = 50;
constexpr auto kQuickFailureWindow = std::chrono::milliseconds(5000);
constexpr std::uint32_t kUnknownJobId = 0xFFFFFFFF;

struct TChangeFlagName {
    std::uint32_t flag;
    std::string_view name;
};

constexpr TChangeFlagName kChangeFlagNames[] = {
    {0x10000, "ADD_FORM"},
    {0x100, "ADD_JOB"},
    {0x100000, "ADD_PORT"},
    {0x1000000, "ADD_PRINT_PROCESSOR"},
    {0x1, "ADD_PRINTER"},
    {0x10000000, "ADD_PRINTER_DRIVER"},
    {0x200000, "CONFIGURE_PORT"},
    {0x40000, "DELETE_FORM"},
    {0x400, "DELETE_JOB"},
    {0x400000, "DELETE_PORT"},
    {0x4000000, "DELETE_PRINT_PROCESSOR"},
    {0x4, "DELETE_PRINTER"},
    {0x40000000, "DELETE_PRINTER_DRIVER"},
    {0x8, "FAILED_CONNECTION_PRINTER"},
    {0x20000, "SET_FORM"},
    {0x200, "SET_JOB"},
    {0x2, "SET_PRINTER"},
    {0x20000000, "SET_PRINTER_DRIVER"},
    {0x800, "WRITE_JOB"},
    {0x80000000, "TIMEOUT"},
    {0x8000000, "SERVER"},
};

// What a stopped job is waiting for, from its job-state-reasons.
struct TStopReason {
    std::string_view keyword;
    std::uint32_t bit;
};

constexpr TStopReason kStopReasons[] = {
    {"media-empty", kJobStatusPaperOut},
    {"media-needed", kJobStatusPaperOut},
    {"offline-report", kJobStatusOffline},
    {"connecting-to-device", kJobStatusOffline},
    {"printer-stopped", kJobStatusOffline},
};

std::string ClassName(const std::exception& e) { return boost::core::demangle(typeid(e).name()); }

// Log texts show job ids as signed numbers: 4294967295 is -1.
int SignedJobId(std::uint32_t jobId) { return static_cast<std::int32_t>(jobId); }

bool SameQueueName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

std::mutex& LiveWatchersLock() {
    static std::mutex lock;
    return lock;
}

std::vector<const TPrintJobsWatcher*>& LiveWatchers() {
    static std::vector<const TPrintJobsWatcher*> watchers;
    return watchers;
}

}  // namespace

// ---- Notification thread ----------------------------------------------------

enum class TWatchCommandKind { Watch = 0, Unwatch = 1, Probe = 2 };

struct TWatchCommand {
    TWatchCommandKind kind;
    std::uint32_t jobId;
    std::string printerName;
};

// One watched queue: its IPP subscription and how its pulls are going.
struct TPrinterWatch {
    std::string printerName;
    int subscriptionId = 0;
    int lastSequence = 0;
    TClock::time_point renewDue;
    TClock::time_point nextPoll;
    int jobCount = 0;
    int failureCount = 0;
    TClock::time_point firstFailure;
};

// A job this thread watches, and what it last told the watcher about it.
struct TWatchedJob {
    std::string printerName;
    std::uint32_t lastState = 0;
    TClock::time_point lastRead;
};

enum class TJobPresence { Undetermined = 0, Queued = 1, Absent = 2, Finished = 3 };

struct TJobReading {
    TJobPresence presence = TJobPresence::Undetermined;
    std::uint32_t state = 0;  // job status bits, when found
    cups::TIpp attributes;
};

struct TJobEvent {
    int sequence = 0;
    std::string name;
    int jobId = 0;
    int jobState = 0;
    std::vector<std::string> reasons;
};

class TPrintJobNotification {
public:
    explicit TPrintJobNotification(TPrintJobsWatcher& watcher) : watcher_(watcher) {}
    ~TPrintJobNotification() {
        Terminate();
        WaitFor();
    }

    void Start() { thread_ = std::thread([this] { Execute(); }); }
    void Terminate() {
        std::lock_guard lock(commandLock_);
        terminated_ = true;
        commandEvent_.notify_all();
    }
    void WaitFor() {
        if (thread_.joinable()) thread_.join();
    }
    void PostCommand(TWatchCommandKind kind, std::uint32_t jobId, const std::string& printerName) {
        std::lock_guard lock(commandLock_);
        pendingCommands_.push_back({kind, jobId, printerName});
        commandPending_ = true;
        commandEvent_.notify_all();
    }

private:
    void Execute();
    bool Terminating() const { return terminated_ || watcher_.IsTerminating(); }
    void ProcessCommands();
    void HandleWatchCommand(std::uint32_t jobId, const std::string& printerName);
    void HandleUnwatchCommand(std::uint32_t jobId);
    void HandleProbeCommand(std::uint32_t jobId);
    TPrinterWatch* FindWatch(const std::string& printerName);
    TPrinterWatch& OpenPrinterWatch(const std::string& printerName);
    void ClosePrinterWatch(const TPrinterWatch& watch);
    void CloseAllPrinterWatches();
    void LogWatchFailure(const std::string& printerName, std::uint32_t jobId, const cups::ECups& error);
    void WaitForJobChanges();
    bool ReadJobNotifications(TPrinterWatch& watch);
    bool Resubscribe(TPrinterWatch& watch);
    void ReadPresentState(std::uint32_t jobId, const TJobReading& reading);
    void ApplyReading(std::uint32_t jobId, const TJobReading& reading, std::uint32_t changeFlags);
    void RereadSilentJobs(const TPrinterWatch& watch, const std::map<std::uint32_t, std::uint32_t>& changed);
    void PrinterWatchFailed(const TPrinterWatch& watch);
    TPrintJobStatus& PendingStatus(std::uint32_t jobId);
    void FlushPendingStatuses();

    // IPP requests of a watch.
    void CreateSubscription(TPrinterWatch& watch);
    void RenewLease(TPrinterWatch& watch);
    void CancelSubscription(const TPrinterWatch& watch);
    std::vector<TJobEvent> GetNotifications(const TPrinterWatch& watch);
    TJobReading ReadJob(const std::string& printerName, std::uint32_t jobId);

    TPrintJobsWatcher& watcher_;
    std::mutex commandLock_;
    std::condition_variable commandEvent_;
    bool commandPending_ = false;
    std::atomic<bool> terminated_{false};
    std::vector<TWatchCommand> pendingCommands_;
    std::vector<std::unique_ptr<TPrinterWatch>> printerWatches_;
    std::map<std::uint32_t, TWatchedJob> jobs_;
    std::map<std::uint32_t, TPrintJobStatus> pendingStatuses_;
    std::thread thread_;
};

namespace {

void MergeState(TPrintJobStatus& status, std::uint32_t bits) {
    const std::uint32_t state = status.state.HasValue() ? status.state.GetValue() | bits : bits;
    status.state.SetValue(state);
    status.stateDescription.SetValue(JobStatusText(state));
}

void SetChangeReason(TPrintJobStatus& status, std::uint32_t flags) {
    status.changeReason.SetValue(flags);
    status.changeReasonDescription.SetValue(ChangeFlagText(flags));
}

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
    // the exact size (ReportBytesSent).
    SetCount(status.totalBytes, job, "job-k-octets", 1024);
    SetCount(status.printedBytes, job, "job-k-octets-processed", 1024);
}

// The scheduler's sizes are whole kilobytes (a 46-byte job has 1024 bytes);
// the size its sender reported is exact, and no more than that is printed.
void ApplyBytesSent(TPrintJobStatus& status, std::uint64_t bytesSent) {
    const auto exact =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(bytesSent, std::numeric_limits<std::uint32_t>::max()));
    if (status.totalBytes.HasValue()) status.totalBytes.SetValue(exact);
    if (status.printedBytes.HasValue() && status.printedBytes.GetValue() > exact) status.printedBytes.SetValue(exact);
}

// Get-Job-Attributes finds any job by id, whatever printer-uri says; a job of
// another queue is not one this queue's events will ever mention.
bool JobIsOnPrinter(ipp_t* job, const std::string& printerName) {
    const std::string uri = cups::GetString(job, "job-printer-uri");
    const auto slash = uri.rfind('/');
    return slash != std::string::npos && SameQueueName(uri.substr(slash + 1), printerName);
}

void AddPrinterUri(ipp_t* request, const std::string& printerName) {
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 cups::PrinterUri(printerName).c_str());
}

std::vector<TJobEvent> ParseEvents(ipp_t* response) {
    std::vector<TJobEvent> events;
    bool open = false;
    for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
        const char* name = ippGetName(attr);
        if (!name || ippGetGroupTag(attr) != IPP_TAG_EVENT_NOTIFICATION) {
            open = false;
            continue;
        }
        if (!open) events.emplace_back();
        open = true;
        TJobEvent& event = events.back();
        const std::string_view key = name;
        if (key == "notify-sequence-number") event.sequence = ippGetInteger(attr, 0);
        else if (key == "notify-subscribed-event") event.name = ippGetString(attr, 0, nullptr);
        else if (key == "notify-job-id") event.jobId = ippGetInteger(attr, 0);
        else if (key == "job-state") event.jobState = ippGetInteger(attr, 0);
        else if (key == "job-state-reasons")
            for (int i = 0; i < ippGetCount(attr); ++i)
                if (const char* reason = ippGetString(attr, i, nullptr)) event.reasons.emplace_back(reason);
    }
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
    return events;
}

}  // namespace

void TPrintJobNotification::Execute() {
    while (!terminated_) {
        try {
            {
                std::lock_guard lock(commandLock_);
                commandPending_ = false;
            }
            ProcessCommands();
            FlushPendingStatuses();
            WaitForJobChanges();
            FlushPendingStatuses();
        } catch (const std::exception& e) {
            watcher_.EventLog().error("Print Jobs Watcher notification thread: {}: {}", ClassName(e), e.what());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    CloseAllPrinterWatches();
}

void TPrintJobNotification::ProcessCommands() {
    std::vector<TWatchCommand> commands;
    {
        std::lock_guard lock(commandLock_);
        commands.swap(pendingCommands_);
    }
    for (const auto& command : commands) {
        try {
            switch (command.kind) {
            case TWatchCommandKind::Watch: HandleWatchCommand(command.jobId, command.printerName); break;
            case TWatchCommandKind::Unwatch: HandleUnwatchCommand(command.jobId); break;
            case TWatchCommandKind::Probe: HandleProbeCommand(command.jobId); break;
            }
        } catch (const std::exception& e) {
            watcher_.EventLog().error("Print Jobs Watcher: error processing command for job {}: {}: {}",
                                      SignedJobId(command.jobId), ClassName(e), e.what());
        }
    }
}

void TPrintJobNotification::HandleWatchCommand(std::uint32_t jobId, const std::string& printerName) {
    if (jobs_.contains(jobId)) return;
    const std::string name = printerName.empty() ? DefaultPrinterName() : printerName;
    if (name.empty()) {
        watcher_.EventLog().warn("Print Jobs Watcher: job {}: printer name unknown, cannot watch it.", SignedJobId(jobId));
        watcher_.PostFinalStatus(jobId, WATCH_UNAVAILABLE);
        return;
    }
    TPrinterWatch* watch = FindWatch(name);
    if (!watch) {
        if (printerWatches_.size() >= kMaxPrintersPerThread) {
            watcher_.EventLog().warn(
                "Print Jobs Watcher: job {} on `{}`: too many printers being watched at the same time (max {}).",
                SignedJobId(jobId), name, kMaxPrintersPerThread);
            watcher_.PostFinalStatus(jobId, WATCH_UNAVAILABLE);
            return;
        }
        try {
            watch = &OpenPrinterWatch(name);
        } catch (const cups::ECups& e) {
            LogWatchFailure(name, jobId, e);
            watcher_.PostFinalStatus(jobId, WATCH_UNAVAILABLE);
            return;
        }
        watcher_.EventLog().info("Print Jobs Watcher: watching printer `{}`", name);
    }
    ++watch->jobCount;
    jobs_[jobId].printerName = watch->printerName;

    // The job may have moved on (or ended) before the subscription existed.
    const TJobReading reading = ReadJob(watch->printerName, jobId);
    ReadPresentState(jobId, reading);
    if (reading.presence == TJobPresence::Absent || reading.presence == TJobPresence::Finished)
        watcher_.PostFinalStatus(jobId, NOT_IN_QUEUE);
}

// Hands the job's current state over first, so that a job found finished ends
// with its real outcome rather than only "not in queue".
void TPrintJobNotification::ReadPresentState(std::uint32_t jobId, const TJobReading& reading) {
    if (reading.presence != TJobPresence::Queued && reading.presence != TJobPresence::Finished) return;
    ApplyReading(jobId, reading, 0);
    FlushPendingStatuses();
}

void TPrintJobNotification::ApplyReading(std::uint32_t jobId, const TJobReading& reading, std::uint32_t changeFlags) {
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
void TPrintJobNotification::RereadSilentJobs(const TPrinterWatch& watch,
                                             const std::map<std::uint32_t, std::uint32_t>& changed) {
    const auto now = TClock::now();
    for (auto& [jobId, job] : jobs_) {
        if (!SameQueueName(job.printerName, watch.printerName) || changed.contains(jobId) ||
            now - job.lastRead < watcher_.Timings().silentJobReread)
            continue;
        job.lastRead = now;
        const TJobReading reading = ReadJob(watch.printerName, jobId);
        if (reading.presence == TJobPresence::Undetermined ||
            (reading.presence != TJobPresence::Absent && reading.state == job.lastState))
            continue;
        ApplyReading(jobId, reading, kPrinterChangeSetJob);
    }
}

void TPrintJobNotification::HandleUnwatchCommand(std::uint32_t jobId) {
    const auto job = jobs_.find(jobId);
    if (job == jobs_.end()) return;
    const std::string printerName = job->second.printerName;
    jobs_.erase(job);
    if (TPrinterWatch* watch = FindWatch(printerName); watch && --watch->jobCount < 1) ClosePrinterWatch(*watch);
}

void TPrintJobNotification::HandleProbeCommand(std::uint32_t jobId) {
    const auto job = jobs_.find(jobId);
    if (job == jobs_.end() || !FindWatch(job->second.printerName)) return;
    const TJobReading reading = ReadJob(job->second.printerName, jobId);
    switch (reading.presence) {
    case TJobPresence::Queued: watcher_.RenewSubscription(jobId); break;
    case TJobPresence::Finished: ReadPresentState(jobId, reading); [[fallthrough]];
    case TJobPresence::Absent: watcher_.PostFinalStatus(jobId, NOT_IN_QUEUE); break;
    case TJobPresence::Undetermined: break;  // the watcher's sweep closes it later
    }
}

TPrinterWatch* TPrintJobNotification::FindWatch(const std::string& printerName) {
    for (auto& watch : printerWatches_)
        if (SameQueueName(watch->printerName, printerName)) return watch.get();
    return nullptr;
}

TPrinterWatch& TPrintJobNotification::OpenPrinterWatch(const std::string& printerName) {
    auto watch = std::make_unique<TPrinterWatch>();
    watch->printerName = printerName;
    CreateSubscription(*watch);
    printerWatches_.push_back(std::move(watch));
    return *printerWatches_.back();
}

void TPrintJobNotification::ClosePrinterWatch(const TPrinterWatch& watch) {
    try {
        CancelSubscription(watch);
    } catch (const cups::ECups&) {
        // The lease ends it anyway.
    }
    watcher_.EventLog().info("Print Jobs Watcher: stopped watching printer `{}`", watch.printerName);
    std::erase_if(printerWatches_, [&](const auto& w) { return w.get() == &watch; });
}

void TPrintJobNotification::CloseAllPrinterWatches() {
    while (!printerWatches_.empty()) ClosePrinterWatch(*printerWatches_.back());
}

void TPrintJobNotification::LogWatchFailure(const std::string& printerName, std::uint32_t jobId,
                                            const cups::ECups& error) {
    const int code = error.Status();
    if (error.Status() == IPP_STATUS_ERROR_NOT_FOUND)
        watcher_.EventLog().info("Print Jobs Watcher: printer `{}` unavailable, job {} will not be watched (OS Error: {})",
                                 printerName, SignedJobId(jobId), code);
    else if (error.Status() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE)
        watcher_.EventLog().error(
            "Print Jobs Watcher: Print Spooler is unavailable or failed (OS Error: {}). Cannot watch printer `{}` for job {}.",
            code, printerName, SignedJobId(jobId));
    else
        watcher_.EventLog().error("Print Jobs Watcher: cannot watch printer `{}` for job {}. OS Error: {}. Description: {}",
                                  printerName, SignedJobId(jobId), code, error.what());
}

void TPrintJobNotification::WaitForJobChanges() {
    if (Terminating()) return;
    const auto commandOrStop = [this] { return commandPending_ || terminated_; };
    {
        std::unique_lock lock(commandLock_);
        if (printerWatches_.empty()) {
            commandEvent_.wait(lock, commandOrStop);
            return;
        }
        auto due = printerWatches_.front()->nextPoll;
        for (const auto& watch : printerWatches_) due = std::min(due, watch->nextPoll);
        if (commandEvent_.wait_until(lock, due, commandOrStop)) return;
    }
    const auto& timings = watcher_.Timings();
    for (std::size_t i = 0; i < printerWatches_.size() && !Terminating(); ++i) {
        TPrinterWatch& watch = *printerWatches_[i];
        const auto now = TClock::now();
        if (watch.nextPoll > now) continue;
        if (ReadJobNotifications(watch)) {
            watch.failureCount = 0;
            watch.nextPoll = TClock::now() + timings.pollInterval;
            continue;
        }
        if (watch.failureCount == 0) watch.firstFailure = now;
        watch.nextPoll = now + timings.failedPollRetry;
        if (++watch.failureCount < kMaxQuickFailures) continue;
        if (now - watch.firstFailure < kQuickFailureWindow) {
            PrinterWatchFailed(watch);
            return;
        }
        watch.failureCount = 0;
    }
}

bool TPrintJobNotification::ReadJobNotifications(TPrinterWatch& watch) {
    std::vector<TJobEvent> events;
    try {
        if (TClock::now() >= watch.renewDue) RenewLease(watch);
        events = GetNotifications(watch);
    } catch (const cups::ECups& e) {
        // The scheduler forgot the subscription (restart, expiry): start afresh.
        if (e.Status() == IPP_STATUS_ERROR_NOT_FOUND) return Resubscribe(watch);
        return false;
    }
    if (!events.empty() && events.front().sequence > watch.lastSequence + 1) return Resubscribe(watch);

    std::map<std::uint32_t, std::uint32_t> changes;
    for (const auto& event : events) {
        watch.lastSequence = std::max(watch.lastSequence, event.sequence);
        const auto jobId = static_cast<std::uint32_t>(event.jobId);
        if (event.jobId <= 0 || !jobs_.contains(jobId)) continue;
        changes[jobId] |= event.name == "job-created" ? kPrinterChangeAddJob : kPrinterChangeSetJob;
        if (event.jobState != 0) MergeState(PendingStatus(jobId), JobStatusFromJobState(event.jobState, event.reasons));
    }
    for (const auto& [jobId, flags] : changes) ApplyReading(jobId, ReadJob(watch.printerName, jobId), flags);
    RereadSilentJobs(watch, changes);
    return true;
}

// Events were lost (a gap in the sequence) or the subscription is gone: a new
// subscription, then every job of the queue read again.
bool TPrintJobNotification::Resubscribe(TPrinterWatch& watch) {
    watcher_.EventLog().debug("Print Jobs Watcher: renewing the subscription for printer `{}`", watch.printerName);
    try {
        CancelSubscription(watch);
    } catch (const cups::ECups&) {
    }
    try {
        CreateSubscription(watch);
    } catch (const cups::ECups&) {
        return false;
    }
    for (const auto& [jobId, job] : jobs_) {
        if (!SameQueueName(job.printerName, watch.printerName)) continue;
        const TJobReading reading = ReadJob(watch.printerName, jobId);
        if (reading.presence != TJobPresence::Undetermined) ApplyReading(jobId, reading, 0);
    }
    return true;
}

void TPrintJobNotification::PrinterWatchFailed(const TPrinterWatch& watch) {
    watcher_.EventLog().warn("Print Jobs Watcher: notifications for printer `{}` stopped working; closing its watched jobs.",
                             watch.printerName);
    FlushPendingStatuses();
    for (auto job = jobs_.rbegin(); job != jobs_.rend();) {
        if (!SameQueueName(job->second.printerName, watch.printerName)) {
            ++job;
            continue;
        }
        const std::uint32_t jobId = job->first;
        job = decltype(job)(jobs_.erase(std::next(job).base()));
        watcher_.PostFinalStatus(jobId, WATCH_UNAVAILABLE);
    }
    ClosePrinterWatch(watch);
}

TPrintJobStatus& TPrintJobNotification::PendingStatus(std::uint32_t jobId) {
    auto [entry, added] = pendingStatuses_.try_emplace(jobId);
    if (added) entry->second.jobId.SetValue(jobId);
    return entry->second;
}

void TPrintJobNotification::FlushPendingStatuses() {
    auto statuses = std::move(pendingStatuses_);
    pendingStatuses_.clear();
    if (Terminating()) return;
    for (auto& [jobId, status] : statuses) watcher_.PostStatus(std::move(status));
}

void TPrintJobNotification::CreateSubscription(TPrinterWatch& watch) {
    static const char* const kEvents[] = {"job-created", "job-state-changed", "job-completed", "job-progress"};
    const auto lease = watcher_.Timings().subscriptionLease;
    cups::TIpp request = cups::NewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
    AddPrinterUri(request.get(), watch.printerName);
    ippAddString(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
    ippAddStrings(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", std::size(kEvents), nullptr,
                  kEvents);
    ippAddInteger(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                  static_cast<int>(lease.count()));
    cups::TIpp response = cups::DoRequest(std::move(request));
    const int id = cups::GetInteger(response.get(), "notify-subscription-id", IPP_TAG_INTEGER, 0);
    if (id <= 0)
        throw cups::ECups(static_cast<ipp_status_t>(cups::GetInteger(response.get(), "notify-status-code", IPP_TAG_ENUM,
                                                                     IPP_STATUS_ERROR_INTERNAL)),
                          "The scheduler created no subscription for printer " + watch.printerName);
    const auto now = TClock::now();
    watch.subscriptionId = id;
    watch.lastSequence = 0;
    watch.renewDue = now + lease / 3;
    watch.nextPoll = now + watcher_.Timings().pollInterval;
}

void TPrintJobNotification::RenewLease(TPrinterWatch& watch) {
    const auto lease = watcher_.Timings().subscriptionLease;
    cups::TIpp request = cups::NewRequest(IPP_OP_RENEW_SUBSCRIPTION);
    AddPrinterUri(request.get(), watch.printerName);
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", watch.subscriptionId);
    ippAddInteger(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                  static_cast<int>(lease.count()));
    cups::DoRequest(std::move(request));
    watch.renewDue = TClock::now() + lease / 3;
}

void TPrintJobNotification::CancelSubscription(const TPrinterWatch& watch) {
    cups::TIpp request = cups::NewRequest(IPP_OP_CANCEL_SUBSCRIPTION);
    AddPrinterUri(request.get(), watch.printerName);
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", watch.subscriptionId);
    cups::DoRequest(std::move(request));
}

std::vector<TJobEvent> TPrintJobNotification::GetNotifications(const TPrinterWatch& watch) {
    cups::TIpp request = cups::NewRequest(IPP_OP_GET_NOTIFICATIONS);
    AddPrinterUri(request.get(), watch.printerName);
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", watch.subscriptionId);
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", watch.lastSequence + 1);
    ippAddBoolean(request.get(), IPP_TAG_OPERATION, "notify-wait", 0);
    return ParseEvents(cups::DoRequest(std::move(request)).get());
}

TJobReading TPrintJobNotification::ReadJob(const std::string& printerName, std::uint32_t jobId) {
    static const char* const kAttributes[] = {
        "job-id",          "job-state",          "job-state-reasons", "job-priority",
        "job-printer-uri", "time-at-creation",   "time-at-processing", "time-at-completed",
        "job-impressions", "job-impressions-completed", "job-k-octets", "job-k-octets-processed"};
    cups::TIpp request = cups::NewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    AddPrinterUri(request.get(), printerName);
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

// ---- Watcher ------------------------------------------------------------------

std::string ChangeFlagText(std::uint32_t flags) {
    std::string text;
    for (const auto& entry : kChangeFlagNames) {
        if (!(flags & entry.flag)) continue;
        if (!text.empty()) text += ',';
        text += entry.name;
    }
    return text;
}

bool IsFinalStatus(std::uint32_t changeReason, const TNullable<std::uint32_t>& state) {
    if (changeReason & kPrinterChangeDeleteJob) return true;
    if (!state.HasValue()) return false;
    const std::uint32_t bits = state.GetValue();
    return (bits & kJobStatusDeleted) || ((bits & kJobStatusRetained) && (bits & kJobStatusPrinted));
}

std::string_view JobOutcome(std::uint32_t mergedState) {
    if ((mergedState & kJobStatusError) && !(mergedState & kJobStatusPrinted)) return kOutcomeFailed;
    if (mergedState & (kJobStatusPrinted | kJobStatusComplete)) return kOutcomePrinted;
    return kOutcomeUnconfirmed;
}

std::uint32_t JobStatusFromJobState(int jobState, const std::vector<std::string>& reasons) {
    switch (jobState) {
    case IPP_JSTATE_HELD: return kJobStatusPaused;
    case IPP_JSTATE_PROCESSING: return kJobStatusPrinting;
    case IPP_JSTATE_STOPPED: {
        std::uint32_t why = 0;
        for (const auto& reason : reasons) {
            for (const auto& stop : kStopReasons)
                if (reason == stop.keyword) why |= stop.bit;
            if (reason.ends_with("-error")) why |= kJobStatusError;
        }
        return kJobStatusPrinting | (why ? why : kJobStatusUserIntervention);
    }
    case IPP_JSTATE_CANCELED: return kJobStatusDeleted;
    case IPP_JSTATE_ABORTED: return kJobStatusError | kJobStatusDeleted;
    case IPP_JSTATE_COMPLETED: return kJobStatusPrinted | kJobStatusComplete | kJobStatusRetained;
    default: return 0;  // pending, or a state IPP does not define
    }
}

bool TPrintJobsWatcher::TCaseLess::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

TPrintJobsWatcher::TPrintJobsWatcher(std::shared_ptr<spdlog::logger> eventLog, TPrintJobsWatcherTimings timings)
    : eventLog_(eventLog ? std::move(eventLog) : spdlog::default_logger()), timings_(timings) {
    std::lock_guard lock(LiveWatchersLock());
    LiveWatchers().push_back(this);
}

TPrintJobsWatcher::~TPrintJobsWatcher() {
    {
        std::lock_guard lock(LiveWatchersLock());
        std::erase(LiveWatchers(), this);
    }
    terminated_ = true;
    for (auto& thread : notificationThreads_) thread->Terminate();
    for (auto& thread : notificationThreads_) thread->WaitFor();
    notificationThreads_.clear();
    {
        std::lock_guard lock(lock_);
        wake_ = true;
        wakeEvent_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard lock(queueLock_);
        queue_.clear();
    }
    std::vector<std::int32_t> remaining;
    for (const auto& [key, entry] : subscriptions_) remaining.push_back(key);
    for (const auto key : remaining) RemoveJobSubscription(static_cast<std::uint32_t>(key));
}

void TPrintJobsWatcher::Start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { Execute(); });
}

void TPrintJobsWatcher::SubscribeJob(std::uint32_t jobId, const std::string& printerName,
                                     TPrintJobUpdateEvent callback) {
    {
        std::lock_guard lock(lock_);
        auto [entry, added] = subscriptions_.try_emplace(static_cast<std::int32_t>(jobId));
        TSubscriptionEntry& subscription = entry->second;
        subscription.callbacks.push_back(callback);
        if (added || (subscription.printerName.empty() && !printerName.empty())) subscription.printerName = printerName;
        subscription.lastEvent = TClock::now();
    }
    WatchJob(jobId, printerName);
}

void TPrintJobsWatcher::UnsubscribeJobs(const void* subscriber) {
    if (!subscriber) return;
    std::vector<std::uint32_t> emptied;
    {
        std::lock_guard lock(lock_);
        for (auto entry = subscriptions_.rbegin(); entry != subscriptions_.rend();) {
            std::erase_if(entry->second.callbacks, [&](const auto& c) { return c.object == subscriber; });
            if (!entry->second.callbacks.empty()) {
                ++entry;
                continue;
            }
            emptied.push_back(static_cast<std::uint32_t>(entry->first));
            entry = decltype(entry)(subscriptions_.erase(std::next(entry).base()));
        }
    }
    for (const auto jobId : emptied) UnwatchJob(jobId);
    WaitForRunningCallback(subscriber, -1);
}

void TPrintJobsWatcher::WatchJob(std::uint32_t jobId, const std::string& printerName) {
    if (jobId == 0 || jobId == kUnknownJobId) {
        eventLog_->info("Print Jobs Watcher: job id {} is not valid (print cancelled or failed), nothing to watch.",
                        SignedJobId(jobId));
        PostFinalStatus(jobId, WATCH_UNAVAILABLE);
        return;
    }
    const std::string name = printerName.empty() ? DefaultPrinterName() : printerName;
    if (name.empty()) {
        eventLog_->warn("Print Jobs Watcher: job {}: printer name unknown, cannot watch it.", SignedJobId(jobId));
        PostFinalStatus(jobId, WATCH_UNAVAILABLE);
        return;
    }
    TPrintJobNotification* thread = nullptr;
    {
        std::lock_guard lock(lock_);
        if (jobPrinters_.contains(jobId)) return;
        auto route = printerRoutes_.find(name);
        if (route == printerRoutes_.end())
            route = printerRoutes_.emplace(name, TPrinterRoute{IndexOfThreadForNewRoute(), 0}).first;
        ++route->second.referenceCount;
        jobPrinters_[jobId] = name;
        thread = notificationThreads_[route->second.threadIndex].get();
    }
    thread->PostCommand(TWatchCommandKind::Watch, jobId, name);
}

std::size_t TPrintJobsWatcher::IndexOfThreadForNewRoute() {
    std::vector<std::size_t> routesPerThread(notificationThreads_.size());
    for (const auto& [name, route] : printerRoutes_) ++routesPerThread[route.threadIndex];
    for (std::size_t i = 0; i < routesPerThread.size(); ++i)
        if (routesPerThread[i] < kMaxPrintersPerThread) return i;
    auto thread = std::make_unique<TPrintJobNotification>(*this);
    thread->Start();
    notificationThreads_.push_back(std::move(thread));
    eventLog_->info("Print Jobs Watcher: started notification thread #{}", notificationThreads_.size());
    return notificationThreads_.size() - 1;
}

TPrintJobNotification* TPrintJobsWatcher::ThreadOfJob(std::uint32_t jobId) {
    const auto printer = jobPrinters_.find(jobId);
    if (printer == jobPrinters_.end()) return nullptr;
    const auto route = printerRoutes_.find(printer->second);
    if (route == printerRoutes_.end() || route->second.threadIndex >= notificationThreads_.size()) return nullptr;
    return notificationThreads_[route->second.threadIndex].get();
}

void TPrintJobsWatcher::UnwatchJob(std::uint32_t jobId) {
    TPrintJobNotification* thread = nullptr;
    {
        std::lock_guard lock(lock_);
        const auto printer = jobPrinters_.find(jobId);
        if (printer == jobPrinters_.end()) return;
        thread = ThreadOfJob(jobId);
        if (const auto route = printerRoutes_.find(printer->second);
            route != printerRoutes_.end() && --route->second.referenceCount < 1)
            printerRoutes_.erase(route);
        jobPrinters_.erase(printer);
    }
    if (thread) thread->PostCommand(TWatchCommandKind::Unwatch, jobId, {});
}

void TPrintJobsWatcher::ProbeJob(std::uint32_t jobId) {
    TPrintJobNotification* thread = nullptr;
    {
        std::lock_guard lock(lock_);
        thread = ThreadOfJob(jobId);
    }
    if (thread) thread->PostCommand(TWatchCommandKind::Probe, jobId, {});
}

void TPrintJobsWatcher::PostStatus(TPrintJobStatus status) {
    if (terminated_) return;
    {
        std::lock_guard lock(queueLock_);
        queue_.push_back(std::move(status));
    }
    std::lock_guard lock(lock_);
    wake_ = true;
    wakeEvent_.notify_all();
}

void TPrintJobsWatcher::PostFinalStatus(std::uint32_t jobId, std::uint32_t bit) {
    TPrintJobStatus status;
    status.jobId.SetValue(jobId);
    status.state.SetValue(bit);
    status.stateDescription.SetValue(JobStatusText(bit));
    status.dateCompleted.SetValue(CurrentDateTime());
    SetChangeReason(status, kPrinterChangeDeleteJob);
    PostStatus(std::move(status));
}

void TPrintJobsWatcher::ReportBytesSent(std::uint32_t jobId, std::uint64_t bytes) {
    std::lock_guard lock(lock_);
    const auto entry = subscriptions_.find(static_cast<std::int32_t>(jobId));
    if (entry != subscriptions_.end()) entry->second.bytesSent = bytes;
}

void TPrintJobsWatcher::RenewSubscription(std::uint32_t jobId) {
    std::lock_guard lock(lock_);
    const auto entry = subscriptions_.find(static_cast<std::int32_t>(jobId));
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
    while (true) {
        TPrintJobStatus status;
        {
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
    std::vector<TPrintJobUpdateEvent> callbacks;
    {
        std::lock_guard lock(lock_);
        const auto entry = subscriptions_.find(static_cast<std::int32_t>(jobId));
        if (entry == subscriptions_.end()) return;
        TSubscriptionEntry& subscription = entry->second;
        if (!last) {
            subscription.lastEvent = TClock::now();
            subscription.zombie = false;
        }
        if (status.state.HasValue()) subscription.mergedState |= status.state.GetValue();
        if (subscription.bytesSent) ApplyBytesSent(status, *subscription.bytesSent);
        if (last) status.outcome.SetValue(std::string(JobOutcome(subscription.mergedState)));
        callbacks = subscription.callbacks;
    }
    Deliver(jobId, status, last, callbacks);
    if (last) EndJobSubscription(jobId, status, std::move(callbacks));
}

void TPrintJobsWatcher::Deliver(std::uint32_t jobId, const TPrintJobStatus& status, bool last,
                                const std::vector<TPrintJobUpdateEvent>& callbacks) {
    for (const auto& callback : callbacks) {
        if (!callback.code || !BeginCallback(jobId, callback)) continue;
        // One failing page must not keep the others, or the job's end, from
        // being delivered.
        try {
            callback.code(callback.object, jobId, status, last);
        } catch (const std::exception& e) {
            eventLog_->error("Print Jobs Watcher: error while notifying subscribers: {}: {}", ClassName(e), e.what());
        } catch (...) {
            eventLog_->error("Print Jobs Watcher: error while notifying subscribers: unknown exception");
        }
        EndCallback();
    }
}

// A page that subscribed while the end was being delivered joined a
// subscription that is about to go: it hears the same end before it goes.
void TPrintJobsWatcher::EndJobSubscription(std::uint32_t jobId, const TPrintJobStatus& status,
                                           std::vector<TPrintJobUpdateEvent> delivered) {
    while (true) {
        std::vector<TPrintJobUpdateEvent> joined;
        {
            std::lock_guard lock(lock_);
            const auto entry = subscriptions_.find(static_cast<std::int32_t>(jobId));
            if (entry == subscriptions_.end()) break;
            // A page may hold several subscriptions to one job: each delivery
            // accounts for one of them.
            std::vector<TPrintJobUpdateEvent> unmatched = delivered;
            for (const auto& callback : entry->second.callbacks) {
                const auto heard = std::find(unmatched.begin(), unmatched.end(), callback);
                if (heard != unmatched.end())
                    unmatched.erase(heard);
                else
                    joined.push_back(callback);
            }
            if (joined.empty()) {
                subscriptions_.erase(entry);
                break;
            }
        }
        Deliver(jobId, status, true, joined);
        delivered.insert(delivered.end(), joined.begin(), joined.end());
    }
    UnwatchJob(jobId);
    WaitForRunningCallback(nullptr, jobId);
}

// True when the callback is still subscribed; it is then marked as running.
bool TPrintJobsWatcher::BeginCallback(std::uint32_t jobId, const TPrintJobUpdateEvent& callback) {
    std::lock_guard lock(lock_);
    const auto entry = subscriptions_.find(static_cast<std::int32_t>(jobId));
    if (entry == subscriptions_.end()) return false;
    const auto& subscribed = entry->second.callbacks;
    if (std::find(subscribed.begin(), subscribed.end(), callback) == subscribed.end()) return false;
    runningSubscriber_ = callback.object;
    runningJob_ = jobId;
    runningThread_ = std::this_thread::get_id();
    return true;
}

void TPrintJobsWatcher::EndCallback() {
    std::lock_guard lock(lock_);
    runningSubscriber_ = nullptr;
    runningJob_ = -1;
    callbackIdle_.notify_all();
}

void TPrintJobsWatcher::RemoveJobSubscription(std::uint32_t jobId) {
    {
        std::lock_guard lock(lock_);
        subscriptions_.erase(static_cast<std::int32_t>(jobId));
    }
    UnwatchJob(jobId);
    WaitForRunningCallback(nullptr, jobId);
}

void TPrintJobsWatcher::WaitForRunningCallback(const void* subscriber, std::int64_t jobId) {
    const auto started = TClock::now();
    bool warned = false;
    std::unique_lock lock(lock_);
    while (true) {
        const bool mustWait = runningJob_ >= 0 && runningThread_ != std::this_thread::get_id() &&
                              ((subscriber && subscriber == runningSubscriber_) || (jobId >= 0 && jobId == runningJob_));
        if (!mustWait) return;
        const std::int64_t job = runningJob_;
        callbackIdle_.wait_for(lock, std::chrono::milliseconds(100));
        if (!warned && TClock::now() - started > timings_.callbackWaitWarning) {
            warned = true;
            eventLog_->warn(
                "Print Jobs Watcher: still waiting for a running callback of job {} before releasing its subscriber (> 5 s).",
                SignedJobId(static_cast<std::uint32_t>(job)));
        }
    }
}

void TPrintJobsWatcher::SweepZombieSubscriptions() {
    const auto now = TClock::now();
    std::vector<std::uint32_t> probes;
    std::vector<std::uint32_t> timedOut;
    {
        std::lock_guard lock(lock_);
        for (auto& [key, entry] : subscriptions_) {
            if (now - entry.lastEvent < timings_.silentJobLimit) continue;
            if (!entry.zombie) {
                entry.zombie = true;
                entry.zombieSince = now;
                probes.push_back(static_cast<std::uint32_t>(key));
            } else if (now - entry.zombieSince >= timings_.zombieGrace) {
                timedOut.push_back(static_cast<std::uint32_t>(key));
            }
        }
    }
    for (const auto jobId : probes) ProbeJob(jobId);
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(timings_.silentJobLimit).count();
    for (const auto jobId : timedOut) {
        TPrintJobStatus status;
        status.jobId.SetValue(jobId);
        status.state.SetValue(SUBSCRIPTION_TIMEOUT);
        status.stateDescription.SetValue(JobStatusText(SUBSCRIPTION_TIMEOUT));
        status.dateCompleted.SetValue(CurrentDateTime());
        eventLog_->warn(
            "Print Jobs Watcher: closing zombie subscription for job {} (no terminal event received within {} minutes).",
            SignedJobId(jobId), minutes);
        NotifyJobSubscribers(jobId, status, true);
    }
}

bool IsPrintJobsWatcherAlive(const TPrintJobsWatcher* watcher) {
    if (!watcher) return false;
    std::lock_guard lock(LiveWatchersLock());
    const auto& live = LiveWatchers();
    return std::find(live.begin(), live.end(), watcher) != live.end();
}

std::shared_mutex& PrintJobsWatcherLock() {
    static std::shared_mutex lock;
    return lock;
}

}  // namespace kalv
