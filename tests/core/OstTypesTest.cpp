/*
 * Checks the names of job status bits, the conversion and printing of dates, and the JSON form of
 * two records, one for a print job and one for a printer. Dates are day counts with the time of
 * day as the fraction, and the sample dates at the top serve both the date tests and the job
 * tests. Both records leave out absent members and write the others in a fixed order, whatever
 * order they were set in. They differ in form: the job record writes dates as text and 32-bit
 * numbers as signed, the printer record writes dates as day counts and numbers as unsigned.
 */
#include "core/OstTypes.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace kalv;

namespace {

// Days from 1899-12-30, which is day 0, to 2000-01-01.
constexpr TDateTime kFirstOf2000 = 36526.0;
// 14:05:09 is 50709 seconds, about 0.5869 of a day. The fraction has no exact binary form, so
// adding it to a day count also tests how the seconds are recovered.
constexpr TDateTime kTimeOfDay140509 = (14 * 3600 + 5 * 60 + 9) / 86400.0;

// Lists the keys in the order the object holds them, which in boost::json is the order of
// insertion. Each key is copied into a string of its own, so the names stay valid when the object
// passed in was a temporary.
std::vector<std::string> MemberNames(const boost::json::object& json) {
    std::vector<std::string> names;
    for (const auto& member : json) names.emplace_back(member.key());
    return names;
}

}  // namespace

// ---- Job status bit names ----

TEST(JobStatusNames, EachBitHasItsName) {
    struct TCase {
        std::uint32_t bit;
        const char* name;
    };
    // One bit at a time, so that a name attached to the wrong bit cannot hide behind its
    // neighbours in a joined text.
    const TCase cases[] = {
        {0x1, "PAUSED"},          {0x2, "ERROR"},
        {0x4, "DELETING"},        {0x8, "SPOOLING"},
        {0x10, "PRINTING"},       {0x20, "OFFLINE"},
        {0x40, "PAPEROUT"},       {0x80, "PRINTED"},
        {0x100, "DELETED"},       {0x200, "BLOCKED_DEVQ"},
        {0x400, "USER_INTERVENTION"}, {0x800, "RESTART"},
        {0x1000, "COMPLETE"},     {0x2000, "RETAINED"},
        {SUBSCRIPTION_TIMEOUT, "SUBSCRIPTION_TIMEOUT"},
        {WATCH_UNAVAILABLE, "WATCH_UNAVAILABLE"},
        {NOT_IN_QUEUE, "NOT_IN_QUEUE"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(JobStatusText(testCase.bit), testCase.name);
    }
}

TEST(JobStatusNames, SeveralBitsAreJoinedInTableOrder) {
    // The numbers themselves are fixed here as well, since the test above takes these three from
    // the constants and would still pass if two of them traded values.
    EXPECT_EQ(SUBSCRIPTION_TIMEOUT, 0x80000000u);
    EXPECT_EQ(WATCH_UNAVAILABLE, 0x40000000u);
    EXPECT_EQ(NOT_IN_QUEUE, 0x20000000u);

    struct TCase {
        std::uint32_t state;
        const char* text;
    };
    // The state is split into bits and their names are joined with commas, without spaces: 0x1090
    // is 0x1000 + 0x80 + 0x10. The text starts with the lowest named bit and goes up to 0x2000,
    // then the three high bits follow from the top down, so 0x80000000 comes before 0x20000000. A
    // bit without a name leaves no trace, not even a comma.
    const TCase cases[] = {
        {0, ""},
        {0x4000, ""},  // a bit without a name
        {0x81, "PAUSED,PRINTED"},
        {0x1090, "PRINTING,PRINTED,COMPLETE"},
        {0x2080, "PRINTED,RETAINED"},
        {0xE0000000, "SUBSCRIPTION_TIMEOUT,WATCH_UNAVAILABLE,NOT_IN_QUEUE"},
        {0x20000102, "ERROR,DELETED,NOT_IN_QUEUE"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.state);
        EXPECT_EQ(JobStatusText(testCase.state), testCase.text);
    }
    // The same split as a list instead of a joined text. The elements are string views, so what
    // they point to has to outlive the list.
    EXPECT_EQ(JobStatusNames(0x81), (std::vector<std::string_view>{"PAUSED", "PRINTED"}));
}

// ---- Dates ----

TEST(DateTimeConversion, UnixTimeCountsDaysFrom18991230) {
    struct TCase {
        double unixSeconds;
        TDateTime expected;
    };
    // The result is 25569 + seconds / 86400, where 25569 is the day count of 1970-01-01. For
    // 946684800 that is 25569 + 10957 = 36526, and for 1797516309 it is 46373 with 50709 seconds
    // left over. The negative row shows that times before 1970 count backwards.
    const TCase cases[] = {
        {0, 25569.0},
        {43200, 25569.5},
        {86400, 25570.0},
        {-86400, 25568.0},
        {946684800, kFirstOf2000},
        {1797516309, 46373.0 + kTimeOfDay140509},  // 2026-12-17 14:05:09 UTC
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.unixSeconds);
        EXPECT_DOUBLE_EQ(UnixTimeToDateTime(testCase.unixSeconds), testCase.expected);
    }
}

