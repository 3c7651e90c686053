#include "watchers/PrintersWatcher.h"

#include "printer/CupsIpp.h"
#include "printer/CupsQueueCache.h"
#include "printer/SpoolerSession.h"
#include "watchers/PrinterNativeInfo.h"

#include <boost/core/demangle.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>

namespace kalv {

namespace {

constexpr std::size_t kRedirectCacheLimit = 2000;
const std::vector<std::string> kSubscribedEvents = {
    "printer-added",   "printer-deleted",   "printer-modified", "printer-config-changed", "printer-state-changed",
    "printer-stopped", "printer-restarted", "printer-shutdown"};

std::string ClassName(const std::exception& e) { return boost::core::demangle(typeid(e).name()); }

// What an event tells the queue cache: the others are state changes,
// checked against what it holds.
enum class TListChange { None, Queue, QueueDeleted, Unknown };

TListChange ListChangeOfEvent(std::string_view event) {
    if (event == "printer-added" || event == "printer-modified" || event == "printer-config-changed")
        return TListChange::Queue;
    if (event == "printer-deleted") return TListChange::QueueDeleted;
    if (event == "printer-restarted" || event == "printer-shutdown") return TListChange::Unknown;
    return TListChange::None;
}

std::uint32_t ChangeFlagsOfEvent(std::string_view event) {
    if (event == "printer-added") return kPrinterChangeAddPrinter;
    if (event == "printer-deleted") return kPrinterChangeDeletePrinter;
    return kPrinterChangeSetPrinter;
}

// What the queue cache holds a queue under, as read after an event.
struct TQueueConfig {
    int printerType = 0;
    int configChangedAt = 0;
};

// One light request; none when the printer cannot be read (it may be gone again).
std::optional<TQueueConfig> ReadQueueConfig(const std::string& printerName) {
    try {
        cups::TIpp request = cups::NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     cups::PrinterUri(printerName).c_str());
        const char* wanted[] = {"printer-type", "printer-config-change-time"};
        ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                      static_cast<int>(std::size(wanted)), nullptr, wanted);
        cups::TIpp response = cups::DoRequest(std::move(request));
        return TQueueConfig{cups::GetInteger(response.get(), "printer-type"),
                            cups::GetInteger(response.get(), "printer-config-change-time")};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The printer's current attributes as an event carries them; empty when the
// printer cannot be read (it may be gone again).
void AddCurrentAttributes(TExtendedInfoPrinter& info, const std::string& printerName,
                          const std::function<std::string()>& defaultName) {
    try {
        cups::TIpp request = cups::NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     cups::PrinterUri(printerName).c_str());
        const char* wanted[] = {"printer-name", "printer-type", "device-uri", "printer-make-and-model",
                                "printer-is-shared", "queued-job-count", "printer-resolution-default",
                                "printer-state", "printer-state-reasons", "printer-is-temporary"};
        ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                      static_cast<int>(std::size(wanted)), nullptr, wanted);
        cups::TIpp response = cups::DoRequest(std::move(request));
        const TPrinterNativeRecord record = RecordFromAttributes(response.get(), defaultName());
        info.portName.SetValue(record.portName);
        info.driverName.SetValue(record.driverName);
        std::int32_t x = 0, y = 0;
        if (GetNativeResolution(record, x, y)) {
            info.horizontalResolution.SetValue(static_cast<std::uint32_t>(x));
            info.verticalResolution.SetValue(static_cast<std::uint32_t>(y));
        }
        info.attributes.SetValue(record.attributes);
        info.jobCountSinceLastReset.SetValue(record.jobCount);
    } catch (const std::exception&) {
    }
}

using TPrinterCallbacks = TCallbackList<std::uint32_t, std::uint32_t, const TExtendedInfoPrinter&, bool>;

TPrinterCallbacks::THooks CallbackHooks(const std::shared_ptr<spdlog::logger>& log) {
    TPrinterCallbacks::THooks hooks;
    hooks.errorLog = [log](const std::exception& e) {
        log->error("{}a subscriber failed to take an event: {}: {}", kPrintersWatcherPrefix, ClassName(e), e.what());
    };
    return hooks;
}

}  // namespace

