/*
 * Answers JSON requests about printers: name lists, details, a refresh, and standing subscriptions
 * to printer events. Process picks a branch by operation code; the free functions then build JSON
 * from the queue cache, the spooler's records or a printer object, and Send delivers it. Failures
 * travel up as exceptions and Process turns them into an error message, except that in the full
 * listing a printer that cannot be read becomes an entry with an "error" member. An event
 * subscription stays open until a follow-up message closes it, and its handle is the state guarded
 * by subscriptionLock_.
 */
#include "watchers/InfoPrintersHandler.h"

#include "printer/CupsIpp.h"
#include "printer/CupsQueueCache.h"
#include "printer/OSPrinters.h"
#include "printer/OstPrinters.h"
#include "server/SubscriberManager.h"
#include "watchers/PrinterIconCache.h"
#include "watchers/PrinterNativeInfo.h"
#include "watchers/PrintersWatcher.h"

#include <boost/json/object.hpp>

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

namespace kalv {

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Steps slower than this are named in the debug output.
constexpr std::chrono::milliseconds kSlowStep{2000};

using TClock = std::chrono::steady_clock;

void DebugOutput(const std::string& text) { spdlog::debug("{}{}", kInfoPrintersDebugPrefix, text); }

// Callers reset `start` just before a step and call this just after it. The duration is cut to
// whole milliseconds, so 1999.9 ms counts as 1999 and logs nothing, while 2000 ms is logged. A
// printer given as "*" marks a step that covers the whole list.
void TimingLog(const std::string& printer, std::string_view step, TClock::time_point start) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start);
    if (elapsed >= kSlowStep) DebugOutput("\"" + printer + "\" | " + std::string(step) + " | " +
                                          std::to_string(elapsed.count()) + " ms");
}

// Members count only with the JSON type asked for; anything else gives the default.
bool BoolMember(const object& data, std::string_view name, bool fallback) {
    // if_contains gives null for a missing name, so neither a missing member nor one of another
    // type throws.
    const value* member = data.if_contains(name);
    return member && member->is_bool() ? member->get_bool() : fallback;
}

// Boost.JSON keeps a number as signed, unsigned or double depending on how it was written, so all
// three forms are accepted. A fraction is cut toward zero: 1.9 gives 1.
std::int64_t NumberMember(const object& data, std::string_view name, std::int64_t fallback) {
    const value* member = data.if_contains(name);
    if (!member) return fallback;
    if (member->is_int64()) return member->get_int64();
    if (member->is_uint64()) return static_cast<std::int64_t>(member->get_uint64());
    if (member->is_double()) return static_cast<std::int64_t>(member->get_double());
    return fallback;
}

// A missing member and an empty string look the same to the callers, which read both as "not
// given": no printer name means the whole list, no attribute text means the default attributes.
std::string StringMember(const object& data, std::string_view name) {
    const value* member = data.if_contains(name);
    return member && member->is_string() ? std::string(member->get_string()) : std::string();
}

// Limits the size to 0..1000, where 0 means no icons: -5 gives 0, 64 stays 64, 1500 gives 1000.
// The comparison is made in 64 bits before the cast, so 5000000000 also gives 1000 instead of
// losing its upper bits.
int IconSizeOf(std::int64_t size) {
    if (size <= 0) return 0;
    return size > 1000 ? 1000 : static_cast<int>(size);
}

array NameArray(const TNameList& list) {
    array names;
    for (const TNamedCode& entry : list) names.emplace_back(entry.name);
    return names;
}

// Whether the selected printer can print both sides; a printer object
// without the CUPS back end cannot tell, and says no.
bool SupportsDuplex(TPrinter& printer) {
    auto* cupsPrinter = dynamic_cast<TCupsPrinter*>(&printer);
    return cupsPrinter && cupsPrinter->SupportsDuplex();
}

// Null means either that no icons were asked for or that reading them failed; callers tell the two
// apart by iconSize. A failure is not passed on, so the printer data still comes without its
// icons.
std::unique_ptr<TPrinterIconList> IconsOrNone(int iconSize, bool report) {
    if (iconSize <= 0) return nullptr;
    try {
        return GetPrinterIconList(iconSize);
    } catch (const std::exception& e) {
        if (report) DebugOutput(std::string("GetPrinterIconList falló: ") + e.what());
        return nullptr;
    }
}

