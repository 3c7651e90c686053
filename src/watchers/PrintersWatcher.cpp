#include "watchers/PrintersWatcher.h"

#include "core/SessionUtils.h"
#include "printer/CupsIpp.h"
#include "watchers/PrinterNativeInfo.h"

#include <boost/core/demangle.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace kalv {

namespace {

constexpr std::size_t kRedirectCacheLimit = 2000;
constexpr const char* kServerUri = "ipp://localhost/";

constexpr const char* kSubscribedEvents[] = {"printer-added",   "printer-deleted",   "printer-modified",
                                             "printer-config-changed", "printer-state-changed",
                                             "printer-stopped", "printer-restarted", "printer-shutdown"};

std::string ClassName(const std::exception& e) { return boost::core::demangle(typeid(e).name()); }

std::uint32_t ChangeFlagsOfEvent(std::string_view event) {
    if (event == "printer-added") return kPrinterChangeAddPrinter;
    if (event == "printer-deleted") return kPrinterChangeDeletePrinter;
    return kPrinterChangeSetPrinter;
}

// One printer event as Get-Notifications reports it.
struct TPrinterEvent {
    std::string event;
    std::string printerName;
    int printerState = 0;
    std::vector<std::string> reasons;
    int sequence = 0;
};

std::vector<TPrinterEvent> ParseEvents(ipp_t* response) {
    std::vector<TPrinterEvent> events;
    bool open = false;
    for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
        const char* name = ippGetName(attr);
        if (!name || ippGetGroupTag(attr) != IPP_TAG_EVENT_NOTIFICATION) {
            open = false;
            continue;
        }
        if (!open) {
            events.emplace_back();
            open = true;
        }
        TPrinterEvent& event = events.back();
        const std::string_view n = name;
        if (n == "notify-subscribed-event") event.event = ippGetString(attr, 0, nullptr);
        else if (n == "notify-sequence-number") event.sequence = ippGetInteger(attr, 0);
        else if (n == "printer-name") event.printerName = ippGetString(attr, 0, nullptr);
        else if (n == "printer-state") event.printerState = ippGetInteger(attr, 0);
        else if (n == "printer-state-reasons")
            for (int i = 0; i < ippGetCount(attr); ++i)
                if (const char* reason = ippGetString(attr, i, nullptr)) event.reasons.emplace_back(reason);
    }
    return events;
}

// The printer's current attributes as an event carries them; empty when the
// printer cannot be read (it may be gone again).
void AddCurrentAttributes(TExtendedInfoPrinter& info, const std::string& printerName) {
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
        const TPrinterNativeRecord record = RecordFromAttributes(response.get(), DefaultPrinterName());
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

void SendCancelSubscription(int subscriptionId) {
    cups::TIpp request = cups::NewRequest(IPP_OP_CANCEL_SUBSCRIPTION);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kServerUri);
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", subscriptionId);
    cups::DoRequest(std::move(request));
}

}  // namespace

TPrintersWatcher::TPrintersWatcher(std::shared_ptr<spdlog::logger> eventLog, TPrintersWatcherTimings timings)
    : log_(eventLog ? std::move(eventLog) : spdlog::default_logger()),
      timings_(timings),
      printersManager_(std::make_unique<TPrintersManager>()),
      defaultPrinterWatcher_(log_) {
    defaultPrinterWatcher_.SetCallback([this](const std::string& name) { DefaultPrinterChanged(name); });
    printersManager_->SetListener([this] { PrintersListRefreshed(); });
}

TPrintersWatcher::~TPrintersWatcher() { Stop(); }

void TPrintersWatcher::Start() {
    if (thread_.joinable()) return;
    {
        std::lock_guard guard(stopLock_);
        stopping_ = false;
    }
    thread_ = std::thread([this] { Execute(); });
}

void TPrintersWatcher::Stop() {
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
    return !stopSignal_.wait_for(guard, delay, [this] { return stopping_; });
}

bool TPrintersWatcher::SubscribePrinterEvents(std::uint32_t mask, TPrintUpdateEvent callback) {
    std::lock_guard guard(lock_);
    subscriptions_[mask].push_back(callback);
    return true;
}

void TPrintersWatcher::UnsubscribePrinterEvents(std::uint32_t mask, const void* subscriber) {
    std::unique_lock guard(lock_);
    if (auto it = subscriptions_.find(mask); it != subscriptions_.end()) {
        std::erase_if(it->second, [subscriber](const TPrintUpdateEvent& e) { return e.object == subscriber; });
        if (it->second.empty()) subscriptions_.erase(it);
    }
    // A callback already running elsewhere finishes before the subscriber may go.
    const auto self = std::this_thread::get_id();
    callbackEnded_.wait(guard, [&] {
        return std::none_of(running_.begin(), running_.end(), [&](const TRunningCallback& r) {
            return r.object == subscriber && r.thread != self;
        });
    });
}

void TPrintersWatcher::RefreshPrinters() {
    if (!printersManager_) throw std::runtime_error(std::string(kFailedToRefreshPrinters));
    printersManager_->NotifyListener();
}

