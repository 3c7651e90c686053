// The request handler for everything a page asks about installed printers:
// "printers_list", "printers_complete_list", "refresh_printers" and the
// subscriptions "on_printer_creation", "on_printer_modification" and
// "on_printer_deletion", which stay open until the page sends {"close": true}.
#pragma once

#include "core/CallbackList.h"
#include "core/OstTypes.h"
#include "server/Subscriber.h"

#include <boost/json/array.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kalv {

class TPrintersWatcher;

inline constexpr std::string_view kWatcherNotRunning = "The watcher is not running";
inline constexpr std::string_view kCouldNotGetPrintersInfo = "Could not get the printers info. Error: ";
inline constexpr std::string_view kInfoPrintersDebugPrefix = "[InfoPrinters] ";

// Event masks of the three subscriptions.
inline constexpr std::uint32_t kOnPrinterCreationMask = 0x00000001;
inline constexpr std::uint32_t kOnPrinterModificationMask = 0xFFFFFFFA;
inline constexpr std::uint32_t kOnPrinterDeletionMask = 0x00000004;

// The properties of the detailed list when the page names none, in this order.
const std::vector<std::string>& DefaultExtendedAttributes();

// The mask of a subscription code; 0 for other codes.
std::uint32_t EventMaskOf(server::TOperationCode code);

// The list answers, also used without a handler (benchmarks, other callers).
boost::json::array GetPrinterNames(bool localsOnly);
boost::json::array GetPrintersInfo(const std::string& printerName, int iconSize, bool spoolerOnly);
boost::json::array GetPrintersExtendedInfo(const std::string& printerName, int iconSize,
                                           const std::string& attributesText);

class TInfoPrintersHandler : public server::TSubscriber {
public:
    // `watcher` serves the subscriptions and refreshes; expired: they fail.
    TInfoPrintersHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher, server::TOperationCode code,
                         std::string id, boost::json::value data, const std::weak_ptr<TPrintersWatcher>& watcher);

    void Process() override;
    // {"close": true} ends a subscription.
    void OnData(server::TFollowUpValue& value) override;

    // The watcher's callback: one event message, the request stays open.
    void PrinterEventReceived(std::uint32_t evtType, const TExtendedInfoPrinter& update, bool last);

private:
    void Unsubscribe();

    // Held while the request lives, so the subscription can always be removed.
    const std::shared_ptr<TPrintersWatcher> printersWatcher_;
    std::mutex subscriptionLock_;
    // Dropped with the handler, before the watcher: the watcher calls it no more.
    TCallbackSubscription printerEvents_;
};

// The handler's rows in the dispatcher's operation table, served by `watcher`,
// which the rows do not keep alive.
void RegisterInfoPrintersHandler(server::THandlerRegistry& registry, const std::weak_ptr<TPrintersWatcher>& watcher);

}  // namespace kalv