std::string IconOf(const TPrinterIconList& icons, const std::string& name) {
    const TPrinterIconInfo* info = icons.FindIcon(name);
    return info ? info->icon : std::string();
}

// Builds the entry from the spooler's record alone, without selecting a printer object. What the
// record is not asked for is filled with empty lists, false or an empty text, so that the entry
// has every member FullInfo gives.
object SpoolerOnlyInfo(const TPrinterNativeRecord& record) {
    const TPrinterNativeFlags flags = GetNativePrinterFlags(record);
    std::int32_t x = 0, y = 0;
    GetNativeResolution(record, x, y);
    object info;
    info["name"] = record.name;
    info["default"] = record.isDefault;
    info["XDPI"] = x;
    info["YDPI"] = y;
    info["isLocal"] = flags.local;
    info["isNetwork"] = flags.network;
    info["isShared"] = flags.shared;
    info["connected"] = flags.connected;
    info["BIDIEnabled"] = flags.bidirectional;
    info["trays"] = array();
    info["papers"] = array();
    info["customPapers"] = array();
    info["port"] = record.portName;
    info["duplex"] = false;
    info["isFax"] = flags.fax;
    info["isRaw"] = flags.rawOnly;
    info["customPaperSupport"] = false;
    info["status"] = PrinterStatusText(record.status);
    info["mediaTypes"] = array();
    info["manufacturer"] = "";
    // Neither FullInfo nor ErrorInfo has this member; here it accompanies the placeholder lists
    // above.
    info["capabilities"] = false;
    return info;
}

// Carries the same members as FullInfo plus "error", so a client can read both kinds of entry
// alike. `quick` is the printer's record from the earlier enumeration and may be null; just the
// port and status come from it.
object ErrorInfo(const std::string& name, const std::string& message, bool isDefault,
                 const TPrinterNativeRecord* quick) {
    object info;
    info["name"] = name;
    info["error"] = message;
    info["default"] = isDefault;
    info["XDPI"] = 0;
    info["YDPI"] = 0;
    info["isLocal"] = false;
    info["isNetwork"] = false;
    info["isShared"] = false;
    info["connected"] = false;
    info["BIDIEnabled"] = false;
    info["trays"] = array();
    info["papers"] = array();
    info["customPapers"] = array();
    info["port"] = quick ? quick->portName : std::string();
    info["duplex"] = false;
    info["isFax"] = false;
    info["isRaw"] = false;
    info["customPaperSupport"] = false;
    info["mediaTypes"] = array();
    info["manufacturer"] = "";
    info["status"] = quick ? PrinterStatusText(quick->status) : std::string();
    return info;
}

// The selected printer through the printer object, step by step; a list the
// printer cannot give stays empty and the others still come.
object FullInfo(TPrinter& printer, const std::string& name, bool isDefault) {
    auto optionalList = [&](std::string_view step, const std::function<array()>& read) {
        const auto start = TClock::now();
        array list;
        try {
            // `list` is assigned only once read() has returned, so a read that throws halfway
            // leaves it empty.
            list = read();
        } catch (const std::exception& e) {
            DebugOutput("\"" + name + "\" | " + std::string(step) + " falló: " + e.what());
        }
        // Placed after the catch so that a step that was slow and then failed is timed too.
        TimingLog(name, step, start);
        return list;
    };
    const array trays = optionalList("SupportedBins", [&] { return NameArray(printer.GetBins()); });
    array papers, customPapers;
    bool customPaperSupport = false;
    // One pass fills `papers`, `customPapers` and `customPaperSupport` through the captures. The
    // returned array is empty and dropped; optionalList serves here for its error handling and
    // timing. If SupportedPapers throws, all three keep their initial values.
    optionalList("SupportedPapers", [&] {
        for (const TNamedCode& paper : printer.PaperSize().SupportedPapers()) {
            papers.emplace_back(paper.name);
            // Codes from 256 up go into both lists, lower ones into `papers` alone. Code 9 is thus
            // a plain paper, 300 is also a custom one, and 256 or 32767 is custom and sets
            // customPaperSupport as well.
            if (paper.code >= 256) customPapers.emplace_back(paper.name);
            if (paper.code == 256 || paper.code == 32767) customPaperSupport = true;
        }
        return array();
    });

