// Printer facts read straight from the scheduler, one CUPS-Get-Printers for all
// queues and no queue opened: the records behind the spooler-only printer list
// and the detailed (Win32_Printer-named) printer list, the translation of CUPS
// printer states into the spooler's status bits and the four status codes
// pages know, and the filling of a TExtendedInfoPrinter.
#pragma once

#include "core/OstTypes.h"

#include <cups/ipp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kalv {

// Printer attribute bits, as pages have always received them.
inline constexpr std::uint32_t kPrinterAttributeQueued = 0x1;
inline constexpr std::uint32_t kPrinterAttributeDirect = 0x2;
inline constexpr std::uint32_t kPrinterAttributeDefault = 0x4;
inline constexpr std::uint32_t kPrinterAttributeShared = 0x8;
inline constexpr std::uint32_t kPrinterAttributeNetwork = 0x10;
inline constexpr std::uint32_t kPrinterAttributeHidden = 0x20;
inline constexpr std::uint32_t kPrinterAttributeLocal = 0x40;
inline constexpr std::uint32_t kPrinterAttributeEnableDevq = 0x80;
inline constexpr std::uint32_t kPrinterAttributeKeepPrintedJobs = 0x100;
inline constexpr std::uint32_t kPrinterAttributeDoCompleteFirst = 0x200;
inline constexpr std::uint32_t kPrinterAttributeWorkOffline = 0x400;
inline constexpr std::uint32_t kPrinterAttributeEnableBidi = 0x800;
inline constexpr std::uint32_t kPrinterAttributeRawOnly = 0x1000;
inline constexpr std::uint32_t kPrinterAttributePublished = 0x2000;

// Printer status bits (the spooler's PRINTER_STATUS_ values).
inline constexpr std::uint32_t kPrinterStatusPaused = 0x1;
inline constexpr std::uint32_t kPrinterStatusError = 0x2;
inline constexpr std::uint32_t kPrinterStatusPendingDeletion = 0x4;
inline constexpr std::uint32_t kPrinterStatusPaperJam = 0x8;
inline constexpr std::uint32_t kPrinterStatusPaperOut = 0x10;
inline constexpr std::uint32_t kPrinterStatusManualFeed = 0x20;
inline constexpr std::uint32_t kPrinterStatusPaperProblem = 0x40;
inline constexpr std::uint32_t kPrinterStatusOffline = 0x80;
inline constexpr std::uint32_t kPrinterStatusIoActive = 0x100;
inline constexpr std::uint32_t kPrinterStatusBusy = 0x200;
inline constexpr std::uint32_t kPrinterStatusPrinting = 0x400;
inline constexpr std::uint32_t kPrinterStatusOutputBinFull = 0x800;
inline constexpr std::uint32_t kPrinterStatusNotAvailable = 0x1000;
inline constexpr std::uint32_t kPrinterStatusWaiting = 0x2000;
inline constexpr std::uint32_t kPrinterStatusProcessing = 0x4000;
inline constexpr std::uint32_t kPrinterStatusInitializing = 0x8000;
inline constexpr std::uint32_t kPrinterStatusWarmingUp = 0x10000;
inline constexpr std::uint32_t kPrinterStatusTonerLow = 0x20000;
inline constexpr std::uint32_t kPrinterStatusNoToner = 0x40000;
inline constexpr std::uint32_t kPrinterStatusPagePunt = 0x80000;
inline constexpr std::uint32_t kPrinterStatusUserIntervention = 0x100000;
inline constexpr std::uint32_t kPrinterStatusOutOfMemory = 0x200000;
inline constexpr std::uint32_t kPrinterStatusDoorOpen = 0x400000;
inline constexpr std::uint32_t kPrinterStatusServerUnknown = 0x800000;
inline constexpr std::uint32_t kPrinterStatusPowerSave = 0x1000000;

// The resolution fields a record carries, as a device mode flags them.
inline constexpr std::uint32_t kDevModePrintQuality = 0x400;
inline constexpr std::uint32_t kDevModeYResolution = 0x2000;

