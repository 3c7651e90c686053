/*
 * Folds a CUPS printer state and its reason keywords into one word of status bits, then reads that
 * word back as names, as text or as a reachable answer. PrinterStatusFromCups builds the word, and
 * PrinterStatusNames, PrinterStatusText and IsPrinterConnected take it as input. The device, fax
 * and raw queue checks work from the device URI, the make and model or the CUPS type bits instead.
 * Nothing is shared but constant tables, so the functions can be called in any order.
 */
#include "printer/PrinterStatus.h"

#include <cups/cups.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace kalv {

namespace {

// Status bits in the alphabetical order of their names.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 25> kStatusNames{{
    {kPrinterStatusBusy, "BUSY"},
    {kPrinterStatusDoorOpen, "DOOR_OPEN"},
    {kPrinterStatusError, "ERROR"},
    {kPrinterStatusInitializing, "INITIALIZING"},
    {kPrinterStatusIoActive, "IO_ACTIVE"},
    {kPrinterStatusManualFeed, "MANUAL_FEED"},
    {kPrinterStatusNoToner, "NO_TONER"},
    {kPrinterStatusNotAvailable, "NOT_AVAILABLE"},
    {kPrinterStatusOffline, "OFFLINE"},
    {kPrinterStatusOutOfMemory, "OUT_OF_MEMORY"},
    {kPrinterStatusOutputBinFull, "OUTPUT_BIN_FULL"},
    {kPrinterStatusPagePunt, "PAGE_PUNT"},
    {kPrinterStatusPaperJam, "PAPER_JAM"},
    {kPrinterStatusPaperOut, "PAPER_OUT"},
    {kPrinterStatusPaperProblem, "PAPER_PROBLEM"},
    {kPrinterStatusPaused, "PAUSED"},
    {kPrinterStatusPendingDeletion, "PENDING_DELETION"},
    {kPrinterStatusPowerSave, "POWER_SAVE"},
    {kPrinterStatusPrinting, "PRINTING"},
    {kPrinterStatusProcessing, "PROCESSING"},
    {kPrinterStatusServerUnknown, "SERVER_UNKNOWN"},
    {kPrinterStatusTonerLow, "TONER_LOW"},
    {kPrinterStatusUserIntervention, "USER_INTERVENTION"},
    {kPrinterStatusWaiting, "WAITING"},
    {kPrinterStatusWarmingUp, "WARMING_UP"},
}};

// printer-state-reasons keywords (without their severity) and the status bit
// each stands for. "media-needed" is paper out, as the job watcher reads it:
// the printer waits for paper to be loaded.
constexpr std::pair<std::string_view, std::uint32_t> kReasonBits[] = {
    {"paused", kPrinterStatusPaused},
    {"moving-to-paused", kPrinterStatusPaused},
    {"media-jam", kPrinterStatusPaperJam},
    {"media-empty", kPrinterStatusPaperOut},
    {"media-needed", kPrinterStatusPaperOut},
    {"input-tray-missing", kPrinterStatusPaperProblem},
    {"offline", kPrinterStatusOffline},
    {"output-area-full", kPrinterStatusOutputBinFull},
    {"shutdown", kPrinterStatusNotAvailable},
    {"connecting-to-device", kPrinterStatusWaiting},
    {"toner-low", kPrinterStatusTonerLow},
    {"marker-supply-low", kPrinterStatusTonerLow},
    {"toner-empty", kPrinterStatusNoToner},
    {"marker-supply-empty", kPrinterStatusNoToner},
    {"door-open", kPrinterStatusDoorOpen},
    {"cover-open", kPrinterStatusDoorOpen},
    {"interlock-open", kPrinterStatusDoorOpen},
    {"spool-area-full", kPrinterStatusOutOfMemory},
};

// The CUPS back ends that read status back from the printer.
constexpr std::string_view kBidirectionalSchemes[] = {"ipp:", "ipps:", "usb:", "dnssd:", "implicitclass:"};