    object info;
    auto start = TClock::now();
    // From here on only the media types are guarded by optionalList. Any other read that throws
    // abandons this entry, and GetPrintersInfo puts an ErrorInfo in its place.
    const bool local = printer.GetPrinterType() == TPrinterType::Local;
    TimingLog(name, "PrinterType", start);
    // The name reported is the printer object's own; the `name` argument is used for log lines.
    info["name"] = printer.PrinterName();
    info["default"] = isDefault;
    start = TClock::now();
    info["XDPI"] = printer.GetXDPI();
    info["YDPI"] = printer.GetYDPI();
    TimingLog(name, "XDPI/YDPI", start);
    info["isLocal"] = local;
    // Derived from `local`, so exactly one of the two flags is true here, whereas SpoolerOnlyInfo
    // copies two separate flags.
    info["isNetwork"] = !local;
    start = TClock::now();
    info["isShared"] = printer.GetShared();
    info["connected"] = printer.GetIsConnected();
    info["BIDIEnabled"] = printer.GetIsBidi();
    TimingLog(name, "IsShared/IsConnected/IsBidi", start);
    info["trays"] = trays;
    info["papers"] = papers;
    info["customPapers"] = customPapers;
    info["port"] = printer.GetPort();
    start = TClock::now();
    info["duplex"] = SupportsDuplex(printer);
    TimingLog(name, "Duplex", start);
    info["isFax"] = printer.GetIsFax();
    info["isRaw"] = printer.GetIsRaw();
    info["customPaperSupport"] = customPaperSupport;
    start = TClock::now();
    info["status"] = PrinterStatusText(printer.GetPrinterStatus());
    TimingLog(name, "PrinterStatus", start);
    info["mediaTypes"] = optionalList("SupportedMediaTypes", [&] { return NameArray(printer.GetMediaTypes()); });
    info["manufacturer"] = printer.GetManufacturer();
    return info;
}

bool SameAscii(std::string_view a, std::string_view b) { return SameTextIgnoringCase(a, b); }

// The print system's printer list; an unreachable scheduler is the spooler's
// error for `printerName`, never an empty list.
std::shared_ptr<const TQueueList> ListedPrinters(const std::string& printerName) {
    try {
        return TCupsQueueCache::Instance().Queues();
    } catch (const cups::ECups& e) {
        // No return follows, so this call must leave by an exception. The same holds in
        // NativeRecords.
        cups::ThrowAsSpoolerError(e, printerName);
    }
}

TPrinterNativeRecordArray NativeRecords(const std::string& printerName) {
    try {
        return ReadPrinterNativeRecords(printerName);
    } catch (const cups::ECups& e) {
        cups::ThrowAsSpoolerError(e, printerName);
    }
}

}  // namespace

