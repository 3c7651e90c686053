/*
 * Builds printer records from CUPS data and maps them to the Win32_Printer style of properties and
 * status codes. Queues come from one scheduler request, and network printers that are not queues
 * yet are added from the cached printer list; both kinds get their attribute bits from one shared
 * helper, so they read alike. A caller splits its requested property names with
 * SplitNativeAttributes, reads records, then has FillExtendedInfoFromNative copy the named
 * properties. The status properties are computed only when asked for, as they may need a second
 * request for the queue's jobs. Read functions throw on failure, while DefaultPrinterName and
 * EnumPrinterNativeRecords turn a failure into an empty result.
 */
#include "watchers/PrinterNativeInfo.h"

#include "printer/CupsIpp.h"
#include "printer/CupsQueueCache.h"
#include "printer/WinUtilPrn.h"
#include "watchers/PrintJobsWatcher.h"

#include <cups/cups.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <utility>

namespace kalv {

namespace {

// The size test must come first: this form of std::equal takes no end for b and would read past it
// if b were shorter.
bool SameAsciiText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast to unsigned char is needed because std::tolower is undefined for
               // negative values, which a plain char holding a UTF-8 byte can have.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Gives the form in which property names are compared with the tables below, so "DriverName" and
// "DRIVERNAME" both become "drivername".
std::string AsciiLower(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

// Removes blanks at both ends and keeps those inside; text of blanks alone gives an empty string,
// since there is then no first character to cut from.
std::string Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Has to name every attribute RecordFromGroup looks up. One that is read there but not requested
// here may be absent from the answer, and would then quietly read as empty text, 0 or false.
constexpr const char* kRequestedAttributes[] = {
    "printer-name", "printer-type", "device-uri", "printer-make-and-model", "printer-info",
    "printer-location", "printer-state", "printer-state-reasons", "printer-is-shared",
    "queued-job-count", "pages-per-minute", "job-priority-default", "printer-resolution-default",
    "document-format-default", "job-sheets-default", "printer-is-temporary"};

// Entries must be in lower case, because lookups compare exactly against lowered names. Each entry
// also needs a branch in FillExtendedInfoFromNative: a name listed here goes to the native list,
// so without a branch it would be filled by neither route.
constexpr std::string_view kNativeProperties[] = {
    "name", "caption", "averagepagesperminute", "attributes", "deviceid", "comment", "defaultpriority",
    "default", "creationclassname", "detectederrorstate", "drivername", "direct", "docompletefirst",
    "location", "enablebidi", "enabledevqueryprint", "hidden", "extendedprinterstatus",
    "extendeddetectederrorstate", "keepprintedjobs", "horizontalresolution", "local", "portname",
    "parameters", "network", "sharename", "printprocessor", "printjobdatatype", "printerstate",
    "printerstatus", "priority", "separatorfile", "published", "queued", "rawonly", "shared",
    "workoffline", "verticalresolution", "systemcreationclassname"};

// The subset of the table above whose values come from MapNativePrinterStatus. A new property that
// uses those codes belongs here too, or it would report the initial values of the code structure.
constexpr std::string_view kStatusProperties[] = {"printerstatus", "extendedprinterstatus",
                                                  "detectederrorstate", "extendeddetectederrorstate"};

bool IsNativeProperty(std::string_view lowered) {
    return std::find(std::begin(kNativeProperties), std::end(kNativeProperties), lowered) !=
           std::end(kNativeProperties);
}

bool IsStatusProperty(std::string_view lowered) {
    return std::find(std::begin(kStatusProperties), std::end(kStatusProperties), lowered) !=
           std::end(kStatusProperties);
}

// Dots per inch from printer-resolution-default; 0 when absent.
std::pair<int, int> DefaultResolution(ipp_attribute_t* attr) {
    // The tag check also rejects an attribute of another type, so a malformed answer counts as no
    // resolution instead of being read as one.
    if (!attr || ippGetValueTag(attr) != IPP_TAG_RESOLUTION) return {0, 0};
    int y = 0;
    ipp_res_t units = IPP_RES_PER_INCH;
    int x = ippGetResolution(attr, 0, &y, &units);
    if (units == IPP_RES_PER_CM) {
        // An inch is 2.54 cm, so the value is multiplied by 254/100, and adding 50 before the
        // division rounds to the nearest integer. For example, 118 dots per cm gives (29972 + 50)
        // / 100 = 300 dots per inch.
        x = (x * 254 + 50) / 100;
        y = (y * 254 + 50) / 100;
    }
    return {x, y};
}

// The OR of the job status bits of the queue's unfinished jobs; false when
// they cannot be read.
bool ReadJobStatusBits(const std::string& printerName, std::uint32_t& bits) {
    // Any exception from building or sending the request ends as false, so a job query that fails
    // costs the caller only the job part of the status. The bits may be left as they were, so
    // callers should set them first.
    try {
        cups::TIpp request = cups::NewRequest(IPP_OP_GET_JOBS);
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     cups::PrinterUri(printerName).c_str());
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
        // Only these two attributes are used, which keeps the answer small for long queues. The
        // count of 2 passed below must match this array.
        const char* wanted[] = {"job-state", "job-state-reasons"};
        ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                      wanted);
        cups::TIpp response = cups::DoRequest(std::move(request));
        bits = 0;
        int state = 0;
        std::vector<std::string> reasons;
        // Ends one job: its state and reasons are turned into bits together, then reset so that
        // they can't leak into the next job. A state of 0 means that no job-state was seen, as for
        // the operation attributes at the head of the answer, and adds nothing.
        auto flush = [&] {
            if (state != 0) bits |= JobStatusFromJobState(state, reasons);
            state = 0;
            reasons.clear();
        };
        for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr;
             attr = ippNextAttribute(response.get())) {
            const char* name = ippGetName(attr);
            // An attribute without a name is the separator between two groups, so the job
            // collected so far is complete.
            if (!name) {
                flush();
                continue;
            }
            if (std::string_view(name) == "job-state") state = ippGetInteger(attr, 0);
            if (std::string_view(name) == "job-state-reasons")
                for (int i = 0; i < ippGetCount(attr); ++i)
                    if (const char* reason = ippGetString(attr, i, nullptr)) reasons.emplace_back(reason);
        }
        // The last job has no separator after it, so it would be lost without this call.
        flush();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The attribute bits of a record's facts, as every list and event reads them.
std::uint32_t FactAttributes(const TPrinterNativeRecord& record, bool local, bool shared) {
    // Every CUPS queue spools whole jobs before sending them.
    std::uint32_t attributes = kPrinterAttributeQueued;
    // Exactly one of the two bits is set, so a record is never both local and network, nor
    // neither.
    attributes |= local ? kPrinterAttributeLocal : kPrinterAttributeNetwork;
    if (shared) attributes |= kPrinterAttributeShared;
    // The port, driver and default flag are read from the record here, so callers must set them
    // before they ask for the attributes.
    if (IsBidirectionalDevice(record.portName)) attributes |= kPrinterAttributeEnableBidi;
    if (IsRawQueue(record.driverName)) attributes |= kPrinterAttributeRawOnly;
    if (record.isDefault) attributes |= kPrinterAttributeDefault;
    return attributes;
}

// The queues' records from one CUPS-Get-Printers; a scheduler without queues has none.
TPrinterNativeRecordArray ReadQueueRecords(const std::string& name, const std::string& defaultName) {
    TPrinterNativeRecordArray records;
    // Declared outside the try block because the groups collected below hold pointers into this
    // message, which must live until the last record is built.
    cups::TIpp response;
    try {
        cups::TIpp request = cups::NewRequest(IPP_OP_CUPS_GET_PRINTERS);
        ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                      static_cast<int>(std::size(kRequestedAttributes)), nullptr, kRequestedAttributes);
        response = cups::DoRequest(std::move(request));
    } catch (const cups::ECups& e) {
        // Only "not found" means an empty result. Other errors go on to the caller, so that a
        // scheduler that can't be reached doesn't look like one without printers.
        if (e.Status() == IPP_STATUS_ERROR_NOT_FOUND) return records;
        throw;
    }
    // Each printer is one printer-attributes group, ended by a separator.
    TAttributeGroup group;
    // Turns the collected group into a record if its name matches, where an empty filter accepts
    // every printer and letter case is ignored. A group without printer-name is dropped. The group
    // is cleared in each case, so no attribute carries over to the next printer.
    auto takeGroup = [&] {
        for (ipp_attribute_t* attr : group) {
            if (std::string_view(ippGetName(attr)) != "printer-name") continue;
            const char* printerName = ippGetString(attr, 0, nullptr);
            if (printerName && (name.empty() || SameAsciiText(printerName, name)))
                records.push_back(RecordFromGroup(group, defaultName));
            break;
        }
        group.clear();
    };
    for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr; attr = ippNextAttribute(response.get())) {
        // Attributes of other groups, such as the charset and language at the head of the answer,
        // are skipped. The separator after them calls takeGroup on an empty group, which does
        // nothing.
        if (!ippGetName(attr)) takeGroup();
        else if (ippGetGroupTag(attr) == IPP_TAG_PRINTER) group.push_back(attr);
    }
    // The final printer is not followed by a separator and has to be taken here.
    takeGroup();
    return records;
}

}  // namespace