// Slides part along text and compares lower-cased characters. The casts to unsigned char are
// needed because std::tolower is undefined for negative values, which a plain char holds for
// non-ASCII bytes.
bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
    return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

}  // namespace

std::uint32_t PrinterStatusFromCups(int printerState, const std::vector<std::string>& reasons) {
    std::uint32_t status = 0;
    // Only stopped and processing give a bit; an idle printer without reasons ends up with status
    // 0.
    if (printerState == IPP_PSTATE_STOPPED) status |= kPrinterStatusPaused;
    if (printerState == IPP_PSTATE_PROCESSING) status |= kPrinterStatusPrinting;
    for (const std::string& reason : reasons) {
        std::string_view keyword = reason;
        bool isError = false;
        // At most one severity is cut off, so "toner-low-warning" is looked up as "toner-low". The
        // size test leaves a reason that is nothing but a suffix whole.
        for (std::string_view suffix : {"-error", "-warning", "-report"}) {
            if (keyword.size() > suffix.size() && keyword.ends_with(suffix)) {
                // Must be read before remove_suffix, since the severity is gone from the keyword
                // afterwards.
                isError = suffix == "-error";
                keyword.remove_suffix(suffix.size());
                break;
            }
        }
        bool known = false;
        // Keywords must match exactly, including case. Several keywords may share a bit, and
        // OR-ing makes repeated reasons harmless.
        for (const auto& [name, bit] : kReasonBits) {
            if (keyword == name) {
                status |= bit;
                known = true;
            }
        }
        // A known reason keeps just its own bit, even at -error severity. State 5 with
        // "media-empty-error" and an unlisted "xyz-error" gives 0x1 | 0x10 | 0x2 = 0x13; an
        // unlisted "xyz-report" adds nothing.
        if (!known && isError) status |= kPrinterStatusError;
    }
    return status;
}

std::vector<std::string> PrinterStatusNames(std::uint32_t status) {
    std::vector<std::string> names;
    // The output order comes from the table, not from the bit values, so a new entry belongs at
    // its alphabetical place.
    for (const auto& [bit, name] : kStatusNames)
        if (status & bit) names.emplace_back(name);
    return names;
}

std::string PrinterStatusText(std::uint32_t status) {
    std::string text;
    for (const std::string& name : PrinterStatusNames(status)) {
        // No table name is empty, so text is empty only before the first name and no comma leads.
        // 0x18 gives "PAPER_JAM,PAPER_OUT".
        if (!text.empty()) text += ',';
        text += name;
    }
    return text;
}

// A paused printer (0x1) still counts as connected; paused and offline (0x81) does not.
bool IsPrinterConnected(std::uint32_t status) { return (status & kPrinterStatusUnreachable) == 0; }

bool IsBidirectionalDevice(std::string_view deviceUri) {
    // The colon is part of each scheme, so "ipp:" does not cover "ipps:" and both need an entry.
    // The comparison is case-sensitive.
    return std::any_of(std::begin(kBidirectionalSchemes), std::end(kBidirectionalSchemes),
                       [deviceUri](std::string_view scheme) { return deviceUri.starts_with(scheme); });
}

bool IsFaxPrinter(std::uint32_t cupsType, std::string_view makeAndModel, std::string_view deviceUri) {
    // "SHRFAX:" has seven characters, so the length test turns the substring search into a
    // whole-string comparison that ignores case.
    const bool sharedFaxPort = deviceUri.size() == 7 && ContainsIgnoringCase(deviceUri, "SHRFAX:");
    return (cupsType & CUPS_PRINTER_FAX) != 0 || ContainsIgnoringCase(makeAndModel, "fax") || sharedFaxPort;
}

bool IsRawQueue(std::string_view makeAndModel) { return makeAndModel == "Local Raw Printer"; }

}  // namespace kalv
