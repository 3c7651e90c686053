// The process-wide watcher that tells subscribers when printers are added,
// changed or deleted, when the user's default printer changes, and when the
// printer list should be read again.
//
// Printer changes come from a server-wide CUPS printer subscription whose
// events (notify-pull-method ippget) one thread pulls at a short interval;
// each becomes a TExtendedInfoPrinter under the spooler's change flags
// (added 0x1, deleted 0x4, anything else 0x2). The watcher owns the
// default-printer watcher and the printers manager.
#pragma once

#include "core/OstTypes.h"
#include "watchers/DefaultPrinterWatcher.h"
#include "watchers/PrintersManager.h"

#include <spdlog/logger.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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
// during the call; `last` is always false. The object is the subscriber that
// UnsubscribePrinterEvents names.
struct TPrintUpdateEvent {
    using TCode = void (*)(void* object, std::uint32_t evtType, const TExtendedInfoPrinter& update, bool last);
    TCode code = nullptr;
    void* object = nullptr;

    bool operator==(const TPrintUpdateEvent&) const = default;
};

// The callback that calls `(object->*Method)(evtType, update, last)`.
template <auto Method, typename T>
TPrintUpdateEvent MakePrintUpdateEvent(T* object) {
    return {[](void* self, std::uint32_t evtType, const TExtendedInfoPrinter& update, bool last) {
                (static_cast<T*>(self)->*Method)(evtType, update, last);
            },
            object};
}

struct TPrintersWatcherTimings {
    std::chrono::milliseconds pollInterval{250};   // Get-Notifications
    std::chrono::milliseconds restartDelay{1000};  // after a failed pull or subscription
    std::chrono::seconds subscriptionLease{3600};  // renewed when half of it is left
};

class TPrintersWatcher {
public:
    // Null log: spdlog's default logger. Nothing runs before Start.
    explicit TPrintersWatcher(std::shared_ptr<spdlog::logger> eventLog, TPrintersWatcherTimings timings = {});
    // Stops the threads and cancels the CUPS subscription.
    ~TPrintersWatcher();
    TPrintersWatcher(const TPrintersWatcher&) = delete;
    TPrintersWatcher& operator=(const TPrintersWatcher&) = delete;

    void Start();
    // Idempotent; the destructor calls it.
    void Stop();

    // Any thread. The same callback may be added more than once.
    bool SubscribePrinterEvents(std::uint32_t mask, TPrintUpdateEvent callback);
    // Any thread. Removes the subscriber's callbacks of that mask and returns
    // once none of them runs on another thread.
    void UnsubscribePrinterEvents(std::uint32_t mask, const void* subscriber);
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
    struct TRunningCallback {
        const void* object;
        std::thread::id thread;
    };

    void Execute();
    // Pulls and delivers until stopped; raises on a CUPS failure.
    void ChangeLoop();
    void HandleNotification(std::uint32_t flags, const TExtendedInfoPrinter& info);
    bool IsRedirectedCached(const std::string& name);
    // Waits up to `delay` for Stop; false when stopping.
    bool WaitUnlessStopping(std::chrono::milliseconds delay);
    // Before a new subscription: the one a failure left behind is cancelled,
    // so retries never pile subscriptions up on the scheduler, which caps
    // them. Raises while the scheduler cannot be reached (it is tried again).
    void CancelAbandonedSubscription();
    void CancelSubscription();

    std::shared_ptr<spdlog::logger> log_;
    TPrintersWatcherTimings timings_;

    std::mutex lock_;  // guards the subscriptions and the running callbacks
    std::condition_variable callbackEnded_;
    std::map<std::uint32_t, std::vector<TPrintUpdateEvent>> subscriptions_;
    std::vector<TRunningCallback> running_;

    std::unique_ptr<TPrintersManager> printersManager_;
    TDefaultPrinterWatcher defaultPrinterWatcher_;

    std::mutex stopLock_;
    std::condition_variable stopSignal_;
    bool stopping_ = false;
    std::thread thread_;

    // Watcher thread only.
    int subscriptionId_ = 0;
    int abandonedSubscriptionId_ = 0;  // replaced after a failure, not yet cancelled
    int nextSequence_ = 1;
    std::chrono::steady_clock::time_point subscribedAt_;
    std::map<std::string, bool> redirectCache_;
};

}  // namespace kalv
