/*
 * Turns job and printer records into JSON objects, and job state bits and day counts into text.
 * Two constant tables pair a JSON name with a pointer to a record field, held in a variant; each
 * ToJSON walks its table in order, and std::visit picks the overload that fits the field's type.
 * Job values pass through JobJsonValue, which converts them, while printer fields pass through
 * AddPrinterMember, which also decides whether the member is written at all. Table order is
 * therefore member order in the JSON.
 */
#include "core/OstTypes.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <variant>

namespace kalv {

namespace {

// An entry matches when state and bit share a set bit, so each entry stands for a single bit.
struct TJobStatusName {
    std::uint32_t bit;
    std::string_view name;
};

// Listed in the order pages have always received them: the spooler's bits from
// the lowest up, then ours from the highest down.
constexpr TJobStatusName kJobStatusNames[] = {
    {kJobStatusPaused, "PAUSED"},
    {kJobStatusError, "ERROR"},
    {kJobStatusDeleting, "DELETING"},
    {kJobStatusSpooling, "SPOOLING"},
    {kJobStatusPrinting, "PRINTING"},
    {kJobStatusOffline, "OFFLINE"},
    {kJobStatusPaperOut, "PAPEROUT"},
    {kJobStatusPrinted, "PRINTED"},
    {kJobStatusDeleted, "DELETED"},
    {kJobStatusBlockedDevq, "BLOCKED_DEVQ"},
    {kJobStatusUserIntervention, "USER_INTERVENTION"},
    {kJobStatusRestart, "RESTART"},
    {kJobStatusComplete, "COMPLETE"},
    {kJobStatusRetained, "RETAINED"},
    {SUBSCRIPTION_TIMEOUT, "SUBSCRIPTION_TIMEOUT"},
    {WATCH_UNAVAILABLE, "WATCH_UNAVAILABLE"},
    {NOT_IN_QUEUE, "NOT_IN_QUEUE"},
};

constexpr double kSecondsPerDay = 86400.0;
constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 counted from 1899-12-30
// An integer, so that JobDateText can split a time into days and milliseconds without rounding.
constexpr std::int64_t kMillisecondsPerDay = 86'400'000;

// ---- Print-job status ----

using TJobField = std::variant<TNullable<std::uint32_t> TPrintJobStatus::*,
                               TNullable<std::string> TPrintJobStatus::*,
                               TNullable<TDateTime> TPrintJobStatus::*>;

// The variant remembers which value type the field has, so one table can mix numbers, texts and
// dates. A field of a further type needs both a new alternative in TJobField and a matching
// JobJsonValue overload, because std::visit compiles its lambda for every alternative.
struct TJobMember {
    std::string_view name;
    TJobField field;
};

// A field reaches the JSON only through a line here; documentName, printerName and userName stay
// out because they are not listed. Names must be unique, since emplace keeps the first member of a
// name and ignores later ones.
constexpr TJobMember kJobMembers[] = {
    {"id", &TPrintJobStatus::jobId},
    {"state", &TPrintJobStatus::state},
    {"state-description", &TPrintJobStatus::stateDescription},
    {"completed-pages", &TPrintJobStatus::completedPages},
    {"date-completed", &TPrintJobStatus::dateCompleted},
    {"date-creation", &TPrintJobStatus::dateCreation},
    {"date-processing", &TPrintJobStatus::dateProcessing},
    {"total-pages", &TPrintJobStatus::totalPages},
    {"priority", &TPrintJobStatus::priority},
    {"total-bytes", &TPrintJobStatus::totalBytes},
    {"printed-bytes", &TPrintJobStatus::printedBytes},
    {"change-reason", &TPrintJobStatus::changeReason},
    {"change-reason-description", &TPrintJobStatus::changeReasonDescription},
    {"outcome", &TPrintJobStatus::outcome},
};

// The cast keeps the 32 bits and reads them as signed: a state of 0x80000000
// (SUBSCRIPTION_TIMEOUT) goes out as -2147483648.
boost::json::value JobJsonValue(std::uint32_t value) { return static_cast<std::int32_t>(value); }
boost::json::value JobJsonValue(const std::string& value) { return boost::json::string(value); }
// TDateTime is a double; this overload is picked only through the date fields.
boost::json::value JobJsonValue(TDateTime value) { return boost::json::string(JobDateText(value)); }

// ---- Printer information ----

using TPrinter = TExtendedInfoPrinter;
using TPrinterField =
    std::variant<TNullable<std::uint32_t> TPrinter::*, TNullable<std::uint16_t> TPrinter::*,
                 TNullable<bool> TPrinter::*, TNullable<std::string> TPrinter::*,
                 TNullable<TDateTime> TPrinter::*, TNullableStringArray TPrinter::*,
                 TNullableUInt16Array TPrinter::*>;

// Works like TJobMember, but the alternatives also include whole arrays, which are fields without
// a TNullable around them.
struct TPrinterMember {
    std::string_view name;
    TPrinterField field;
};

constexpr TPrinterMember kPrinterMembers[] = {
    {"Attributes", &TPrinter::attributes},
    {"Availability", &TPrinter::availability},
    {"AvailableJobSheets", &TPrinter::availableJobSheets},
    {"AveragePagesPerMinute", &TPrinter::averagePagesPerMinute},
    {"Capabilities", &TPrinter::capabilities},
    {"CapabilityDescriptions", &TPrinter::capabilityDescriptions},
    {"Caption", &TPrinter::caption},
    {"CharSetsSupported", &TPrinter::charSetsSupported},
    {"Comment", &TPrinter::comment},
    {"ConfigManagerErrorCode", &TPrinter::configManagerErrorCode},
    {"ConfigManagerUserConfig", &TPrinter::configManagerUserConfig},
    {"CreationClassName", &TPrinter::creationClassName},
    {"CurrentCapabilities", &TPrinter::currentCapabilities},
    {"CurrentCharSet", &TPrinter::currentCharSet},
    {"CurrentLanguage", &TPrinter::currentLanguage},
    {"CurrentMimeType", &TPrinter::currentMimeType},
    {"CurrentNaturalLanguage", &TPrinter::currentNaturalLanguage},
    {"CurrentPaperType", &TPrinter::currentPaperType},
    {"IsDefault", &TPrinter::isDefault},
    {"DefaultCapabilities", &TPrinter::defaultCapabilities},
    {"DefaultCopies", &TPrinter::defaultCopies},
    {"DefaultLanguage", &TPrinter::defaultLanguage},
    {"DefaultMimeType", &TPrinter::defaultMimeType},
    {"DefaultNumberUp", &TPrinter::defaultNumberUp},
    {"DefaultPaperType", &TPrinter::defaultPaperType},
    {"DefaultPriority", &TPrinter::defaultPriority},
    {"Description", &TPrinter::description},
    {"DetectedErrorState", &TPrinter::detectedErrorState},
    {"DeviceID", &TPrinter::deviceId},
    {"Direct", &TPrinter::direct},
    {"DoCompleteFirst", &TPrinter::doCompleteFirst},
    {"DriverName", &TPrinter::driverName},
    {"EnableBIDI", &TPrinter::enableBidi},
    {"EnableDevQueryPrint", &TPrinter::enableDevQueryPrint},
    {"ErrorCleared", &TPrinter::errorCleared},
    {"ErrorDescription", &TPrinter::errorDescription},
    {"ErrorInformation", &TPrinter::errorInformation},
    {"ExtendedDetectedErrorState", &TPrinter::extendedDetectedErrorState},
    {"ExtendedPrinterStatus", &TPrinter::extendedPrinterStatus},
    {"Hidden", &TPrinter::hidden},
    {"HorizontalResolution", &TPrinter::horizontalResolution},
    {"InstallDate", &TPrinter::installDate},
    {"Icon", &TPrinter::icon},
    {"JobCountSinceLastReset", &TPrinter::jobCountSinceLastReset},
    {"KeepPrintedJobs", &TPrinter::keepPrintedJobs},
    {"LanguagesSupported", &TPrinter::languagesSupported},
    {"LanguagesSupportedNames", &TPrinter::languagesSupportedNames},
    {"LastErrorCode", &TPrinter::lastErrorCode},
    {"Local", &TPrinter::local},
    {"Location", &TPrinter::location},
    {"MarkingTechnology", &TPrinter::markingTechnology},
    {"MaxCopies", &TPrinter::maxCopies},
    {"MaxNumberUp", &TPrinter::maxNumberUp},
    {"MaxSizeSupported", &TPrinter::maxSizeSupported},
    {"MimeTypesSupported", &TPrinter::mimeTypesSupported},
    {"Name", &TPrinter::name},
    {"NaturalLanguagesSupported", &TPrinter::naturalLanguagesSupported},
    {"Network", &TPrinter::network},
    {"PaperSizesSupported", &TPrinter::paperSizesSupported},
    {"PaperTypesAvailable", &TPrinter::paperTypesAvailable},
    {"Parameters", &TPrinter::parameters},
    {"PNPDeviceID", &TPrinter::pnpDeviceId},
    {"PortName", &TPrinter::portName},
    {"PowerManagementCapabilities", &TPrinter::powerManagementCapabilities},
    {"PowerManagementSupported", &TPrinter::powerManagementSupported},
    {"PrinterPaperNames", &TPrinter::printerPaperNames},
    {"PrinterState", &TPrinter::printerState},
    {"PrinterStatus", &TPrinter::printerStatus},
    {"PrintJobDataType", &TPrinter::printJobDataType},
    {"PrintProcessor", &TPrinter::printProcessor},
    {"Priority", &TPrinter::priority},
    {"Published", &TPrinter::published},
    {"Queued", &TPrinter::queued},
    {"RawOnly", &TPrinter::rawOnly},
    {"SeparatorFile", &TPrinter::separatorFile},
    {"ServerName", &TPrinter::serverName},
    {"Shared", &TPrinter::shared},
    {"ShareName", &TPrinter::shareName},
    {"SpoolEnabled", &TPrinter::spoolEnabled},
    {"StartTime", &TPrinter::startTime},
    {"Status", &TPrinter::status},
    {"StatusInfo", &TPrinter::statusInfo},
    {"SystemCreationClassName", &TPrinter::systemCreationClassName},
    {"SystemName", &TPrinter::systemName},
    {"TimeOfLastReset", &TPrinter::timeOfLastReset},
    {"UntilTime", &TPrinter::untilTime},
    {"VerticalResolution", &TPrinter::verticalResolution},
    {"WorkOffline", &TPrinter::workOffline},
};
// Compares the table with a fixed number, not with the record itself: a new field in
// TExtendedInfoPrinter needs its own line above and a higher count here.
static_assert(std::size(kPrinterMembers) == 88, "every printer field has its member");

// Serves the Boolean and 16-bit fields. For the other field types the non-template overloads below
// match equally well and are therefore preferred.
template <typename T>
void AddPrinterMember(boost::json::object& json, std::string_view name, const TNullable<T>& field) {
    if (field.HasValue()) json.emplace(name, field.GetValue());
}

void AddPrinterMember(boost::json::object& json, std::string_view name,
                      const TNullable<std::uint32_t>& field) {
    // Widened while still unsigned, so 4294967295 is written as it is, where JobJsonValue would
    // make it -1.
    if (field.HasValue()) json.emplace(name, std::uint64_t{field.GetValue()});
}

void AddPrinterMember(boost::json::object& json, std::string_view name,
                      const TNullable<std::string>& field) {
    // A text that was set to "" is still written, as an empty string; only an absent one leaves no
    // member.
    if (field.HasValue()) json.emplace(name, boost::json::string(field.GetValue()));
}

// A day count that is not finite would serialise as "NaN" or similar and make
// the whole printer list unreadable to the page, so such a date counts as absent.
void AddPrinterMember(boost::json::object& json, std::string_view name,
                      const TNullable<TDateTime>& field) {
    // HasValue must be tested first, because GetValue throws on an absent value. The number
    // written is the raw day count, not the text that job dates get.
    if (field.HasValue() && std::isfinite(field.GetValue())) json.emplace(name, field.GetValue());
}

void AddPrinterMember(boost::json::object& json, std::string_view name,
                      const TNullableStringArray& field) {
    // Looks at the array's length, not at its elements: an array holding nothing but absent values
    // is still written, as an empty JSON array.
    if (!field.empty()) AddNullableStringArray(json, name, field);
}

void AddPrinterMember(boost::json::object& json, std::string_view name,
                      const TNullableUInt16Array& field) {
    if (!field.empty()) AddNullableUInt16Array(json, name, field);
}

}  // namespace

// Walks the table rather than the bits, which fixes the order: 0x60000001 gives PAUSED,
// WATCH_UNAVAILABLE, NOT_IN_QUEUE. The views point at string literals, so they stay valid after
// the vector is gone.
std::vector<std::string_view> JobStatusNames(std::uint32_t state) {
    std::vector<std::string_view> names;
    for (const auto& entry : kJobStatusNames)
        if (state & entry.bit) names.push_back(entry.name);
    return names;
}

// A state of 0x12 gives "ERROR,PRINTING". A state with only unknown bits gives "", just like 0.
std::string JobStatusText(std::uint32_t state) {
    std::string text;
    for (const auto name : JobStatusNames(state)) {
        if (!text.empty()) text += ',';
        text += name;
    }
    return text;
}

// The fraction of the division is the time of day: 43200 seconds give 0.5 + 25569 = 25569.5, noon
// on 1970-01-01. Times before 1970 work too, as -86400 gives 25568.
TDateTime UnixTimeToDateTime(double unixSeconds) {
    return unixSeconds / kSecondsPerDay + kUnixEpochDays;
}

TDateTime CurrentDateTime() {
    // A duration in double seconds keeps the part below one second, which a whole-second count
    // would drop.
    const std::chrono::duration<double> sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return UnixTimeToDateTime(sinceEpoch.count());
}

// Works in whole milliseconds counted from 1899-12-30: it rounds once, splits the count into a day
// and a time within that day, and leaves the calendar to std::chrono.
std::string JobDateText(TDateTime value) {
    using namespace std::chrono;
    constexpr double kFirstDay = -693593.0;  // 0001-01-01
    constexpr double kDayAfterLast = 2958466.0;  // 10000-01-01
    // NaN would pass both comparisons, so it needs the test of its own. The bounds also keep the
    // product below well inside 64 bits. The upper bound is exclusive: 2958465.5 is noon on
    // 9999-12-31, while 2958466 throws.
    if (!std::isfinite(value) || value < kFirstDay || value >= kDayAfterLast)
        throw std::out_of_range("date-time out of range: " + std::to_string(value));

    // Most times of day have no exact binary fraction, so cutting off instead of rounding could
    // show the second before. Rounding ahead of the split also lets a carry reach the date:
    // 25569.999999999 becomes exactly day 25570 and prints as "1970-01-02".
    const std::int64_t milliseconds = std::llround(value * static_cast<double>(kMillisecondsPerDay));
    std::int64_t dayCount = milliseconds / kMillisecondsPerDay;
    std::int64_t millisecondOfDay = milliseconds % kMillisecondsPerDay;
    // Integer division cuts towards zero, so dates before 1899-12-30 can leave a negative
    // remainder. For -0.25 the split gives day 0 and -21600000 ms; the correction makes it day -1
    // and 64800000 ms, which is 1899-12-29 18:00:00.
    if (millisecondOfDay < 0) {
        millisecondOfDay += kMillisecondsPerDay;
        --dayCount;
    }
    const year_month_day date{sys_days{1899y / December / 30} + days{dayCount}};
    // Rounding can carry the last fraction of a millisecond of 9999-12-31 into the year 10000,
    // which the range test on the raw value cannot see.
    if (date.year() > 9999y) throw std::out_of_range("date-time out of range: " + std::to_string(value));
    const std::int64_t secondOfDay = millisecondOfDay / 1000;

    // The longest result has 19 characters, as the year is between 1 and 9999 here, so neither
    // call truncates and length is the true length of the text.
    char text[32];
    int length = std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                               static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    // Half a second past midnight has already become second 0 and prints as the date alone. Second
    // 45296 gives 45296 / 3600 = 12, 754 % 60 = 34 and 45296 % 60 = 56, so " 12:34:56".
    if (secondOfDay != 0)
        length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length),
                                " %02d:%02d:%02d", static_cast<int>(secondOfDay / 3600),
                                static_cast<int>(secondOfDay / 60 % 60), static_cast<int>(secondOfDay % 60));
    return std::string(text, static_cast<std::size_t>(length));
}

// A date that is set but that JobDateText rejects makes the whole call throw, so the caller gets
// no partial object.
boost::json::object TPrintJobStatus::ToJSON() const {
    boost::json::object json;
    for (const auto& member : kJobMembers) {
        std::visit(
            [&](auto field) {
                const auto& nullable = this->*field;
                // An absent field leaves no member at all, not a null. The type behind the field
                // pointer selects the JobJsonValue overload at compile time.
                if (nullable.HasValue()) json.emplace(member.name, JobJsonValue(nullable.GetValue()));
            },
            member.field);
    }
    return json;
}

// A date that is not finite is left out here instead of throwing as in the job record, so one bad
// field does not cost the others.
boost::json::object TExtendedInfoPrinter::ToJSON() const {
    boost::json::object json;
    for (const auto& member : kPrinterMembers)
        std::visit([&](auto field) { AddPrinterMember(json, member.name, this->*field); }, member.field);
    return json;
}

}  // namespace kalv
