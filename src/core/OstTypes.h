// The two records that carry printer state through the service: the status of
// one print job, and the properties of one printer. Both are filled field by
// field and write only the fields that hold a value into their JSON.
#pragma once

#include "core/Nullable.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kalv {

// Job status bits, as the spooler's job status word carries them. The CUPS job
// states are translated into these so that pages see the same bits everywhere.
inline constexpr std::uint32_t kJobStatusPaused = 0x1;
inline constexpr std::uint32_t kJobStatusError = 0x2;
inline constexpr std::uint32_t kJobStatusDeleting = 0x4;
inline constexpr std::uint32_t kJobStatusSpooling = 0x8;
inline constexpr std::uint32_t kJobStatusPrinting = 0x10;
inline constexpr std::uint32_t kJobStatusOffline = 0x20;
inline constexpr std::uint32_t kJobStatusPaperOut = 0x40;
inline constexpr std::uint32_t kJobStatusPrinted = 0x80;
inline constexpr std::uint32_t kJobStatusDeleted = 0x100;
inline constexpr std::uint32_t kJobStatusBlockedDevq = 0x200;
inline constexpr std::uint32_t kJobStatusUserIntervention = 0x400;
inline constexpr std::uint32_t kJobStatusRestart = 0x800;
inline constexpr std::uint32_t kJobStatusComplete = 0x1000;
inline constexpr std::uint32_t kJobStatusRetained = 0x2000;

// Bits of our own, set only on statuses the service makes up itself.
inline constexpr std::uint32_t SUBSCRIPTION_TIMEOUT = 0x80000000;  // the job stopped reporting
inline constexpr std::uint32_t WATCH_UNAVAILABLE = 0x40000000;     // the job cannot be watched
inline constexpr std::uint32_t NOT_IN_QUEUE = 0x20000000;          // no longer (or never) queued

// The names of the set bits, in a fixed order (not bit order); unknown bits have no name.
std::vector<std::string_view> JobStatusNames(std::uint32_t state);
// The same names joined by "," without blanks; no bit set gives "".
std::string JobStatusText(std::uint32_t state);

// Unix time (seconds since 1970-01-01 UTC) as a date-time: t / 86400 + 25569.
TDateTime UnixTimeToDateTime(double unixSeconds);
// The current time (UTC) as a date-time.
TDateTime CurrentDateTime();
// A job date as text: "YYYY-MM-DD HH:MM:SS", or only "YYYY-MM-DD" when the time
// of day is exactly midnight (milliseconds are not shown and do not count).
// Throws std::out_of_range outside the years 0001 to 9999.
std::string JobDateText(TDateTime value);

// The status of one print job, as one notification reported it.
struct TPrintJobStatus {
    TNullable<std::uint32_t> jobId;
    TNullable<std::string> documentName;
    TNullable<std::uint32_t> priority;
    TNullable<std::uint32_t> state;  // job status bits, ours included
    TNullable<std::string> stateDescription;
    TNullable<TDateTime> dateCreation;  // submitted
    TNullable<TDateTime> dateProcessing;
    TNullable<TDateTime> dateCompleted;
    TNullable<std::uint32_t> totalPages;
    TNullable<std::uint32_t> completedPages;
    TNullable<std::string> printerName;
    TNullable<std::string> userName;
    TNullable<std::uint32_t> totalBytes;
    TNullable<std::uint32_t> printedBytes;
    TNullable<std::uint32_t> changeReason;  // change flags of the notification
    TNullable<std::string> changeReasonDescription;
    TNullable<std::string> outcome;  // "printed", "failed" or "unconfirmed"

    // Numbers go out as signed 32-bit integers, as pages have always received
    // them (4294967295 is -1), and dates as JobDateText. The document, printer
    // and user names are never written.
    boost::json::object ToJSON() const;
};