// Passing no name to cupsGetNamedDest asks for the default destination. An empty result means that
// there is no default, while a failed query throws, so callers can tell the two apart.
std::string ReadDefaultPrinterName() {
    // Declared before the destination so that it is released last, after the connection has been
    // used and the error status read.
    const cups::TConnectionLease lease;
    const std::unique_ptr<cups_dest_t, TDestDeleter> dest(cupsGetNamedDest(cups::ThreadConnection(), nullptr, nullptr));
    if (!dest) {
        // No default at all is "not found"; anything else is a failure to ask.
        if (cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) cups::ThrowIfLastError("Default printer");
        return {};
    }
    return dest->name ? dest->name : "";
}

// For callers that need no reason: having no default and failing to read it both give an empty
// name.
std::string DefaultPrinterName() {
    try {
        return ReadDefaultPrinterName();
    } catch (const std::exception&) {
        return {};
    }
}

// Puts the attributes of all printer groups of the message into one record, with the first of a
// repeated name winning, so the message should describe a single printer. The group only borrows
// pointers, and the message must stay alive during the call.
TPrinterNativeRecord RecordFromAttributes(ipp_t* printer, const std::string& defaultName) {
    TAttributeGroup group;
    for (ipp_attribute_t* attr = ippFirstAttribute(printer); attr; attr = ippNextAttribute(printer))
        if (ippGetName(attr) && ippGetGroupTag(attr) == IPP_TAG_PRINTER) group.push_back(attr);
    return RecordFromGroup(group, defaultName);
}

