/*
 * Checks how printer state becomes status bits, status codes, flags, resolution and named
 * properties, first on hand-made values and records, then on queues read from a private CUPS
 * server. The hand-made cases need no server and fix the mapping rules one at a time. The server
 * cases check that real queues arrive as records in the same terms, and that the separate printer
 * object reads a queue the same way. The last case points at a missing socket and expects empty
 * results.
 */
#include "watchers/PrinterNativeInfo.h"

#include "watchers/PrintersWatcherRig.h"

#include "printer/CupsIpp.h"
#include "printer/OSPrinters.h"
#include "printer/PrinterRig.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstdint>

namespace kalv {
namespace {

TEST(PrinterNativeInfo, StatusBitsMapOntoTheFourStatusCodes) {
    struct TCase {
        const char* name;
        // Three separate bit sets: the printer's status, its attributes and the status of its
        // jobs.
        std::uint32_t status, attributes, jobs;
        // When false, the job bits must not count: the same printing job then gives the codes of
        // an idle printer.
        bool known;
        TNativePrinterStatus codes;
    };
    // The rows also fix which state wins. Paper out while offline keeps the first three offline
    // codes and changes only the last, from 1 to 4. A job that is both printing and in error gives
    // the error codes, not 4, 4, 2, 2. The work offline attribute gives the same codes as the
    // offline status bit.
    const TCase cases[] = {
        {"idle", 0, 0, 0, true, {3, 3, 2, 2}},
        {"paused", kPrinterStatusPaused, 0, 0, true, {6, 8, 2, 2}},
        {"offline", kPrinterStatusOffline, 0, 0, true, {7, 7, 9, 1}},
        {"work offline", 0, kPrinterAttributeWorkOffline, 0, true, {7, 7, 9, 1}},
        {"paper out while offline", kPrinterStatusPaperOut | kPrinterStatusOffline, 0, 0, true, {7, 7, 9, 4}},
        {"printing job, known", 0, 0, kJobStatusPrinting, true, {4, 4, 2, 2}},
        {"printing job, unknown", 0, 0, kJobStatusPrinting, false, {3, 3, 2, 2}},
        {"job error", 0, 0, kJobStatusError | kJobStatusPrinting, true, {6, 9, 1, 1}},
        {"not available", kPrinterStatusNotAvailable, 0, 0, true, {7, 11, 9, 1}},
        {"toner low", kPrinterStatusTonerLow, 0, 0, true, {3, 3, 5, 5}},
        {"pending deletion", kPrinterStatusPendingDeletion, 0, 0, true, {6, 16, 2, 2}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MapNativePrinterStatus(c.status, c.attributes, c.jobs, c.known), c.codes);
    }
}

TEST(PrinterNativeInfo, CupsStatesBecomeStatusBits) {
    struct TCase {
        int state;
        std::vector<std::string> reasons;
        std::uint32_t bits;
        const char* text;
    };
    // The ending of a reason does not hide a known one: media-empty-error, offline-report and a
    // bare cover-open all set their bits. For a reason without a bit of its own the ending
    // decides: fuser-over-temp-error becomes the general error bit, while
    // cups-missing-filter-warning sets nothing. The names in the text do not follow the order of
    // the reasons, as the media-empty row shows.
    const TCase cases[] = {
        {3, {"none"}, 0, ""},
        {5, {"paused"}, kPrinterStatusPaused, "PAUSED"},
        {4, {"none"}, kPrinterStatusPrinting, "PRINTING"},
        {3, {"media-empty-error", "offline-report"}, kPrinterStatusPaperOut | kPrinterStatusOffline, "OFFLINE,PAPER_OUT"},
        {3, {"toner-low-warning", "cover-open"}, kPrinterStatusTonerLow | kPrinterStatusDoorOpen, "DOOR_OPEN,TONER_LOW"},
        {3, {"fuser-over-temp-error"}, kPrinterStatusError, "ERROR"},
        {3, {"cups-missing-filter-warning"}, 0, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PrinterStatusFromCups(c.state, c.reasons), c.bits);
        EXPECT_EQ(PrinterStatusText(c.bits), c.text);
    }
    // Each value holds two bits, 0x80 with 0x01 and 0x400 with 0x200, so two names are expected,
    // joined by a comma without a space.
    EXPECT_EQ(PrinterStatusText(0x81), "OFFLINE,PAUSED");
    EXPECT_EQ(PrinterStatusText(0x600), "BUSY,PRINTING");
}

TEST(PrinterNativeInfo, ResolutionComesFromTheDefaultResolution) {
    struct TCase {
        const char* name;
        bool hasDevMode;
        std::uint32_t fields;
        std::int32_t quality, yResolution;
        bool found;
        std::int32_t x, y;
    };
    // A device mode value counts only if its field bit is set. In the first row the y bit is
    // missing, so y takes the quality, 600, and not the stored 0. A negative quality is a code and
    // not a number of dots, so it gives no resolution.
    const TCase cases[] = {
        {"square", true, kDevModePrintQuality, 600, 0, true, 600, 600},
        {"both", true, kDevModePrintQuality | kDevModeYResolution, 600, 300, true, 600, 300},
        {"no quality field", true, kDevModeYResolution, 600, 300, false, 0, 0},
        {"quality code", true, kDevModePrintQuality, -3, 0, false, 0, 0},
        {"no device mode", false, kDevModePrintQuality, 600, 0, false, 0, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TPrinterNativeRecord record;
        record.hasDevMode = c.hasDevMode;
        record.devModeFields = c.fields;
        record.printQuality = c.quality;
        record.yResolution = c.yResolution;
        // Starting from -1 shows that a failed call still writes 0 to both outputs.
        std::int32_t x = -1, y = -1;
        EXPECT_EQ(GetNativeResolution(record, x, y), c.found);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
    }
}

TEST(PrinterNativeInfo, FaxQueuesAreRecognised) {
    struct TCase {
        const char* driver;
        const char* port;
        bool fax;
    };
    // Either sign is enough: a driver name with FAX in it on a plain file port, or the shrfax:
    // port with an ordinary driver.
    const TCase cases[] = {
        {"Generic FAX Driver", "file:/dev/null", true},
        {"Kalv Capture", "shrfax:", true},
        {"Kalv Capture", "socket://127.0.0.1:9100", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.driver);
        TPrinterNativeRecord record;
        record.driverName = c.driver;
        record.portName = c.port;
        EXPECT_EQ(GetNativePrinterFlags(record).fax, c.fax);
    }
}

TEST(PrinterNativeInfo, RequestedNamesSplitIntoNativeAndOther) {
    TNativeAttrList native, other;
    // Blanks around a name are trimmed, a lower-case comment still counts as native and keeps its
    // spelling, and both lists keep the order of the request.
    SplitNativeAttributes({" Name ", "Status", "comment", "InstallDate"}, native, other);
    EXPECT_EQ(native, (TNativeAttrList{"Name", "comment"}));
    EXPECT_EQ(other, (TNativeAttrList{"Status", "InstallDate"}));
}

TEST(PrinterNativeInfo, FillingSetsOnlyTheNamedProperties) {
    TPrinterNativeRecord record;
    record.name = "office";
    record.comment = "second floor";
    record.attributes = kPrinterAttributeLocal;
    record.isDefault = true;
    record.hasDevMode = true;
    record.devModeFields = kDevModePrintQuality;
    record.printQuality = 300;
    TExtendedInfoPrinter info;
    // The whole JSON text is compared, so a property nobody asked for, such as a vertical
    // resolution, would fail the test too. The requested name Default comes out as IsDefault.
    // Attributes is 68, that is 64 plus 4, the Windows values for local and default; the record
    // says default only through isDefault.
    FillExtendedInfoFromNative(info, record,
                               {"Name", "comment", "Attributes", "Default", "PrinterStatus", "HorizontalResolution",
                                "CreationClassName"});
    EXPECT_EQ(boost::json::serialize(info.ToJSON()),
              R"({"Attributes":68,"Comment":"second floor","CreationClassName":"Win32_Printer","IsDefault":true,)"
              R"("HorizontalResolution":300,"Name":"office","PrinterStatus":3})");
}

class PrinterNativeInfoCups : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::UsePrivateCups()) GTEST_SKIP() << "no private cupsd";
        test::PointCupsAt(std::getenv("CUPS_SERVER"));
    }
    // As a member it is built before SetUp runs and lasts until the test is over.
    test::TUserFolders folders_;
};

