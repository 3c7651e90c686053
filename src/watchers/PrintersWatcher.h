// The process-wide watcher that tells subscribers when printers are added,
// changed or deleted, when the user's default printer changes, and when the
// printer list should be read again.
//
// Printer changes come from a server-wide CUPS event subscription
// (TCupsEventSubscription) that one thread pulls at a short interval;
// each becomes a TExtendedInfoPrinter under the spooler's change flags
// (added 0x1, deleted 0x4, anything else 0x2). The watcher owns the
// default-printer watcher and the printers manager.
#pragma once

#include "core/CallbackList.h"
#include "core/OstTypes.h"
#include "printer/CupsNotifications.h"
#include "printer/CupsQueueCache.h"
#include "watchers/DefaultPrinterWatcher.h"
#include "watchers/PrintersManager.h"

#include <spdlog/logger.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kalv {

// Change flags and event masks (the spooler's PRINTER_CHANGE bits).
inline constexpr std::uint32_t kPrinterChangeAddPrinter = 0x1;
inline constexpr std::uint32_t kPrinterChangeSetPrinter = 0x2;
inline constexpr std::uint32_t kPrinterChangeDeletePrinter = 0x4;
inline constexpr std::uint32_t kPrinterChangeFailedConnectionPrinter = 0x8;

inline constexpr std::string_view kPrintersWatcherPrefix = "Printers Watcher: ";
inline constexpr std::string_view kPrintersListRefreshed = "Printers_List_Refreshed";
inline constexpr std::string_view kFailedToRefreshPrinters = "Failed to refresh printers.";

// A printer event callback: `update` belongs to the watcher and is valid only
// during the call; `last` is always false.
using TPrinterEventCallback = std::function<void(std::uint32_t evtType, const TExtendedInfoPrinter& update, bool last)>;

struct TPrintersWatcherTimings {
    // Get-Notifications: the scheduler answers at once, so a change is seen
    // within this (plus reading the printer).
    std::chrono::milliseconds pollInterval{40};
    std::chrono::milliseconds restartDelay{1000};  // after a failed pull or subscription
    std::chrono::seconds subscriptionLease{3600};  // renewed when half of it is left
    // How long past pollInterval after a pull began the queue cache trusts
    // its list on the watcher's word: a late pull leaves the cache to its own
    // check instead of trusting a list that may have changed unheard.
    std::chrono::milliseconds listTrustMargin{20};
    // While nobody listens for printer events and no printer list was asked
    // for within idleAfter, the pull rests to this; the queue cache then
    // checks with the scheduler itself, and the next listener or list wakes
    // the pull again.
    std::chrono::milliseconds idlePollInterval{500};
    std::chrono::seconds idleAfter{30};
};

class TPrintersWatcher {
public:
    // Null log: spdlog's default logger. Nothing runs before Start. A queue
    // cache given (`queueCache`, outliving the watcher) hears the changes to
    // its list (as a TQueueEventFollower) before any subscriber, and how long
    // the watcher vouches that it heard every change; its list's default is
    // the default an event reports.
    explicit TPrintersWatcher(std::shared_ptr<spdlog::logger> eventLog, TPrintersWatcherTimings timings = {},
                              TCupsQueueCache* queueCache = nullptr);
    // Stops the threads and cancels the CUPS subscription.
    ~TPrintersWatcher();
    TPrintersWatcher(const TPrintersWatcher&) = delete;
    TPrintersWatcher& operator=(const TPrintersWatcher&) = delete;

    void Start();
    // Idempotent; the destructor calls it.
    void Stop();
    // True on a thread that calls the subscribers (see MakeSharedThreadOwner).
    bool RunsOnOwnThread() const {
        return std::this_thread::get_id() == thread_.get_id() || defaultPrinterWatcher_.RunsOnOwnThread();
    }

    // Any thread. The callback hears every event whose flags share a bit with
    // `mask` until the returned subscription is dropped; dropping it waits
    // while the callback runs on another thread.
    [[nodiscard]] TCallbackSubscription SubscribePrinterEvents(std::uint32_t mask, TPrinterEventCallback callback);
    // Announces a refreshed list on the calling thread.
    void RefreshPrinters();
    // Calls every callback whose mask shares a bit with `flags`, outside the
    // lock; a callback that throws is logged and the others still get the event.
    void NotifyPrinterEvent(std::uint32_t flags, const TExtendedInfoPrinter& update, bool last);

    // The default-printer watcher's callback (the GUI thread).
    void DefaultPrinterChanged(const std::string& name);
    // The printers manager's listener.
    void PrintersListRefreshed();

    TDefaultPrinterWatcher& DefaultPrinterWatcher() { return defaultPrinterWatcher_; }

private:
    void Execute();
    // Pulls and delivers until stopped; raises on a CUPS failure.
    void ChangeLoop();
    void HandleNotification(std::uint32_t flags, const TExtendedInfoPrinter& info);
    bool IsRedirectedCached(const std::string& name);
    void ForgetRedirect(const std::string& name);
    static std::string RedirectKey(std::string name) {
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return name;
    }
    // Waits up to `delay` for Stop; false when stopping.
    bool WaitUnlessStopping(std::chrono::milliseconds delay);
    // Waits pollInterval, or idlePollInterval while resting (which a list
    // asked for ends); false when stopping.
    bool WaitForNextPull();
    // The queue cache's listener: a list asked for ends the rest at once.
    void WakeIfResting();
    // Nobody depends on the pull: it waits idlePollInterval, not pollInterval.
    bool Resting() const;
    void Subscribe();
    // One pull: its events told to the queue cache, the cache told whether
    // the watcher heard them all, then the events delivered to subscribers.
    // Raises on a CUPS failure; true when events were lost.
    bool PullAndDeliver();
    // What the event changes in the queue cache's list. A state change reads
    // its queue unless `queuesRead` (the batch's) already holds it.
    void TellQueueCache(const TCupsEvent& event, std::set<std::string>& queuesRead);
    void DeliverEvent(const TCupsEvent& event);
    // The queue cache no longer trusts a list on the watcher's word.
    void StopVouching();
    // The user's default printer, for the printer an event names.
    std::string DefaultName() const;

    std::shared_ptr<spdlog::logger> log_;
    TPrintersWatcherTimings timings_;

    // Keyed by event mask.
    TCallbackList<std::uint32_t, std::uint32_t, const TExtendedInfoPrinter&, bool> callbacks_;

    std::unique_ptr<TPrintersManager> printersManager_;
    TDefaultPrinterWatcher defaultPrinterWatcher_;

    std::mutex stopLock_;
    std::condition_variable stopSignal_;
    bool stopping_ = false;
    bool wake_ = false;     // a listener came: the resting pull goes at once
    bool resting_ = false;  // WaitForNextPull waits idlePollInterval
    std::thread thread_;

    TCupsQueueCache* const queueCache_;

    // Watcher thread only.
    TCupsEventSubscription events_;
    TQueueEventFollower::TToken followToken_ = 0;
    bool subscribedBefore_ = false;
    std::map<std::string, bool> redirectCache_;
};

}  // namespace kalv