// The properties of one printer, under the names of the WMI class Win32_Printer
// that pages know. The fields are in the order of the JSON members, except the
// icon, whose member follows "InstallDate".
struct TExtendedInfoPrinter {
    TNullable<std::uint32_t> attributes;
    TNullable<std::uint16_t> availability;
    TNullableStringArray availableJobSheets;
    TNullable<std::uint32_t> averagePagesPerMinute;
    TNullableUInt16Array capabilities;
    TNullableStringArray capabilityDescriptions;
    TNullable<std::string> caption;
    TNullableStringArray charSetsSupported;
    TNullable<std::string> comment;
    TNullable<std::uint32_t> configManagerErrorCode;
    TNullable<bool> configManagerUserConfig;
    TNullable<std::string> creationClassName;
    TNullableUInt16Array currentCapabilities;
    TNullable<std::string> currentCharSet;
    TNullable<std::uint16_t> currentLanguage;
    TNullable<std::string> currentMimeType;
    TNullable<std::string> currentNaturalLanguage;
    TNullable<std::string> currentPaperType;
    TNullable<bool> isDefault;  // Win32_Printer's Default
    TNullableUInt16Array defaultCapabilities;
    TNullable<std::uint32_t> defaultCopies;
    TNullable<std::uint16_t> defaultLanguage;
    TNullable<std::string> defaultMimeType;
    TNullable<std::uint32_t> defaultNumberUp;
    TNullable<std::string> defaultPaperType;
    TNullable<std::uint32_t> defaultPriority;
    TNullable<std::string> description;
    TNullable<std::uint16_t> detectedErrorState;
    TNullable<std::string> deviceId;
    TNullable<bool> direct;
    TNullable<bool> doCompleteFirst;
    TNullable<std::string> driverName;
    TNullable<bool> enableBidi;
    TNullable<bool> enableDevQueryPrint;
    TNullable<bool> errorCleared;
    TNullable<std::string> errorDescription;
    TNullableStringArray errorInformation;
    TNullable<std::uint16_t> extendedDetectedErrorState;
    TNullable<std::uint16_t> extendedPrinterStatus;
    TNullable<bool> hidden;
    TNullable<std::uint32_t> horizontalResolution;
    TNullable<TDateTime> installDate;
    TNullable<std::uint32_t> jobCountSinceLastReset;
    TNullable<bool> keepPrintedJobs;
    TNullableUInt16Array languagesSupported;
    TNullableStringArray languagesSupportedNames;  // names of the codes above
    TNullable<std::uint32_t> lastErrorCode;
    TNullable<bool> local;
    TNullable<std::string> location;
    TNullable<std::uint16_t> markingTechnology;
    TNullable<std::uint32_t> maxCopies;
    TNullable<std::uint32_t> maxNumberUp;
    TNullable<std::uint32_t> maxSizeSupported;
    TNullableStringArray mimeTypesSupported;
    TNullable<std::string> name;
    TNullableStringArray naturalLanguagesSupported;
    TNullable<bool> network;
    TNullableUInt16Array paperSizesSupported;
    TNullableStringArray paperTypesAvailable;
    TNullable<std::string> parameters;
    TNullable<std::string> pnpDeviceId;
    TNullable<std::string> portName;
    TNullableUInt16Array powerManagementCapabilities;
    TNullable<bool> powerManagementSupported;
    TNullableStringArray printerPaperNames;
    TNullable<std::uint32_t> printerState;
    TNullable<std::uint16_t> printerStatus;
    TNullable<std::string> printJobDataType;
    TNullable<std::string> printProcessor;
    TNullable<std::uint32_t> priority;
    TNullable<bool> published;
    TNullable<bool> queued;
    TNullable<bool> rawOnly;
    TNullable<std::string> separatorFile;
    TNullable<std::string> serverName;
    TNullable<bool> shared;
    TNullable<std::string> shareName;
    TNullable<bool> spoolEnabled;
    TNullable<TDateTime> startTime;
    TNullable<std::string> status;
    TNullable<std::uint32_t> statusInfo;
    TNullable<std::string> systemCreationClassName;
    TNullable<std::string> systemName;
    TNullable<TDateTime> timeOfLastReset;
    TNullable<TDateTime> untilTime;
    TNullable<std::uint32_t> verticalResolution;
    TNullable<bool> workOffline;
    TNullable<std::string> icon;  // the printer's icon as text

    // Unsigned numbers go out non-negative, dates as day counts (JSON numbers,
    // not text), arrays only when they have at least one element.
    boost::json::object ToJSON() const;
};

}  // namespace kalv