TEST_F(PrinterNativeInfoCups, QueuesBecomeRecordsInTheSpoolersTerms) {
    const TPrinterNativeRecordArray records = EnumPrinterNativeRecords();
    // Both pointers refer into records, which must stay alive and unchanged while they are used.
    const TPrinterNativeRecord* capture = nullptr;
    const TPrinterNativeRecord* raw = nullptr;
    for (const TPrinterNativeRecord& record : records) {
        if (record.name == "capture") capture = &record;
        if (record.name == "rawsock") raw = &record;
    }
    ASSERT_NE(capture, nullptr);
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(capture->isDefault);
    EXPECT_NE(capture->attributes & kPrinterAttributeDefault, 0u);
    EXPECT_EQ(capture->driverName, "Kalv Capture");
    EXPECT_TRUE(capture->portName.starts_with("file:"));
    std::int32_t x = 0, y = 0;
    EXPECT_TRUE(GetNativeResolution(*capture, x, y));
    EXPECT_GT(x, 0);
    EXPECT_FALSE(raw->isDefault);
    EXPECT_TRUE(GetNativePrinterFlags(*raw).rawOnly);
    // rawsock counts as local here, although the icon test expects it to share the icon of
    // everywhere and not that of capture.
    EXPECT_TRUE(GetNativePrinterFlags(*raw).local);
    EXPECT_TRUE(GetNativePrinterFlags(*raw).connected);
}