// Used when a request names no attributes. The static list is built once, on the first call, and
// lives until the program ends, so the returned reference stays valid.
const std::vector<std::string>& DefaultExtendedAttributes() {
    static const std::vector<std::string> names = {
        "Attributes", "Availability", "AvailableJobSheets", "AveragePagesPerMinute", "Capabilities",
        "CapabilityDescriptions", "Caption", "CharSetsSupported", "Comment", "ConfigManagerErrorCode",
        "ConfigManagerUserConfig", "CreationClassName", "CurrentCapabilities", "CurrentCharSet",
        "CurrentLanguage", "CurrentMimeType", "CurrentNaturalLanguage", "CurrentPaperType", "Default",
        "DefaultCapabilities", "DefaultCopies", "DefaultLanguage", "DefaultMimeType", "DefaultNumberUp",
        "DefaultPaperType", "DefaultPriority", "Description", "DetectedErrorState", "DeviceID", "Direct",
        "DoCompleteFirst", "DriverName", "EnableBIDI", "EnableDevQueryPrint", "ErrorCleared", "ErrorDescription",
        "ErrorInformation", "ExtendedDetectedErrorState", "ExtendedPrinterStatus", "Hidden",
        "HorizontalResolution", "InstallDate", "JobCountSinceLastReset", "KeepPrintedJobs", "LanguagesSupported",
        "LastErrorCode", "Local", "Location", "MarkingTechnology", "MaxCopies", "MaxNumberUp", "MaxSizeSupported",
        "MimeTypesSupported", "Name", "NaturalLanguagesSupported", "Network", "PaperSizesSupported",
        "PaperTypesAvailable", "Parameters", "PNPDeviceID", "PortName", "PowerManagementCapabilities",
        "PowerManagementSupported", "PrinterPaperNames", "PrinterState", "PrinterStatus", "PrintJobDataType",
        "PrintProcessor", "Priority", "Published", "Queued", "RawOnly", "SeparatorFile", "ServerName", "Shared",
        "ShareName", "SpoolEnabled", "StartTime", "Status", "StatusInfo", "SystemCreationClassName", "SystemName",
        "TimeOfLastReset", "UntilTime", "VerticalResolution", "WorkOffline"};
    return names;
}

// Gives each subscription operation its own event, so one handler listens for one kind. Any other
// code gives 0, but Process calls this only for the three codes listed.
std::uint32_t EventMaskOf(server::TOperationCode code) {
    switch (code) {
    case server::kOpOnPrinterCreation: return kOnPrinterCreationMask;
    case server::kOpOnPrinterModification: return kOnPrinterModificationMask;
    case server::kOpOnPrinterDeletion: return kOnPrinterDeletionMask;
    default: return 0;
    }
}

// The printer object's list, taken from the queue cache as it is (pages ask
// for it often; building the printer object's devices would cost more).
array GetPrinterNames(bool localsOnly) {
    array names;
    for (const std::string& name : QueueNames(*ListedPrinters({}), localsOnly)) names.emplace_back(name);
    return names;
}

// With spoolerOnly the entries come straight from the records; otherwise one printer object is
// pointed at each name in turn. An empty printerName asks for the whole list. The icon list is
// read once, up front, and shared by all entries.
array GetPrintersInfo(const std::string& printerName, int iconSize, bool spoolerOnly) {
    auto start = TClock::now();
    const std::unique_ptr<TPrinterIconList> icons = IconsOrNone(iconSize, true);
    if (iconSize > 0) TimingLog("*", "GetPrinterIconList", start);
    auto addIcon = [&](object& info, const std::string& name) {
        // When icons were asked for, the member is present in every entry, and empty if the list
        // failed or lacks this printer. With size 0 it is left out.
        if (iconSize > 0) info["icon"] = icons ? IconOf(*icons, name) : std::string();
    };

    array result;
    try {
        if (spoolerOnly) {
            for (const TPrinterNativeRecord& record : NativeRecords(printerName)) {
                object info = SpoolerOnlyInfo(record);
                addIcon(info, record.name);
                result.push_back(std::move(info));
            }
            return result;
        }
        start = TClock::now();
        // Read before any printer is selected, so that port and status are at hand for a printer
        // that fails later. An exception here fails the whole request, even one for a single
        // printer.
        const TPrinterNativeRecordArray quick = EnumPrinterNativeRecords();
        TimingLog("*", "EnumPrinters(2)", start);
        // "default" is the user's default printer by name, as the printer list
        // flags it; the first entry of the list is not necessarily one. A list
        // that cannot be read fails the whole answer, or the one printer asked for.
        std::string defaultName;
        try {
            defaultName = DefaultQueueName(*ListedPrinters({}));
        } catch (const std::exception&) {
            // For a single printer the failure is dropped and defaultName stays empty: the entry
            // is still built, with "default" false, and an exception from SetPrinter becomes its
            // "error".
            if (printerName.empty()) throw;
        }

        std::unique_ptr<TPrinter> printer = MakeSystemPrinter();
        std::vector<std::string> names;
        if (printerName.empty()) {
            names = printer->Printers();
            // An empty list can mean no printers or a failed read. If this does not throw, the
            // answer is an empty array.
            if (names.empty()) printer->ThrowIfListFailed({});
        } else {
            names.push_back(printerName);
        }

        for (const std::string& name : names) {
            const TPrinterNativeRecord* record = nullptr;
            // The first match wins, and without one `record` stays null, which ErrorInfo accepts.
            // The pointer refers into `quick`, which must outlive its use and stay unchanged.
            for (const TPrinterNativeRecord& candidate : quick)
                if (SameAscii(candidate.name, name)) {
                    record = &candidate;
                    break;
                }
            const bool isDefault = !defaultName.empty() && SameAscii(name, defaultName);
            object info;
            try {
                start = TClock::now();
                try {
                    printer->SetPrinter(name);
                } catch (...) {
                    // The inner try exists for timing: a selection that fails after a long wait is
                    // logged as slow, then the same exception goes on to the outer catch.
                    TimingLog(name, "SetPrinter", start);
                    throw;
                }
                TimingLog(name, "SetPrinter", start);
                info = FullInfo(*printer, name, isDefault);
            } catch (const std::exception& e) {
                DebugOutput("\"" + name + "\" | FALLÓ: " + e.what());
                // The loop goes on after a failure, so the result keeps one entry per name, in the
                // order of `names`.
                info = ErrorInfo(name, e.what(), isDefault, record);
            }
            addIcon(info, name);
            result.push_back(std::move(info));
        }
    } catch (const std::exception& e) {
        // Only the message text survives, behind the common prefix; the exception's type is lost
        // to callers.
        throw std::runtime_error(std::string(kCouldNotGetPrintersInfo) + e.what());
    }
    return result;
}

