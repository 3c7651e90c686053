// Printer facts read straight from the scheduler, one CUPS-Get-Printers for all
// queues and no queue opened: the records behind the spooler-only printer list
// and the detailed (Win32_Printer-named) printer list, the translation of CUPS
// printer states into the spooler's status bits and the four status codes
// pages know, and the filling of a TExtendedInfoPrinter.
#pragma once

#include "core/OstTypes.h"
#include "printer/PrinterStatus.h"
#include "printer/WinUtilPrn.h"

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
// The same, but a scheduler that cannot be asked throws cups::ECups: only
// "none" is empty.
std::string ReadDefaultPrinterName();

// Every printer of the printer list (or only `name`, compared without regard
// to ASCII case): the scheduler's queues in its order, then the printers found
// on the network that are no queue yet. The default is the printer list's.
// Throws cups::ECups when the scheduler cannot be reached or refuses.
TPrinterNativeRecordArray ReadPrinterNativeRecords(const std::string& name = {});

// The same; a failing enumeration gives no records.
TPrinterNativeRecordArray EnumPrinterNativeRecords(const std::string& name = {});

// The printer attributes of one printer, as an answer lists them.
using TAttributeGroup = std::vector<ipp_attribute_t*>;

// The record of one printer from its attributes (a Get-Printer-Attributes
// answer, or one group of a CUPS-Get-Printers answer); `defaultName` decides
// the default flag.
TPrinterNativeRecord RecordFromAttributes(ipp_t* printer, const std::string& defaultName);
TPrinterNativeRecord RecordFromGroup(const TAttributeGroup& printer, const std::string& defaultName);
// The record of a printer found on the network, from what its listing tells.
TPrinterNativeRecord RecordFromListing(const TQueueListing& printer);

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