// Every attribute is optional: missing text becomes empty and a missing number 0. Names in the
// group must not be null, which both callers ensure by filtering out separators first.
TPrinterNativeRecord RecordFromGroup(const TAttributeGroup& printer, const std::string& defaultName) {
    auto find = [&printer](std::string_view name) -> ipp_attribute_t* {
        for (ipp_attribute_t* attr : printer)
            if (name == ippGetName(attr)) return attr;
        return nullptr;
    };
    auto text = [&find](std::string_view name) {
        ipp_attribute_t* attr = find(name);
        const char* value = attr ? ippGetString(attr, 0, nullptr) : nullptr;
        return std::string(value ? value : "");
    };
    auto texts = [&find](std::string_view name) {
        std::vector<std::string> values;
        if (ipp_attribute_t* attr = find(name))
            for (int i = 0; i < ippGetCount(attr); ++i)
                if (const char* value = ippGetString(attr, i, nullptr)) values.emplace_back(value);
        return values;
    };
    auto number = [&find](std::string_view name) {
        ipp_attribute_t* attr = find(name);
        return attr ? ippGetInteger(attr, 0) : 0;
    };

    TPrinterNativeRecord record;
    record.name = text("printer-name");
    record.cupsType = static_cast<std::uint32_t>(number("printer-type"));
    record.portName = text("device-uri");
    record.driverName = text("printer-make-and-model");
    record.comment = text("printer-info");
    record.location = text("printer-location");
    // The attribute can hold a start and an end sheet, with "none" for an unused place. The first
    // real sheet wins: "none", "classified" gives "classified", and "none", "none" leaves the
    // field alone.
    for (const std::string& sheet : texts("job-sheets-default")) {
        if (sheet != "none") {
            record.separatorFile = sheet;
            break;
        }
    }
    record.dataType = text("document-format-default");
    const bool shared = ippGetBoolean(find("printer-is-shared"), 0) != 0;
    if (shared) record.shareName = record.name;
    // The test for an empty default matters when the scheduler has none: otherwise a record
    // without a name would match it and be marked as default.
    record.isDefault = !defaultName.empty() && SameAsciiText(defaultName, record.name);

    TQueueListing listing;
    listing.printerType = record.cupsType;
    listing.temporary = ippGetBoolean(find("printer-is-temporary"), 0) != 0;
    // Has to follow the assignments of port, driver and default flag above, as the bits are
    // derived from them.
    record.attributes = FactAttributes(record, IsLocalQueue(listing), shared);

    record.priority = 1;
    record.defaultPriority = static_cast<std::uint32_t>(number("job-priority-default"));
    record.status = PrinterStatusFromCups(number("printer-state"), texts("printer-state-reasons"));
    record.jobCount = static_cast<std::uint32_t>(number("queued-job-count"));
    record.averagePagesPerMinute = static_cast<std::uint32_t>(number("pages-per-minute"));
    const auto [x, y] = DefaultResolution(find("printer-resolution-default"));
    // A resolution is recorded only with a positive x, and the y flag only with a positive y. So
    // 600 by 0 sets just the print quality flag, and GetNativeResolution later reports 600 by 600.
    if (x > 0) {
        record.hasDevMode = true;
        record.devModeFields = kDevModePrintQuality | (y > 0 ? kDevModeYResolution : 0);
        record.printQuality = x;
        record.yResolution = y;
    }
    return record;
}