// Builds entries from the spooler's records, limited to the requested attributes, without a
// printer object. Exceptions reach Process without the prefix GetPrintersInfo adds.
array GetPrintersExtendedInfo(const std::string& printerName, int iconSize, const std::string& attributesText) {
    const std::unique_ptr<TPrinterIconList> icons = IconsOrNone(iconSize, false);
    std::vector<std::string> requested;
    if (attributesText.empty()) requested = DefaultExtendedAttributes();
    else {
        std::stringstream parts(attributesText);
        for (std::string part; std::getline(parts, part, ',');) requested.push_back(part);
        // getline yields no part after a final comma, so the empty one is added by hand:
        // "Name,Status," gives "Name", "Status" and "". Parts are not trimmed, so "Name, Status"
        // asks for " Status" with its space.
        if (attributesText.back() == ',') requested.emplace_back();
    }
    TNativeAttrList native, other;
    SplitNativeAttributes(requested, native, other);
    // Logged only when the caller chose the attributes; names dropped from the default list go
    // unmentioned.
    if (!attributesText.empty() && !other.empty()) {
        std::string omitted;
        for (const std::string& name : other) omitted += (omitted.empty() ? "" : ",") + name;
        DebugOutput("Extended: omitted attributes: " + omitted);
    }
    array result;
    for (const TPrinterNativeRecord& record : NativeRecords(printerName)) {
        TExtendedInfoPrinter info;
        FillExtendedInfoFromNative(info, record, native);
        if (icons)
            if (const TPrinterIconInfo* icon = icons->FindIcon(record.name)) info.icon.SetValue(icon->icon);
        result.push_back(info.ToJSON());
    }
    return result;
}

// The watcher is locked once, here, and the handler then keeps it alive. If it is already gone the
// pointer is null, which Process checks before each use.
TInfoPrintersHandler::TInfoPrintersHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher,
                                           server::TOperationCode code, std::string id, boost::json::value data,
                                           const std::weak_ptr<TPrintersWatcher>& watcher)
    : TSubscriber(dispatcher, code, std::move(id), std::move(data)), printersWatcher_(watcher.lock()) {}

// The handle is moved out under the lock but reset after the lock is released, so the watcher's
// code never runs while subscriptionLock_ is held here.
void TInfoPrintersHandler::Unsubscribe() {
    TCallbackSubscription subscription;
    {
        std::lock_guard guard(subscriptionLock_);
        subscription = std::move(printerEvents_);
    }
    subscription.Reset();
}