void TPrintersWatcher::NotifyPrinterEvent(std::uint32_t flags, const TExtendedInfoPrinter& update, bool last) {
    std::vector<std::pair<std::uint32_t, TPrintUpdateEvent>> targets;
    {
        std::lock_guard guard(lock_);
        for (const auto& [mask, callbacks] : subscriptions_) {
            if ((mask & flags) == 0) continue;
            for (const TPrintUpdateEvent& callback : callbacks)
                if (callback.code) targets.emplace_back(mask, callback);
        }
    }
    for (const auto& target : targets) {
        // Named copies, not a structured binding: the lambda below captures them.
        const auto mask = target.first;
        const auto& callback = target.second;
        {
            // Skip a subscriber that left after the copy was taken.
            std::lock_guard guard(lock_);
            auto it = subscriptions_.find(mask);
            if (it == subscriptions_.end() ||
                std::find(it->second.begin(), it->second.end(), callback) == it->second.end())
                continue;
            running_.push_back({callback.object, std::this_thread::get_id()});
        }
        try {
            callback.code(callback.object, flags, update, last);
        } catch (const std::exception& e) {
            log_->error("{}a subscriber failed to take an event: {}: {}", kPrintersWatcherPrefix, ClassName(e),
                        e.what());
        } catch (...) {
            log_->error("{}a subscriber failed to take an event", kPrintersWatcherPrefix);
        }
        {
            std::lock_guard guard(lock_);
            const auto self = std::this_thread::get_id();
            auto it = std::find_if(running_.begin(), running_.end(), [&](const TRunningCallback& r) {
                return r.object == callback.object && r.thread == self;
            });
            if (it != running_.end()) running_.erase(it);
        }
        callbackEnded_.notify_all();
    }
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
            // A new subscription replaces this one once the old is cancelled.
            if (subscriptionId_ != 0) abandonedSubscriptionId_ = subscriptionId_;
            subscriptionId_ = 0;
            cups::ResetThreadConnection();
        }
        if (!WaitUnlessStopping(timings_.restartDelay)) break;
    }
    CancelSubscription();
    cups::ResetThreadConnection();
}

void TPrintersWatcher::ChangeLoop() {
    while (WaitUnlessStopping(subscriptionId_ == 0 ? std::chrono::milliseconds(0) : timings_.pollInterval)) {
        if (subscriptionId_ == 0) {
            CancelAbandonedSubscription();
            cups::TIpp request = cups::NewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
            ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kServerUri);
            ippAddString(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
            ippAddStrings(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events",
                          static_cast<int>(std::size(kSubscribedEvents)), nullptr, kSubscribedEvents);
            ippAddInteger(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                          static_cast<int>(timings_.subscriptionLease.count()));
            cups::TIpp response = cups::DoRequest(std::move(request));
            const int id = cups::GetInteger(response.get(), "notify-subscription-id");
            if (id <= 0) throw cups::ECups(IPP_STATUS_ERROR_INTERNAL, "the scheduler gave no subscription id");
            const bool again = nextSequence_ > 1;
            subscriptionId_ = id;
            nextSequence_ = 1;
            subscribedAt_ = std::chrono::steady_clock::now();
            // Changes made while no subscription existed are unknown: pages read the list again.
            if (again) printersManager_->NotifyListener();
            continue;
        }
        if (std::chrono::steady_clock::now() - subscribedAt_ > timings_.subscriptionLease / 2) {
            cups::TIpp request = cups::NewRequest(IPP_OP_RENEW_SUBSCRIPTION);
            ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kServerUri);
            ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", subscriptionId_);
            ippAddInteger(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                          static_cast<int>(timings_.subscriptionLease.count()));
            cups::DoRequest(std::move(request));
            subscribedAt_ = std::chrono::steady_clock::now();
        }
        cups::TIpp request = cups::NewRequest(IPP_OP_GET_NOTIFICATIONS);
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kServerUri);
        ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", subscriptionId_);
        ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", nextSequence_);
        cups::TIpp response;
        try {
            response = cups::DoRequest(std::move(request));
        } catch (const cups::ECups& e) {
            // The scheduler restarted and forgot the subscription: make a new one.
            if (e.Status() != IPP_STATUS_ERROR_NOT_FOUND) throw;
            subscriptionId_ = 0;
            nextSequence_ = std::max(nextSequence_, 2);
            continue;
        }
        for (const TPrinterEvent& event : ParseEvents(response.get())) {
            if (event.sequence < nextSequence_) continue;
            nextSequence_ = event.sequence + 1;
            if (event.printerName.empty()) continue;
            const std::uint32_t flags = ChangeFlagsOfEvent(event.event);
            TExtendedInfoPrinter info;
            info.name.SetValue(event.printerName);
            if (flags != kPrinterChangeDeletePrinter) AddCurrentAttributes(info, event.printerName);
            const std::uint32_t status = PrinterStatusFromCups(event.printerState, event.reasons);
            info.statusInfo.SetValue(status);
            info.status.SetValue(PrinterStatusText(status));
            // The scheduler's default may have moved with this change (a new
            // default comes as a state change of the old and the new one).
            defaultPrinterWatcher_.CheckNow();
            HandleNotification(flags, info);
        }
    }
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
        if (flags & kPrinterChangeDeletePrinter) {
            std::string key = name;
            for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            redirectCache_.erase(key);
        }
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

bool TPrintersWatcher::IsRedirectedCached(const std::string& name) {
    if (name.empty()) return false;
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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

void TPrintersWatcher::CancelAbandonedSubscription() {
    if (abandonedSubscriptionId_ == 0) return;
    try {
        SendCancelSubscription(abandonedSubscriptionId_);
    } catch (const cups::ECups& e) {
        if (e.Status() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) throw;
        // Not found: already gone. Any other refusal: its lease ends it.
    }
    abandonedSubscriptionId_ = 0;
}

void TPrintersWatcher::CancelSubscription() {
    for (int* id : {&abandonedSubscriptionId_, &subscriptionId_}) {
        if (*id == 0) continue;
        try {
            SendCancelSubscription(*id);
        } catch (const std::exception&) {
            // The scheduler drops it when its lease ends.
        }
        *id = 0;
    }
}

}  // namespace kalv