// Builds the record from cached destination data without asking the scheduler, and dereferences
// the listing's destination, which must not be null. Job count, default priority, speed and
// resolution are not filled in here and keep the record's initial values.
TPrinterNativeRecord RecordFromListing(const TQueueListing& printer) {
    TPrinterNativeRecord record;
    const cups_dest_t& dest = *printer.dest;
    record.name = printer.name;
    record.cupsType = printer.printerType;
    record.portName = printer.deviceUri;
    record.driverName = printer.makeAndModel;
    record.comment = printer.info;
    record.location = printer.location;
    record.isDefault = printer.isDefault;
    const bool shared = DestOption(dest, "printer-is-shared") == "true";
    if (shared) record.shareName = record.name;
    record.attributes = FactAttributes(record, IsLocalQueue(printer), shared);
    record.priority = 1;
    std::vector<std::string> reasons;
    // The option holds all reasons in one comma-separated text, so "media-low,toner-low" becomes
    // two reasons, and empty text gives none. A state text that doesn't start with a number reads
    // as 0 through atoi.
    std::stringstream listed(DestOption(dest, "printer-state-reasons"));
    for (std::string reason; std::getline(listed, reason, ',');) reasons.push_back(reason);
    record.status = PrinterStatusFromCups(std::atoi(DestOption(dest, "printer-state").c_str()), reasons);
    return record;
}

TPrinterNativeRecordArray ReadPrinterNativeRecords(const std::string& name) {
    // The shared pointer keeps this snapshot alive until the loop below is done, even if the cache
    // takes a new list meanwhile. The default name comes from the same snapshot, so no extra
    // request is made for it.
    const std::shared_ptr<const TQueueList> listed = TCupsQueueCache::Instance().Queues();
    TPrinterNativeRecordArray records = ReadQueueRecords(name, DefaultQueueName(*listed));
    // Printers found on the network are in the printer list before they are
    // queues (CUPS makes one when a job is first sent to them).
    for (const auto& printer : *listed) {
        if (!(name.empty() || SameAsciiText(printer->name, name))) continue;
        // Names are compared exactly here, unlike the filter above, so two names that differ only
        // in letter case stay separate printers.
        const bool isQueue = std::any_of(records.begin(), records.end(), [&](const TPrinterNativeRecord& record) {
            return record.name == printer->name;
        });
        // A listed printer that is absent from the scheduler's answer is added only if CUPS marks
        // it as discovered; other absent ones, such as a queue removed since the list was cached,
        // are left out.
        if (!isQueue && (printer->printerType & CUPS_PRINTER_DISCOVERED))
            records.push_back(RecordFromListing(*printer));
    }
    return records;
}

// An empty result can mean no match or a failed read; callers that must tell these apart use
// ReadPrinterNativeRecords.
TPrinterNativeRecordArray EnumPrinterNativeRecords(const std::string& name) {
    try {
        return ReadPrinterNativeRecords(name);
    } catch (const std::exception&) {
        return {};
    }
}