TPrintersWatcher::TPrintersWatcher(std::shared_ptr<spdlog::logger> eventLog, TPrintersWatcherTimings timings,
                                   TCupsQueueCache* queueCache)
    : log_(eventLog ? std::move(eventLog) : spdlog::default_logger()),
      timings_(timings),
      callbacks_(CallbackHooks(log_)),
      printersManager_(std::make_unique<TPrintersManager>()),
      defaultPrinterWatcher_(log_),
      queueCache_(queueCache),
      events_({}, kSubscribedEvents, timings.subscriptionLease) {
    defaultPrinterWatcher_.SetCallback([this](const std::string& name) { DefaultPrinterChanged(name); });
    printersManager_->SetListener([this] { PrintersListRefreshed(); });
}

TPrintersWatcher::~TPrintersWatcher() {
    callbacks_.Close();
    Stop();
}

void TPrintersWatcher::Start() {
    if (thread_.joinable()) return;
    {
        std::lock_guard guard(stopLock_);
        stopping_ = false;
    }
    if (queueCache_) queueCache_->SetAskedListener(this, [this] { WakeIfResting(); });
    thread_ = std::thread([this] { Execute(); });
}

void TPrintersWatcher::Stop() {
    if (queueCache_) queueCache_->RemoveAskedListener(this);
    {
        std::lock_guard guard(stopLock_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    if (thread_.joinable()) thread_.join();
    defaultPrinterWatcher_.Stop();
}

bool TPrintersWatcher::WaitUnlessStopping(std::chrono::milliseconds delay) {
    std::unique_lock guard(stopLock_);
    stopSignal_.wait_for(guard, delay, [this] { return stopping_ || wake_; });
    wake_ = false;
    return !stopping_;
}

bool TPrintersWatcher::WaitForNextPull() {
    std::unique_lock guard(stopLock_);
    // Decided under the lock: a list asked for from here on finds the rest and ends it.
    resting_ = Resting();
    stopSignal_.wait_for(guard, resting_ ? timings_.idlePollInterval : timings_.pollInterval,
                         [this] { return stopping_ || wake_; });
    resting_ = false;
    wake_ = false;
    return !stopping_;
}

void TPrintersWatcher::WakeIfResting() {
    {
        std::lock_guard guard(stopLock_);
        if (!resting_) return;  // the pull is due soon anyway
        wake_ = true;
    }
    stopSignal_.notify_all();
}

TCallbackSubscription TPrintersWatcher::SubscribePrinterEvents(std::uint32_t mask, TPrinterEventCallback callback) {
    TCallbackSubscription subscription = callbacks_.Add(mask, std::move(callback));
    // Events that came while nobody listened did not have the default read
    // again (DeliverEvent): it is read now, and a move is announced.
    defaultPrinterWatcher_.CheckNow();
    {
        std::lock_guard guard(stopLock_);
        wake_ = true;
    }
    stopSignal_.notify_all();
    return subscription;
}

void TPrintersWatcher::RefreshPrinters() {
    if (!printersManager_) throw std::runtime_error(std::string(kFailedToRefreshPrinters));
    printersManager_->NotifyListener();
}

void TPrintersWatcher::NotifyPrinterEvent(std::uint32_t flags, const TExtendedInfoPrinter& update, bool last) {
    callbacks_.Deliver([flags](std::uint32_t mask) { return (mask & flags) != 0; }, flags, update, last);
}

void TPrintersWatcher::DefaultPrinterChanged(const std::string& name) {
    printersManager_->NotifyListener();
    TExtendedInfoPrinter info;
    info.isDefault.SetValue(true);
    info.name.SetValue(name);
    NotifyPrinterEvent(kPrinterChangeSetPrinter, info, false);
}

void TPrintersWatcher::PrintersListRefreshed() {
    TExtendedInfoPrinter info;
    info.parameters.SetValue(std::string(kPrintersListRefreshed));
    NotifyPrinterEvent(kPrinterChangeSetPrinter, info, false);
}

void TPrintersWatcher::Execute() {
    try {
        defaultPrinterWatcher_.Start();
    } catch (const std::exception& e) {
        log_->error("{}default printer watcher could not start: {}: {}", kPrintersWatcherPrefix, ClassName(e),
                    e.what());
    }
    std::string lastFailure;
    for (;;) {
        try {
            ChangeLoop();
            break;
        } catch (const std::exception& e) {
            // A scheduler that is away is reported once, not at every retry.
            std::string failure = ClassName(e) + ": " + e.what();
            if (failure != lastFailure)
                log_->error("{}monitoring loop failed, restarting it: {}", kPrintersWatcherPrefix, failure);
            lastFailure = std::move(failure);
            cups::ResetThreadConnection();
        }
        StopVouching();
        if (!WaitUnlessStopping(timings_.restartDelay)) break;
    }
    StopVouching();
    events_.Cancel();
    cups::ResetThreadConnection();
}

// A new subscription: after a failure the one it replaces is cancelled first
// (TCupsEventSubscription::Subscribe), so retries never pile subscriptions up.
void TPrintersWatcher::Subscribe() {
    events_.Subscribe();
    if (queueCache_) {
        followToken_ = queueCache_->FollowBegan();
        try {
            queueCache_->Recheck();
        } catch (const std::exception& e) {
            // Left to the cache's own check on each job, as before.
            log_->info("{}the printer list held could not be checked: {}", kPrintersWatcherPrefix, e.what());
        }
    }
    // Changes made while no subscription existed are unknown: pages read the list again.
    if (std::exchange(subscribedBefore_, true)) printersManager_->NotifyListener();
}

void TPrintersWatcher::ChangeLoop() {
    // A failed loop starts again with a new subscription.
    bool subscribe = true;
    while (subscribe ? WaitUnlessStopping(std::chrono::milliseconds(0)) : WaitForNextPull()) {
        if (subscribe) {
            Subscribe();
            subscribe = false;
            continue;
        }
        // The scheduler restarted, or events were lost: a new subscription.
        subscribe = PullAndDeliver();
    }
}

bool TPrintersWatcher::Resting() const {
    const bool listened = callbacks_.Size() > 0;
    const bool listsAsked =
        queueCache_ && std::chrono::steady_clock::now() - queueCache_->LastAsked() < timings_.idleAfter;
    return !listened && !listsAsked;
}

bool TPrintersWatcher::PullAndDeliver() {
    const auto pullStarted = std::chrono::steady_clock::now();
    TCupsEventBatch batch = events_.Pull();
    // The cache first, for the whole batch: a subscriber that lists again on
    // an event finds the change, and reading a printer for its subscribers
    // does not hold the cache's patch back. A queue is read once per batch:
    // every job moves its queue's state several times.
    std::set<std::string> queuesRead;
    for (const TCupsEvent& event : batch.events) TellQueueCache(event, queuesRead);
    if (batch.lost) StopVouching();
    else if (queueCache_ && followToken_ != 0)
        queueCache_->FollowConfirmed(followToken_, pullStarted + timings_.pollInterval + timings_.listTrustMargin);
    for (const TCupsEvent& event : batch.events) DeliverEvent(event);
    return batch.lost;
}

std::string TPrintersWatcher::DefaultName() const {
    // The list's default is the same answer; asking CUPS for it alone can
    // cost as much as listing every queue (with no default at all, it does),
    // and relisting here would hold the next pull back. A moved default
    // empties the cache, so a list held names the default it had when taken.
    if (queueCache_)
        if (const auto held = queueCache_->Held()) return DefaultQueueName(*held);
    return DefaultPrinterName();
}

void TPrintersWatcher::StopVouching() {
    if (queueCache_ && followToken_ != 0) queueCache_->FollowLost(followToken_);
    followToken_ = 0;
}

void TPrintersWatcher::TellQueueCache(const TCupsEvent& event, std::set<std::string>& queuesRead) {
    if (!queueCache_) return;
    const TListChange listChange = ListChangeOfEvent(event.name);
    if (listChange == TListChange::Unknown || (listChange != TListChange::None && event.printerName.empty()))
        queueCache_->QueuesChanged();
    else if (listChange == TListChange::Queue) queueCache_->QueueReconfigured(event.printerName);
    else if (listChange == TListChange::QueueDeleted) queueCache_->QueueDeleted(event.printerName);
    else if (event.printerName.empty() || !queuesRead.insert(event.printerName).second) return;
    // A state change may still move the default (the printer-type's default
    // bit) or come from a queue the cache has not listed.
    else if (const auto config = ReadQueueConfig(event.printerName))
        queueCache_->QueueStateChanged(event.printerName, config->printerType, config->configChangedAt);
    else queueCache_->QueueReconfigured(event.printerName);
}

void TPrintersWatcher::DeliverEvent(const TCupsEvent& event) {
    if (event.printerName.empty()) return;
    const std::uint32_t flags = ChangeFlagsOfEvent(event.name);
    // Nobody to tell: the printer is not read for the event, and the default
    // is checked when a listener comes (SubscribePrinterEvents).
    if (callbacks_.Size() == 0) {
        if (flags & kPrinterChangeDeletePrinter) ForgetRedirect(event.printerName);
        return;
    }
    TExtendedInfoPrinter info;
    info.name.SetValue(event.printerName);
    if (flags != kPrinterChangeDeletePrinter) AddCurrentAttributes(info, event.printerName, [this] {
        return DefaultName();
    });
    const std::uint32_t status = PrinterStatusFromCups(event.printerState, event.printerReasons);
    info.statusInfo.SetValue(status);
    info.status.SetValue(PrinterStatusText(status));
    // The scheduler's default may have moved with this change (a new
    // default comes as a state change of the old and the new one).
    defaultPrinterWatcher_.CheckNow();
    HandleNotification(flags, info);
}

void TPrintersWatcher::HandleNotification(std::uint32_t flags, const TExtendedInfoPrinter& info) {
    const std::string name = info.name.HasValue() ? info.name.GetValue() : std::string();
    try {
        const bool addOrDelete = (flags & (kPrinterChangeAddPrinter | kPrinterChangeDeletePrinter)) != 0;
        const std::uint32_t attributes = info.attributes.HasValue() ? info.attributes.GetValue() : 0;
        bool redirected = false;
        if (info.portName.HasValue() || (attributes & 0x8000))
            redirected = IsRedirectedPrinterPort(info.portName.HasValue() ? info.portName.GetValue() : "", attributes);
        else redirected = IsRedirectedCached(name);
        if (flags & kPrinterChangeDeletePrinter) ForgetRedirect(name);
        if (addOrDelete || !redirected) printersManager_->NotifyListener();
        if (addOrDelete && redirected) {
            log_->info("{}ignoring ADD/DELETE event for redirected printer: `{}`", kPrintersWatcherPrefix, name);
            return;
        }
        NotifyPrinterEvent(flags, info, false);
    } catch (const std::exception& e) {
        char reason[16];
        std::snprintf(reason, sizeof(reason), "%x", flags);
        log_->error("{}error processing a printer notification (printer `{}`, reason ${}): {}: {}",
                    kPrintersWatcherPrefix, name, reason, ClassName(e), e.what());
    }
}

void TPrintersWatcher::ForgetRedirect(const std::string& name) { redirectCache_.erase(RedirectKey(name)); }

bool TPrintersWatcher::IsRedirectedCached(const std::string& name) {
    if (name.empty()) return false;
    const std::string key = RedirectKey(name);
    if (auto it = redirectCache_.find(key); it != redirectCache_.end()) return it->second;
    bool redirected = false;
    try {
        redirected = IsPrinterRedirected(name);
    } catch (const std::exception& e) {
        log_->info("{}could not check whether `{}` is redirected ({}); treating it as non-redirected.",
                   kPrintersWatcherPrefix, name, e.what());
        return false;
    }
    if (redirectCache_.size() > kRedirectCacheLimit) redirectCache_.clear();
    redirectCache_[key] = redirected;
    return redirected;
}

}  // namespace kalv