TEST(DateTimeConversion, CurrentDateTimeIsUnixTimeNow) {
    // Read before CurrentDateTime is called, so the two moments differ slightly. The tolerance is
    // 60 seconds expressed in days, which allows for a slow machine but not for a local time that
    // is hours away from UTC.
    const auto unixNow = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
    EXPECT_NEAR(CurrentDateTime(), UnixTimeToDateTime(unixNow.count()), 60.0 / 86400.0);
}

TEST(JobDateText, FixedFormatWithTheTimeLeftOutAtMidnight) {
    struct TCase {
        TDateTime value;
        const char* text;
    };
    // The time is left out when the value falls in the first second of the day: 0.4 seconds after
    // midnight prints the date alone, one full second prints 00:00:01. Day 0 is a date like any
    // other, and negative values lie before it. The last two rows are the ends of the accepted
    // range, from the first day of year 1 to the last second of year 9999.
    const TCase cases[] = {
        {kFirstOf2000, "2000-01-01"},
        {kFirstOf2000 + kTimeOfDay140509, "2000-01-01 14:05:09"},
        {kFirstOf2000 + 0.4 / 86400.0, "2000-01-01"},  // milliseconds do not count
        {kFirstOf2000 + 1.0 / 86400.0, "2000-01-01 00:00:01"},
        {0.0, "1899-12-30"},
        {25569.5, "1970-01-01 12:00:00"},
        {45351.75, "2024-02-29 18:00:00"},
        {UnixTimeToDateTime(1797516309), "2026-12-17 14:05:09"},
        {-693593.0, "0001-01-01"},
        {2958465.0 + 86399.0 / 86400.0, "9999-12-31 23:59:59"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        EXPECT_EQ(JobDateText(testCase.value), testCase.text);
    }
}

TEST(JobDateText, RefusesValuesThatAreNoDate) {
    // -693594 is the day before 0001-01-01 and 2958466 the day after 9999-12-31, each one step
    // outside the range accepted above. NaN needs care in the check, because every comparison of
    // it with < or > is false and a plain test for "too small or too large" lets it through.
    const TDateTime cases[] = {std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(), -693594.0, 2958466.0, 1e300};
    for (const auto value : cases) {
        SCOPED_TRACE(value);
        EXPECT_THROW(JobDateText(value), std::out_of_range);
    }
}

// ---- Print-job status ----

TEST(PrintJobStatusJson, NewStatusWritesAnEmptyObject) {
    // A status in which nothing was set gives an object without members, not a list of nulls.
    EXPECT_EQ(boost::json::serialize(TPrintJobStatus().ToJSON()), "{}");
}

// Set in the order outcome, id, and written as id, outcome. The document name has a value here and
// still does not appear, while priority is missing because its value is absent.
TEST(PrintJobStatusJson, OnlyPresentMembersAreWritten) {
    TPrintJobStatus status;
    status.outcome.SetValue("printed");
    status.jobId.SetValue(7);
    status.documentName.SetValue("report.pdf");
    status.priority = TNullable<std::uint32_t>();  // present as a field, absent as a value
    EXPECT_EQ(boost::json::serialize(status.ToJSON()), R"({"id":7,"outcome":"printed"})");
}

TEST(PrintJobStatusJson, EveryMemberInItsOrderAndNoNames) {
    // All fields are filled, yet document name, printer name and user name must not turn up in the
    // text below.
    TPrintJobStatus status;
    status.jobId.SetValue(7);
    status.documentName.SetValue("report.pdf");
    status.priority.SetValue(1);
    // 0x80000000 + 0x10 is 2147483664. Written as a signed 32-bit number it becomes 2147483664 -
    // 4294967296 = -2147483632, the state expected below.
    status.state.SetValue(SUBSCRIPTION_TIMEOUT | kJobStatusPrinting);
    // The description is a field of its own that the caller fills; setting the state does not
    // produce it. Its names come in table order, so PRINTING stands first although the other bit
    // is named first here.
    status.stateDescription.SetValue(JobStatusText(SUBSCRIPTION_TIMEOUT | kJobStatusPrinting));
    status.dateCreation.SetValue(kFirstOf2000 + kTimeOfDay140509);
    // Midnight exactly, so the text expected below is the date alone, whereas the creation date
    // carries its time.
    status.dateProcessing.SetValue(kFirstOf2000);
    status.dateCompleted.SetValue(46373.5);
    status.totalPages.SetValue(3);
    status.completedPages.SetValue(2);
    status.printerName.SetValue("Office");
    status.userName.SetValue("anna");
    status.totalBytes.SetValue(4294967295u);
    status.printedBytes.SetValue(100);
    status.changeReason.SetValue(0x400);
    status.changeReasonDescription.SetValue("DELETE_JOB");
    status.outcome.SetValue("unconfirmed");

    EXPECT_EQ(boost::json::serialize(status.ToJSON()),
              R"({"id":7,"state":-2147483632,"state-description":"PRINTING,SUBSCRIPTION_TIMEOUT",)"
              R"("completed-pages":2,"date-completed":"2026-12-17 12:00:00",)"
              R"("date-creation":"2000-01-01 14:05:09","date-processing":"2000-01-01",)"
              R"("total-pages":3,"priority":1,"total-bytes":-1,"printed-bytes":100,)"
              R"("change-reason":1024,"change-reason-description":"DELETE_JOB","outcome":"unconfirmed"})");
}

TEST(PrintJobStatusJson, NumbersAreSigned32Bit) {
    struct TCase {
        std::uint32_t value;
        const char* json;
    };
    // The same 32 bits read as a signed number: up to 2147483647 nothing changes, and from
    // 2147483648 on 4294967296 is subtracted, which turns 4294967295 into -1. A reader that wants
    // the unsigned count has to undo this.
    const TCase cases[] = {
        {0, R"({"total-bytes":0})"},
        {2147483647u, R"({"total-bytes":2147483647})"},
        {2147483648u, R"({"total-bytes":-2147483648})"},
        {4294967295u, R"({"total-bytes":-1})"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.value);
        TPrintJobStatus status;
        status.totalBytes.SetValue(testCase.value);
        EXPECT_EQ(boost::json::serialize(status.ToJSON()), testCase.json);
    }
    // State follows the same rule as the byte count, so the highest status bit makes the number
    // negative.
    TPrintJobStatus highestBit;
    highestBit.state.SetValue(0x80000000u);
    EXPECT_EQ(boost::json::serialize(highestBit.ToJSON()), R"({"state":-2147483648})");
}

// ---- Printer information ----

namespace {

// The form a member takes in the JSON. Two kinds can share a JSON type, as the 32-bit and 16-bit
// numbers do; they are kept apart because their sample values differ.
enum class EKind { U32, U16, Bool, Text, Date, Texts, Numbers };

// One expected member: its key, and the kind that selects which sample value it must carry.
struct TPrinterRow {
    const char* name;
    EKind kind;
};

// The members pages receive, in order; "Icon" follows "InstallDate".
const TPrinterRow kPrinterRows[] = {
    {"Attributes", EKind::U32}, {"Availability", EKind::U16}, {"AvailableJobSheets", EKind::Texts},
    {"AveragePagesPerMinute", EKind::U32}, {"Capabilities", EKind::Numbers},
    {"CapabilityDescriptions", EKind::Texts}, {"Caption", EKind::Text}, {"CharSetsSupported", EKind::Texts},
    {"Comment", EKind::Text}, {"ConfigManagerErrorCode", EKind::U32}, {"ConfigManagerUserConfig", EKind::Bool},
    {"CreationClassName", EKind::Text}, {"CurrentCapabilities", EKind::Numbers},
    {"CurrentCharSet", EKind::Text}, {"CurrentLanguage", EKind::U16}, {"CurrentMimeType", EKind::Text},
    {"CurrentNaturalLanguage", EKind::Text}, {"CurrentPaperType", EKind::Text}, {"IsDefault", EKind::Bool},
    {"DefaultCapabilities", EKind::Numbers}, {"DefaultCopies", EKind::U32}, {"DefaultLanguage", EKind::U16},
    {"DefaultMimeType", EKind::Text}, {"DefaultNumberUp", EKind::U32}, {"DefaultPaperType", EKind::Text},
    {"DefaultPriority", EKind::U32}, {"Description", EKind::Text}, {"DetectedErrorState", EKind::U16},
    {"DeviceID", EKind::Text}, {"Direct", EKind::Bool}, {"DoCompleteFirst", EKind::Bool},
    {"DriverName", EKind::Text}, {"EnableBIDI", EKind::Bool}, {"EnableDevQueryPrint", EKind::Bool},
    {"ErrorCleared", EKind::Bool}, {"ErrorDescription", EKind::Text}, {"ErrorInformation", EKind::Texts},
    {"ExtendedDetectedErrorState", EKind::U16}, {"ExtendedPrinterStatus", EKind::U16},
    {"Hidden", EKind::Bool}, {"HorizontalResolution", EKind::U32}, {"InstallDate", EKind::Date},
    {"Icon", EKind::Text}, {"JobCountSinceLastReset", EKind::U32}, {"KeepPrintedJobs", EKind::Bool},
    {"LanguagesSupported", EKind::Numbers}, {"LanguagesSupportedNames", EKind::Texts},
    {"LastErrorCode", EKind::U32}, {"Local", EKind::Bool}, {"Location", EKind::Text},
    {"MarkingTechnology", EKind::U16}, {"MaxCopies", EKind::U32}, {"MaxNumberUp", EKind::U32},
    {"MaxSizeSupported", EKind::U32}, {"MimeTypesSupported", EKind::Texts}, {"Name", EKind::Text},
    {"NaturalLanguagesSupported", EKind::Texts}, {"Network", EKind::Bool},
    {"PaperSizesSupported", EKind::Numbers}, {"PaperTypesAvailable", EKind::Texts},
    {"Parameters", EKind::Text}, {"PNPDeviceID", EKind::Text}, {"PortName", EKind::Text},
    {"PowerManagementCapabilities", EKind::Numbers}, {"PowerManagementSupported", EKind::Bool},
    {"PrinterPaperNames", EKind::Texts}, {"PrinterState", EKind::U32}, {"PrinterStatus", EKind::U16},
    {"PrintJobDataType", EKind::Text}, {"PrintProcessor", EKind::Text}, {"Priority", EKind::U32},
    {"Published", EKind::Bool}, {"Queued", EKind::Bool}, {"RawOnly", EKind::Bool},
    {"SeparatorFile", EKind::Text}, {"ServerName", EKind::Text}, {"Shared", EKind::Bool},
    {"ShareName", EKind::Text}, {"SpoolEnabled", EKind::Bool}, {"StartTime", EKind::Date},
    {"Status", EKind::Text}, {"StatusInfo", EKind::U32}, {"SystemCreationClassName", EKind::Text},
    {"SystemName", EKind::Text}, {"TimeOfLastReset", EKind::Date}, {"UntilTime", EKind::Date},
    {"VerticalResolution", EKind::U32}, {"WorkOffline", EKind::Bool},
};

// Noon on 1970-01-01. The half day is exact in binary, and the fraction shows that the time of day
// is not dropped.
constexpr TDateTime kSampleDate = 25569.5;

// One overload for each field type, so the compiler picks the sample from the type of the field.
// The value must match what ExpectValueOfKind expects for that kind; change the two together. The
// largest unsigned number would come out as -1 if the printer record used the signed form of the
// job record.
void Fill(TNullable<std::uint32_t>& field) { field.SetValue(4294967295u); }
void Fill(TNullable<std::uint16_t>& field) { field.SetValue(65535); }
void Fill(TNullable<bool>& field) { field.SetValue(true); }
void Fill(TNullable<std::string>& field) { field.SetValue("x"); }
void Fill(TNullable<TDateTime>& field) { field.SetValue(kSampleDate); }
// One present and one absent element, so the expected ["x"] also proves that absent elements are
// skipped.
void Fill(TNullableStringArray& field) { field = {TNullable<std::string>("x"), TNullable<std::string>()}; }
// Here the absent element comes first, so a writer that stops at the first gap would give an empty
// array.
void Fill(TNullableUInt16Array& field) { field = {TNullable<std::uint16_t>(), TNullable<std::uint16_t>(65535)}; }

// Gives every field a value so that ToJSON has no reason to leave one out. A new printer field
// needs a line here and a row in kPrinterRows: with one of the two, the size check in the test
// fails, but with neither, the field stays absent and goes unnoticed. The order of the calls has
// no effect on the output.
void FillEveryField(TExtendedInfoPrinter& p) {
    Fill(p.attributes); Fill(p.availability); Fill(p.availableJobSheets); Fill(p.averagePagesPerMinute);
    Fill(p.capabilities); Fill(p.capabilityDescriptions); Fill(p.caption); Fill(p.charSetsSupported);
    Fill(p.comment); Fill(p.configManagerErrorCode); Fill(p.configManagerUserConfig);
    Fill(p.creationClassName); Fill(p.currentCapabilities); Fill(p.currentCharSet);
    Fill(p.currentLanguage); Fill(p.currentMimeType); Fill(p.currentNaturalLanguage);
    Fill(p.currentPaperType); Fill(p.isDefault); Fill(p.defaultCapabilities); Fill(p.defaultCopies);
    Fill(p.defaultLanguage); Fill(p.defaultMimeType); Fill(p.defaultNumberUp); Fill(p.defaultPaperType);
    Fill(p.defaultPriority); Fill(p.description); Fill(p.detectedErrorState); Fill(p.deviceId);
    Fill(p.direct); Fill(p.doCompleteFirst); Fill(p.driverName); Fill(p.enableBidi);
    Fill(p.enableDevQueryPrint); Fill(p.errorCleared); Fill(p.errorDescription); Fill(p.errorInformation);
    Fill(p.extendedDetectedErrorState); Fill(p.extendedPrinterStatus); Fill(p.hidden);
    Fill(p.horizontalResolution); Fill(p.installDate); Fill(p.jobCountSinceLastReset);
    Fill(p.keepPrintedJobs); Fill(p.languagesSupported); Fill(p.languagesSupportedNames);
    Fill(p.lastErrorCode); Fill(p.local); Fill(p.location); Fill(p.markingTechnology); Fill(p.maxCopies);
    Fill(p.maxNumberUp); Fill(p.maxSizeSupported); Fill(p.mimeTypesSupported); Fill(p.name);
    Fill(p.naturalLanguagesSupported); Fill(p.network); Fill(p.paperSizesSupported);
    Fill(p.paperTypesAvailable); Fill(p.parameters); Fill(p.pnpDeviceId); Fill(p.portName);
    Fill(p.powerManagementCapabilities); Fill(p.powerManagementSupported); Fill(p.printerPaperNames);
    Fill(p.printerState); Fill(p.printerStatus); Fill(p.printJobDataType); Fill(p.printProcessor);
    Fill(p.priority); Fill(p.published); Fill(p.queued); Fill(p.rawOnly); Fill(p.separatorFile);
    Fill(p.serverName); Fill(p.shared); Fill(p.shareName); Fill(p.spoolEnabled); Fill(p.startTime);
    Fill(p.status); Fill(p.statusInfo); Fill(p.systemCreationClassName); Fill(p.systemName);
    Fill(p.timeOfLastReset); Fill(p.untilTime); Fill(p.verticalResolution); Fill(p.workOffline);
    Fill(p.icon);
}

// Compares the serialized text, which checks type and value at once: 65535 as a string would show
// its quotes. Has to return void because of the ASSERT in the date case.
void ExpectValueOfKind(const boost::json::value& value, EKind kind) {
    switch (kind) {
    case EKind::U32: EXPECT_EQ(boost::json::serialize(value), "4294967295"); break;
    case EKind::U16: EXPECT_EQ(boost::json::serialize(value), "65535"); break;
    case EKind::Bool: EXPECT_EQ(boost::json::serialize(value), "true"); break;
    case EKind::Text: EXPECT_EQ(boost::json::serialize(value), R"("x")"); break;
    case EKind::Texts: EXPECT_EQ(boost::json::serialize(value), R"(["x"])"); break;
    case EKind::Numbers: EXPECT_EQ(boost::json::serialize(value), "[65535]"); break;
    // Compared as a number, since the text of a double depends on how the library formats it. The
    // ASSERT comes first because as_double needs a value held as a double; on failure it leaves
    // this helper, and the caller goes on with the next member.
    case EKind::Date:
        ASSERT_TRUE(value.is_double());
        EXPECT_DOUBLE_EQ(value.as_double(), kSampleDate);
        break;
    }
}

}  // namespace

TEST(ExtendedInfoPrinterJson, NewRecordWritesAnEmptyObject) {
    // Holds for the array members too: they start out empty and are then left out, not written as
    // [].
    EXPECT_EQ(boost::json::serialize(TExtendedInfoPrinter().ToJSON()), "{}");
}

TEST(ExtendedInfoPrinterJson, EveryMemberInItsOrderWithItsForm) {
    TExtendedInfoPrinter printer;
    FillEveryField(printer);
    const auto json = printer.ToJSON();

    // Must be an ASSERT: the loop below advances the JSON member once per row without checking for
    // the end, so with fewer members than rows it would run past the last one.
    ASSERT_EQ(json.size(), std::size(kPrinterRows));
    auto member = json.begin();
    // Rows and members are walked in step, so one member out of place reports a mismatch for every
    // row it shifts, and the first one reported is where to look.
    for (const auto& row : kPrinterRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(member->key(), row.name);
        ExpectValueOfKind(member->value(), row.kind);
        ++member;
    }
}

// The fields are set in a different order from the one expected, so the order must come from
// ToJSON. Icon is the member to watch: it comes right after InstallDate, not before it as the
// alphabet would have it. The job count of 0 is a present value and keeps its place.
TEST(ExtendedInfoPrinterJson, IconFollowsInstallDate) {
    TExtendedInfoPrinter printer;
    printer.icon.SetValue("iVBORw0KGgo=");
    printer.name.SetValue("Office");
    printer.jobCountSinceLastReset.SetValue(0);
    printer.installDate.SetValue(UnixTimeToDateTime(0));
    EXPECT_EQ(MemberNames(printer.ToJSON()),
              (std::vector<std::string>{"InstallDate", "Icon", "JobCountSinceLastReset", "Name"}));
}

TEST(ExtendedInfoPrinterJson, ArraysAreLeftOutOnlyWhenEmpty) {
    using S = TNullable<std::string>;
    struct TCase {
        const char* label;
        TNullableStringArray paperNames;
        const char* json;
    };
    // Whether the member appears depends on the number of elements, not on how many of them are
    // present. An array with one absent element is not empty, so it is written, and as that
    // element is skipped the result is []. The array writer alone would add the member for an
    // empty array too; leaving it out is the record's own rule.
    const TCase cases[] = {
        {"empty", {}, R"({"Name":"Office"})"},
        {"one absent element", {S()}, R"({"Name":"Office","PrinterPaperNames":[]})"},
        {"absent ones skipped", {S("A4"), S(), S("Letter")},
         R"({"Name":"Office","PrinterPaperNames":["A4","Letter"]})"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        TExtendedInfoPrinter printer;
        printer.name.SetValue("Office");
        printer.printerPaperNames = testCase.paperNames;
        EXPECT_EQ(boost::json::serialize(printer.ToJSON()), testCase.json);
    }
}

TEST(ExtendedInfoPrinterJson, AbsentScalarsAreLeftOut) {
    TExtendedInfoPrinter printer;
    // False and the empty comment are present values and are written. The location was set and
    // then cleared, so it must disappear again, without leaving a null or its old text.
    printer.isDefault.SetValue(false);
    printer.statusInfo.SetValue(3);
    printer.comment.SetValue("");
    printer.location.SetValue("hall");
    printer.location.Clear();
    EXPECT_EQ(boost::json::serialize(printer.ToJSON()), R"({"Comment":"","IsDefault":false,"StatusInfo":3})");
}

TEST(ExtendedInfoPrinterJson, DatesAreDayCountsAndNonFiniteOnesAreLeftOut) {
    struct TCase {
        TDateTime value;
        bool written;
    };
    // JSON has no notation for NaN or infinity, so a date holding one is dropped as if it were
    // absent. The row with 0.0 shows that day 0 is still written and not mistaken for "no date".
    const TCase cases[] = {
        {UnixTimeToDateTime(1797516309), true},
        {0.0, true},
        {std::numeric_limits<double>::quiet_NaN(), false},
        {std::numeric_limits<double>::infinity(), false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.value);
        TExtendedInfoPrinter printer;
        printer.startTime.SetValue(testCase.value);
        const auto json = printer.ToJSON();
        // Ends the test when the member is unexpectedly missing, because at() below would throw
        // for an unknown key.
        ASSERT_EQ(json.contains("StartTime"), testCase.written);
        if (testCase.written) {
            // The day count itself is stored, not the text used in the job record. as_double also
            // requires the number to be held as a double, so 0.0 must not turn into the integer 0.
            EXPECT_DOUBLE_EQ(json.at("StartTime").as_double(), testCase.value);
        }
    }
}