// Both outputs are zeroed first, so a caller may ignore the result and test for values above 0. A
// missing or non-positive y takes the value of x, which treats the resolution as square.
bool GetNativeResolution(const TPrinterNativeRecord& record, std::int32_t& x, std::int32_t& y) {
    x = y = 0;
    if (!record.hasDevMode || (record.devModeFields & kDevModePrintQuality) == 0 || record.printQuality <= 0)
        return false;
    x = record.printQuality;
    y = (record.devModeFields & kDevModeYResolution) && record.yResolution >= 1 ? record.yResolution : x;
    return true;
}

TPrinterNativeFlags GetNativePrinterFlags(const TPrinterNativeRecord& record) {
    TPrinterNativeFlags flags;
    flags.local = (record.attributes & kPrinterAttributeLocal) != 0;
    flags.network = (record.attributes & kPrinterAttributeNetwork) != 0;
    flags.shared = (record.attributes & kPrinterAttributeShared) != 0;
    flags.bidirectional = (record.attributes & kPrinterAttributeEnableBidi) != 0;
    flags.rawOnly = (record.attributes & kPrinterAttributeRawOnly) != 0;
    flags.fax = IsFaxPrinter(record.cupsType, record.driverName, record.portName);
    // Connected means only that the mapping doesn't give the offline code 7. Jobs are passed as
    // unknown because they can't affect that code, which saves a request per printer; a printer
    // with an error still counts as connected.
    flags.connected = MapNativePrinterStatus(record.status, record.attributes, 0, false).printerStatus != 7;
    return flags;
}

// Reduces the status, attribute and job bits to four codes. In each chain the first match wins, so
// the order of the tests is the priority. With no status or attribute bits and one job known to be
// printing, the codes are 4, 4, 2 and 2; without that job they are 3, 3, 2 and 2.
TNativePrinterStatus MapNativePrinterStatus(std::uint32_t status, std::uint32_t attributes, std::uint32_t jobs,
                                            bool jobsKnown) {
    const bool offline = (attributes & kPrinterAttributeWorkOffline) ||
                         (status & (kPrinterStatusOffline | kPrinterStatusNotAvailable | kPrinterStatusServerUnknown));
    // Job bits count only when they could be read. An error in one job outweighs another that is
    // printing, since the bits of all unfinished jobs are merged into one value.
    const bool jobError = jobsKnown && (jobs & 0x662u);
    const bool jobPrinting = jobsKnown && (jobs & kJobStatusPrinting) && !jobError;
    auto has = [status](std::uint32_t bits) { return (status & bits) != 0; };

    TNativePrinterStatus codes;
    if (offline) codes.printerStatus = 7;
    else if (has(0x7C085F) || jobError) codes.printerStatus = 6;
    else if (has(kPrinterStatusInitializing | kPrinterStatusWarmingUp)) codes.printerStatus = 5;
    else if (has(kPrinterStatusBusy | kPrinterStatusIoActive | kPrinterStatusPrinting | kPrinterStatusProcessing) ||
             jobPrinting)
        codes.printerStatus = 4;
    else codes.printerStatus = 3;

    // Pending deletion comes before offline here, though the code above has no value for it.
    // Offline splits in two: 7 if the printer is set or reported offline, 11 if only the
    // not-available or server-unknown bits say so. The error mask lacks the bits 0x1 and 0x4 of
    // the one above, so these alone don't give 9.
    if (has(kPrinterStatusPendingDeletion)) codes.extendedPrinterStatus = 16;
    else if (offline) codes.extendedPrinterStatus = (attributes & kPrinterAttributeWorkOffline) || has(kPrinterStatusOffline) ? 7 : 11;
    else if (has(0x7C085A) || jobError) codes.extendedPrinterStatus = 9;
    else if (has(kPrinterStatusPaused)) codes.extendedPrinterStatus = 8;
    else if (has(kPrinterStatusManualFeed)) codes.extendedPrinterStatus = 18;
    else if (has(kPrinterStatusWarmingUp)) codes.extendedPrinterStatus = 5;
    else if (has(kPrinterStatusInitializing)) codes.extendedPrinterStatus = 14;
    else if (has(kPrinterStatusPowerSave)) codes.extendedPrinterStatus = 15;
    else if (has(kPrinterStatusPrinting) || jobPrinting) codes.extendedPrinterStatus = 4;
    else if (has(kPrinterStatusProcessing)) codes.extendedPrinterStatus = 13;
    else if (has(kPrinterStatusBusy)) codes.extendedPrinterStatus = 17;
    else if (has(kPrinterStatusIoActive)) codes.extendedPrinterStatus = 10;
    else if (has(kPrinterStatusWaiting)) codes.extendedPrinterStatus = 12;
    else codes.extendedPrinterStatus = 3;

    // Offline hides any fault the printer reports. After it, specific faults come before the
    // general code 1, so a printer with low toner and a failed job gives 5 here.
    if (offline) codes.detectedErrorState = 9;
    else if (has(kPrinterStatusPaperJam)) codes.detectedErrorState = 8;
    else if (has(kPrinterStatusPaperOut)) codes.detectedErrorState = 4;
    else if (has(kPrinterStatusNoToner)) codes.detectedErrorState = 6;
    else if (has(kPrinterStatusDoorOpen)) codes.detectedErrorState = 7;
    else if (has(kPrinterStatusOutputBinFull)) codes.detectedErrorState = 11;
    else if (has(kPrinterStatusTonerLow)) codes.detectedErrorState = 5;
    else if (has(kPrinterStatusUserIntervention)) codes.detectedErrorState = 10;
    else if (has(0x280042) || jobError) codes.detectedErrorState = 1;
    else codes.detectedErrorState = 2;

    // The order differs from the chain above: specific faults come before offline, and low toner
    // comes after general errors. A printer that is offline with a paper jam gives 9 above but 8
    // here, and low toner with a failed job gives 5 above but 1 here. An unknown server outranks
    // everything.
    if (has(kPrinterStatusServerUnknown)) codes.extendedDetectedErrorState = 15;
    else if (has(kPrinterStatusPaperJam)) codes.extendedDetectedErrorState = 8;
    else if (has(kPrinterStatusPaperOut)) codes.extendedDetectedErrorState = 4;
    else if (has(kPrinterStatusNoToner)) codes.extendedDetectedErrorState = 6;
    else if (has(kPrinterStatusDoorOpen)) codes.extendedDetectedErrorState = 7;
    else if (has(kPrinterStatusOutputBinFull)) codes.extendedDetectedErrorState = 10;
    else if (has(kPrinterStatusPaperProblem)) codes.extendedDetectedErrorState = 11;
    else if (has(kPrinterStatusPagePunt)) codes.extendedDetectedErrorState = 12;
    else if (has(kPrinterStatusUserIntervention)) codes.extendedDetectedErrorState = 13;
    else if (has(kPrinterStatusOutOfMemory)) codes.extendedDetectedErrorState = 14;
    else if (offline || has(kPrinterStatusError) || jobError) codes.extendedDetectedErrorState = 1;
    else if (has(kPrinterStatusTonerLow)) codes.extendedDetectedErrorState = 5;
    else codes.extendedDetectedErrorState = 2;
    return codes;
}