// The printer object (the standard list) and the records (the spooler-only and
// detailed lists, the events) read a queue's state and facts alike.
TEST_F(PrinterNativeInfoCups, ThePrinterObjectAndTheRecordsReadAQueueAlike) {
    test::TTestQueue queue(test::UniqueQueueName("alike"), {"-v", "ipp://127.0.0.1:9/ipp/print", "-m", "raw"});
    const std::vector<std::vector<const char*>> states = {
        {"none"}, {"media-needed-error", "toner-low-warning"}, {"shutdown"}, {"connecting-to-device"},
        {"media-jam-error", "other-error"}, {"offline-report", "cover-open-error"}};
    for (const auto& reasons : states) {
        SCOPED_TRACE(reasons.front());
        // A new request is needed in each round because DoRequest takes over the old one.
        // Operation attributes come before the printer attributes, as IPP orders its groups.
        cups::TIpp request = cups::NewRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER);
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     cups::PrinterUri(queue.Name()).c_str());
        ippAddStrings(request.get(), IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "printer-state-reasons",
                      static_cast<int>(reasons.size()), nullptr, reasons.data());
        cups::DoRequest(std::move(request), "/admin/");

        const TPrinterNativeRecordArray records = EnumPrinterNativeRecords(queue.Name());
        ASSERT_EQ(records.size(), 1u);
        const TPrinterNativeFlags flags = GetNativePrinterFlags(records[0]);
        // A new object in each round, filled after the change, cannot carry over the state of the
        // round before.
        TCupsPrinter printer;
        printer.SetPrinter(queue.Name());
        // Comparing the texts instead of the bits makes a failure name the states that differ.
        EXPECT_EQ(PrinterStatusText(printer.GetPrinterStatus()), PrinterStatusText(records[0].status));
        EXPECT_EQ(printer.GetIsConnected(), flags.connected);
        EXPECT_EQ(printer.GetIsBidi(), flags.bidirectional);
        // Comparing the two readers alone would also pass if both said false, so the expected
        // value is fixed here.
        EXPECT_TRUE(flags.bidirectional);
        EXPECT_EQ(printer.GetIsFax(), flags.fax);
        EXPECT_EQ(printer.GetIsRaw(), flags.rawOnly);
        EXPECT_EQ(printer.GetPrinterType() == TPrinterType::Local, flags.local);
    }
}

TEST_F(PrinterNativeInfoCups, ANameFilterIgnoresLetterCase) {
    // The filter finds the queue in any letter case, but the record keeps the queue's own
    // spelling. The icon list differs: there Capture does not find capture.
    const TPrinterNativeRecordArray one = EnumPrinterNativeRecords("CAPTURE");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].name, "capture");
    EXPECT_TRUE(EnumPrinterNativeRecords("no-such-queue").empty());
}

TEST(PrinterNativeInfoNoScheduler, AnUnreachableSchedulerGivesNoRecords) {
    test::TUserFolders folders;
    // No socket exists at this path, so connecting fails. Both calls must answer with an empty
    // result; an exception would fail the test.
    test::PointCupsAt("/nonexistent/cups.sock");
    EXPECT_TRUE(EnumPrinterNativeRecords().empty());
    EXPECT_EQ(DefaultPrinterName(), "");
}

}  // namespace
}  // namespace kalv