void TInfoPrintersHandler::Process() {
    const object& data = DataObject();
    object result;
    bool last = true;
    try {
        switch (OperationCode()) {
        case server::kOpPrintersList:
            result["result"] = GetPrinterNames(BoolMember(data, "locals_only", false));
            break;
        case server::kOpPrintersCompleteList: {
            const std::int64_t detailLevel = NumberMember(data, "detail_level", 0);
            const std::string printerName = StringMember(data, "printer_name");
            const int iconSize = IconSizeOf(NumberMember(data, "printer_icon", 0));
            const std::string attributes = StringMember(data, "extended_attributes");
            const bool spoolerOnly = BoolMember(data, "spooler_only", false);
            // Only level 1 gives the extended form; a missing level counts as 0. "spooler_only"
            // has no effect at level 1, and "extended_attributes" has none at other levels.
            result["result"] = detailLevel == 1 ? GetPrintersExtendedInfo(printerName, iconSize, attributes)
                                                : GetPrintersInfo(printerName, iconSize, spoolerOnly);
            break;
        }
        case server::kOpOnPrinterCreation:
        case server::kOpOnPrinterModification:
        case server::kOpOnPrinterDeletion: {
            // The "OK" is the first of several messages here, so it must not be sent as the last
            // one.
            last = false;
            if (!printersWatcher_) {
                SendError(std::string(kWatcherNotRunning), server::kErrorLevelError, true);
                return;
            }
            // The callback gets a weak reference to this handler. The handler owns the
            // subscription, so a strong one would tie the two together and keep both alive.
            auto subscription = printersWatcher_->SubscribePrinterEvents(
                EventMaskOf(OperationCode()),
                BindWeak(WeakSelf<TInfoPrintersHandler>(), &TInfoPrintersHandler::PrinterEventReceived));
            // Taken only after subscribing has returned, so the watcher is not called under the
            // lock. Unsubscribe takes the same lock to move the handle out.
            std::lock_guard guard(subscriptionLock_);
            printerEvents_ = std::move(subscription);
            result["result"] = "OK";
            break;
        }
        case server::kOpRefreshPrinters:
            if (!printersWatcher_) throw std::runtime_error(std::string(kFailedToRefreshPrinters));
            printersWatcher_->RefreshPrinters();
            result["result"] = "OK";
            break;
        default:
            throw std::runtime_error(std::string(server::kOperationNotSupported));
        }
    } catch (const std::exception& e) {
        // Nothing has been sent when an exception arrives here, as Send stands after the try; the
        // client gets either a result or an error.
        SendError(e.what(), server::kErrorLevelError, true);
        return;
    }
    Send(result, last);
}

void TInfoPrintersHandler::PrinterEventReceived(std::uint32_t evtType, const TExtendedInfoPrinter& update, bool) {
    // A closed subscription sends nothing more, even before the dispatcher frees it.
    if (IsFinished()) return;
    object message;
    message["event"] = static_cast<std::int32_t>(evtType);
    message["update"] = update.ToJSON();
    Send(message, false);
}

// Acts only on a JSON object whose "close" is the boolean true; 1 or "true" is ignored, like any
// other follow-up.
void TInfoPrintersHandler::OnData(server::TFollowUpValue& value) {
    const auto* json = std::get_if<boost::json::value>(&value);
    const object* members = json ? json->if_object() : nullptr;
    if (!members || !BoolMember(*members, "close", false)) return;
    // The event source is cut off before the handler is finished; an event that still arrives
    // after Finish is dropped by the IsFinished check in PrinterEventReceived.
    Unsubscribe();
    Finish();
}

// One class serves all six codes, so this list and the switch in Process must be kept in step: a
// code registered without a case is answered with kOperationNotSupported.
void RegisterInfoPrintersHandler(server::THandlerRegistry& registry, const std::weak_ptr<TPrintersWatcher>& watcher) {
    registry.RegisterJsonHandler<TInfoPrintersHandler>(
        {server::kOpPrintersList, server::kOpPrintersCompleteList, server::kOpOnPrinterCreation,
         server::kOpOnPrinterModification, server::kOpRefreshPrinters, server::kOpOnPrinterDeletion},
        watcher);
}

}  // namespace kalv