// Native names are stored trimmed but in their own letter case, while the others are passed on
// untouched, as their reader may care about blanks. So " DriverName " goes to the native list as
// "DriverName". Order and duplicates are kept in both lists.
void SplitNativeAttributes(const std::vector<std::string>& names, TNativeAttrList& native, TNativeAttrList& other) {
    native.clear();
    other.clear();
    for (const std::string& name : names) {
        const std::string trimmed = Trimmed(name);
        if (IsNativeProperty(AsciiLower(trimmed))) native.push_back(trimmed);
        else other.push_back(name);
    }
}

// Writes only the fields named in the request and leaves the others as they were; unknown names
// are ignored. Names are trimmed and lowered again here, so a list that has not been through
// SplitNativeAttributes works too.
void FillExtendedInfoFromNative(TExtendedInfoPrinter& info, const TPrinterNativeRecord& record,
                                const TNativeAttrList& names) {
    // The default bit is added again from the flag, so the attributes value stays in step with
    // isDefault even if the flag was set after the bits were built.
    const std::uint32_t attributes = record.attributes | (record.isDefault ? kPrinterAttributeDefault : 0);
    TNativePrinterStatus codes;
    const bool wantsStatus = std::any_of(names.begin(), names.end(), [](const std::string& name) {
        return IsStatusProperty(AsciiLower(Trimmed(name)));
    });
    if (wantsStatus) {
        std::uint32_t jobs = 0;
        // A job count of 0 answers the question without a request, and the job bits are then known
        // to be 0. If the request fails, the mapping is told that the jobs are unknown and uses
        // the printer's own status alone.
        const bool known = record.jobCount == 0 || ReadJobStatusBits(record.name, jobs);
        codes = MapNativePrinterStatus(record.status, attributes, known ? jobs : 0, known);
    }
    std::int32_t x = 0, y = 0;
    // The result can be ignored because x and y are 0 when there is no resolution, and the
    // branches below test for that.
    GetNativeResolution(record, x, y);

    using TText = TNullable<std::string>;
    using TFlag = TNullable<bool>;
    using TNumber = TNullable<std::uint32_t>;
    using TCode = TNullable<std::uint16_t>;
    auto flag = [attributes](std::uint32_t bit) { return TFlag((attributes & bit) != 0); };

    for (const std::string& requested : names) {
        const std::string p = AsciiLower(Trimmed(requested));
        if (p == "name") info.name = TText(record.name);
        else if (p == "caption") info.caption = TText(record.name);
        else if (p == "deviceid") info.deviceId = TText(record.name);
        else if (p == "portname") info.portName = TText(record.portName);
        else if (p == "drivername") info.driverName = TText(record.driverName);
        else if (p == "comment") info.comment = TText(record.comment);
        else if (p == "location") info.location = TText(record.location);
        else if (p == "sharename") info.shareName = TText(record.shareName);
        else if (p == "printprocessor") info.printProcessor = TText(record.printProcessor);
        else if (p == "printjobdatatype") info.printJobDataType = TText(record.dataType);
        else if (p == "separatorfile") info.separatorFile = TText(record.separatorFile);
        else if (p == "parameters") info.parameters = TText(record.parameters);
        else if (p == "priority") info.priority = TNumber(record.priority);
        else if (p == "defaultpriority") info.defaultPriority = TNumber(record.defaultPriority);
        else if (p == "averagepagesperminute") info.averagePagesPerMinute = TNumber(record.averagePagesPerMinute);
        else if (p == "attributes") info.attributes = TNumber(attributes);
        else if (p == "direct") info.direct = flag(kPrinterAttributeDirect);
        else if (p == "docompletefirst") info.doCompleteFirst = flag(kPrinterAttributeDoCompleteFirst);
        else if (p == "enablebidi") info.enableBidi = flag(kPrinterAttributeEnableBidi);
        else if (p == "enabledevqueryprint") info.enableDevQueryPrint = flag(kPrinterAttributeEnableDevq);
        else if (p == "hidden") info.hidden = flag(kPrinterAttributeHidden);
        else if (p == "keepprintedjobs") info.keepPrintedJobs = flag(kPrinterAttributeKeepPrintedJobs);
        else if (p == "local") info.local = flag(kPrinterAttributeLocal);
        else if (p == "network") info.network = flag(kPrinterAttributeNetwork);
        else if (p == "published") info.published = flag(kPrinterAttributePublished);
        else if (p == "queued") info.queued = flag(kPrinterAttributeQueued);
        else if (p == "rawonly") info.rawOnly = flag(kPrinterAttributeRawOnly);
        else if (p == "shared") info.shared = flag(kPrinterAttributeShared);
        else if (p == "workoffline") info.workOffline = flag(kPrinterAttributeWorkOffline);
        else if (p == "default") info.isDefault = TFlag(record.isDefault);
        else if (p == "printerstate") info.printerState = TNumber(record.status);
        else if (p == "printerstatus") info.printerStatus = TCode(codes.printerStatus);
        else if (p == "extendedprinterstatus") info.extendedPrinterStatus = TCode(codes.extendedPrinterStatus);
        else if (p == "detectederrorstate") info.detectedErrorState = TCode(codes.detectedErrorState);
        else if (p == "extendeddetectederrorstate")
            info.extendedDetectedErrorState = TCode(codes.extendedDetectedErrorState);
        else if (p == "horizontalresolution") {
            // Without a resolution the field is left unset, so readers see a missing value rather
            // than a resolution of 0.
            if (x > 0) info.horizontalResolution = TNumber(static_cast<std::uint32_t>(x));
        } else if (p == "verticalresolution") {
            if (y > 0) info.verticalResolution = TNumber(static_cast<std::uint32_t>(y));
        } else if (p == "creationclassname") info.creationClassName = TText("Win32_Printer");
        else if (p == "systemcreationclassname") info.systemCreationClassName = TText("Win32_ComputerSystem");
    }
}

}  // namespace kalv