// One queue as CUPS-Get-Printers describes it, in the spooler's terms: the
// port is the device URI, the driver the make and model, the comment the
// printer-info, the data type the default document format; the resolution is
// printer-resolution-default.
struct TPrinterNativeRecord {
    std::string name;
    std::string shareName;  // the queue name when the queue is shared
    std::string portName;
    std::string driverName;
    std::string comment;
    std::string location;
    std::string separatorFile;  // the first banner page, when there is one
    std::string printProcessor;
    std::string dataType;
    std::string parameters;
    std::uint32_t attributes = 0;
    std::uint32_t priority = 0;
    std::uint32_t defaultPriority = 0;
    std::uint32_t status = 0;
    std::uint32_t jobCount = 0;
    std::uint32_t averagePagesPerMinute = 0;
    bool isDefault = false;
    bool hasDevMode = false;
    std::uint32_t devModeFields = 0;
    std::int32_t printQuality = 0;
    std::int32_t yResolution = 0;
    // CUPS's printer-type bits, kept for the icon and the fax test.
    std::uint32_t cupsType = 0;
};
using TPrinterNativeRecordArray = std::vector<TPrinterNativeRecord>;
using TNativeAttrList = std::vector<std::string>;

struct TPrinterNativeFlags {
    bool local = false;
    bool network = false;
    bool shared = false;
    bool bidirectional = false;
    bool rawOnly = false;
    bool fax = false;
    bool connected = false;
};

// The four Win32_Printer status codes.
struct TNativePrinterStatus {
    std::uint16_t printerStatus = 0;
    std::uint16_t extendedPrinterStatus = 0;
    std::uint16_t detectedErrorState = 0;
    std::uint16_t extendedDetectedErrorState = 0;
    bool operator==(const TNativePrinterStatus&) const = default;
};

// The user's default printer as CUPS resolves it (lpoptions, then the
// scheduler's default); empty when there is none or the scheduler is away.
std::string DefaultPrinterName();

// Every queue (or only `name`, compared without regard to ASCII case) in the
// scheduler's order. A failing enumeration gives no records.
TPrinterNativeRecordArray EnumPrinterNativeRecords(const std::string& name = {});

// The names of the queues the printer object lists (not remote or discovered
// ones), the default first, from one CUPS-Get-Printers. An unreachable
// scheduler gives none.
std::vector<std::string> EnumPrinterNames();

// The printer attributes of one printer, as an answer lists them.
using TAttributeGroup = std::vector<ipp_attribute_t*>;

// The record of one printer from its attributes (a Get-Printer-Attributes
// answer, or one group of a CUPS-Get-Printers answer); `defaultName` decides
// the default flag.
TPrinterNativeRecord RecordFromAttributes(ipp_t* printer, const std::string& defaultName);
TPrinterNativeRecord RecordFromGroup(const TAttributeGroup& printer, const std::string& defaultName);

// The status bits of a CUPS printer-state (3 idle, 4 processing, 5 stopped)
// and its printer-state-reasons.
std::uint32_t PrinterStatusFromCups(int printerState, const std::vector<std::string>& reasons);

// The names of the set status bits in their alphabetical order, joined by ","
// without blanks; no bit gives "".
std::string PrinterStatusText(std::uint32_t status);

bool GetNativeResolution(const TPrinterNativeRecord& record, std::int32_t& x, std::int32_t& y);
TPrinterNativeFlags GetNativePrinterFlags(const TPrinterNativeRecord& record);
TNativePrinterStatus MapNativePrinterStatus(std::uint32_t status, std::uint32_t attributes,
                                            std::uint32_t jobs, bool jobsKnown);

// Splits requested property names into those this unit fills (trimmed) and
// the others (as given), both in request order.
void SplitNativeAttributes(const std::vector<std::string>& names, TNativeAttrList& native,
                           TNativeAttrList& other);

void FillExtendedInfoFromNative(TExtendedInfoPrinter& info, const TPrinterNativeRecord& record,
                                const TNativeAttrList& names);

}  // namespace kalv
