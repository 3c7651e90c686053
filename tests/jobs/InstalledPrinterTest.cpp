// Installed printers through the private cupsd: raw data reaches a queue's
// device byte for byte, drawn files carry the page's paper, tray, media type
// and duplex to the IPP printer, and names and indexes that do not exist fail
// or fall back as the page asked.
#include "jobs/InstalledPrinter.h"
#include "PrintTargetRig.h"
#include "../printer/PrinterRig.h"

#include "printer/OSPrinters.h"
#include "printer/PrinterQueries.h"

#include <gtest/gtest.h>

#include <cups/cups.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

using namespace kalv;
using namespace kalv::test;
namespace fs = std::filesystem;

namespace {

// Google Test builds a new fixture for each test, so the directory and the label file are fresh
// every time, while the queues and the spool belong to the server and outlive a test. That is why
// tests that look for their own job or queue use unique names.
class InstalledPrinterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no job goes to another server.
        ASSERT_TRUE(UsePrivateCups()) << "the private cupsd is not running";
        // A null server name drops an earlier choice and returns to the configured default. The
        // thread's connection is reset afterwards, since one opened before would still lead to the
        // old server.
        cupsSetServer(nullptr);
        cups::ResetThreadConnection();
        // Root of the private server's files, used below for ipp-spool, out and bin. The variable
        // must be set: a path cannot be built from a null pointer.
        base_ = std::getenv("KALV_CUPS_BASE");
        WriteFile(dir_ / "label.zpl", data_);
    }

    static std::string DefaultQueue() {
        // Without a name, CUPS answers the default destination. Its name is copied before the
        // destination is freed; with no default the result is empty.
        cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
        const std::string name = dest ? dest->name : "";
        cupsFreeDests(1, dest);
        return name;
    }

    // The job attributes the IPP printer's hook kept for the job named `jobName`.
    std::string IppJobEnvironment(const std::string& jobName) {
        // Polls up to 600 times with 50 ms between rounds, about 30 seconds, and lists the
        // directory anew each round because the file may appear late.
        for (int i = 0; i < 600; ++i) {
            for (const auto& entry : fs::directory_iterator(base_ / "ipp-spool")) {
                if (entry.path().extension() != ".env") continue;
                const std::string text = ReadFile(entry.path());
                // The line break is part of the search, so a job named "label-1" is not mistaken
                // for "label-12".
                if (text.find("IPP_JOB_NAME=" + jobName + "\n") != std::string::npos) return text;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Empty means the wait ran out; the caller has to check for it.
        return {};
    }

    // The queue's PPD names IPP keywords in CamelCase: PhotographicSemiGloss is photographic-semi-gloss.
    static std::string IppKeyword(const std::string& ppdKeyword) {
        std::string keyword;
        for (char c : ppdKeyword) {
            // The test for an empty keyword keeps a hyphen from leading the result. The casts are
            // needed because these character functions are undefined for negative values.
            if (std::isupper(static_cast<unsigned char>(c)) && !keyword.empty()) keyword += '-';
            keyword += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return keyword;
    }

    static std::vector<std::string> WaitForSink(TTcpSink& sink) {
        // Returns as soon as anything has arrived, or empty after about 30 seconds, which then
        // fails the caller's count.
        for (int i = 0; i < 600 && sink.Received().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return sink.Received();
    }

    fs::path base_;
    TTempDir dir_;
    std::string data_ = SampleBytes();
};

}  // namespace

TEST_F(InstalledPrinterTest, RawDataReachesTheQueueOnceAsEveryCopy) {
    struct TRow {
        const char* keys;
        const char* dataType;
        // Which of the file's two tray settings must be filled: the page's own list of trays, or
        // the choice by page size.
        bool pageTrays;
    };
    // Driver model 4 selects XPS_PASS unless detection of the data type is switched on; model 3
    // and no model give RAW. The first row also sets paper, tray, media type and duplex, to show
    // that raw printing leaves them alone.
    const TRow rows[] = {
        {R"("paper":"A4","tray":"Manual","media_type":"Plain","duplex":2,"page_trays":[{"page":2,"tray_index":1}])",
         "RAW", true},
        {R"("driver_model":4,"auto_tray_by_page_size":true)", "XPS_PASS", false},
        {R"("driver_model":3)", "RAW", false},
        {R"("driver_model":4,"auto_detect_raw_mode_data_type":true)", "RAW", false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.keys);
        // The sink has to exist before the queue, whose device address contains the sink's port.
        // Being declared first, it is also destroyed after the queue.
        TTcpSink sink;
        TTestQueue queue(UniqueQueueName("target-raw"), {"-v", "socket://127.0.0.1:" + std::to_string(sink.Port()), "-m", "raw"});
        const std::string documentName = queue.Name() + "-label";
        auto target = ParsePrinterTarget(
            Header((R"({"type":1,"name":")" + queue.Name() + R"(",)" + row.keys + "}").c_str()));
        target->SetCopies(3);
        TTestTargetFile file(dir_ / "label.zpl", documentName);
        TCupsPrinter printer;
        // Raw mode is set on the printer, not in the page's keys, and must be set before Print.
        printer.SetRawMode(true);
        target->Print(file, printer);

        EXPECT_EQ(target->Name(), queue.Name());
        EXPECT_EQ(printer.RawDataType(), row.dataType);
        EXPECT_EQ(printer.Title(), documentName);
        // The printer still reports the three copies asked for, although the job itself is sent
        // with one.
        EXPECT_EQ(printer.Copies(), 3);
        // Raw data carries its own settings: paper, tray, media and duplex stay untouched.
        const TPrintSettings& settings = *printer.GetCurrentDevMode();
        EXPECT_EQ(settings.paper, "");
        EXPECT_EQ(settings.tray, "");
        EXPECT_EQ(settings.mediaType, "");
        EXPECT_EQ(settings.duplex, TDuplexOption::doDefault);
        // The file gets one of the two, not both: without a page_trays list it gets the choice by
        // page size, even where auto_tray_by_page_size is absent.
        EXPECT_EQ(file.pageTrays.empty(), !row.pageTrays);
        EXPECT_EQ(file.traysByPageSize.has_value(), !row.pageTrays);
        // Stops here without a job, as the waits below would have nothing to wait for.
        ASSERT_GT(target->JobId(), 0);
        EXPECT_EQ(WaitForFinalJobState(target->JobId()), IPP_JSTATE_COMPLETED);
        const std::vector<std::string> received = WaitForSink(sink);
        ASSERT_EQ(received.size(), 1u);
        // Compared as a plain condition so that a mismatch reports the length instead of dumping
        // the bytes into the log.
        EXPECT_TRUE(received[0] == data_ + data_ + data_) << "got " << received[0].size() << " bytes";
        // The data already holds every copy; the queue prints it once.
        EXPECT_EQ(cups::GetInteger(JobAttributes(target->JobId()).get(), "copies"), 1);
    }
}

TEST_F(InstalledPrinterTest, DrawnFileCarriesThePagesSettingsToTheIppPrinter) {
    // A separate printer object reads the media types, so the one handed to Print starts without a
    // selected queue.
    TCupsPrinter probe;
    probe.SetPrinter("everywhere");
    const TNameList& mediaTypes = probe.GetMediaTypes();
    ASSERT_GT(mediaTypes.Count(), 1u);
    // Taken from the queue's own list, so the test depends on no particular name. With more than
    // one entry, the last is not simply the first.
    const TNamedCode& mediaType = mediaTypes[mediaTypes.Count() - 1];

    // The unique name is how IppJobEnvironment finds this job among the others in the spool.
    const std::string documentName = UniqueQueueName("target-drawn");
    auto target = ParsePrinterTarget(Header((R"({"type":1,"name":"everywhere","paper":"A5","tray":"Photo Tray",
        "duplex":2,"media_type":")" + mediaType.name + R"("})").c_str()));
    target->SetCopies(2);
    TTestTargetFile file(dir_ / "label.zpl", documentName);
    TCupsPrinter printer;
    target->Print(file, printer);
    EXPECT_EQ(target->Name(), "everywhere");
    // The file is drawn once for two copies; the second comes from the job's copies attribute,
    // checked at the end. Raw printing does the reverse and repeats the data.
    EXPECT_EQ(file.printed, 1);
    ASSERT_GT(target->JobId(), 0);
    EXPECT_EQ(WaitForFinalJobState(target->JobId()), IPP_JSTATE_COMPLETED);

    const std::string attributes = IppJobEnvironment(documentName);
    ASSERT_FALSE(attributes.empty()) << "the IPP printer never got the document";
    EXPECT_NE(attributes.find("IPP_SIDES=two-sided-long-edge\n"), std::string::npos) << attributes;
    // IPP gives sizes in hundredths of a millimetre: A5 is 148 x 210 mm, hence 14800 x 21000.
    EXPECT_NE(attributes.find("media-size={x-dimension=14800 y-dimension=21000}"), std::string::npos) << attributes;
    EXPECT_NE(attributes.find("media-source=photo"), std::string::npos) << attributes;
    // The page chose the type by its display name, but the printer receives the IPP form of the
    // PPD keyword.
    EXPECT_NE(attributes.find("media-type=" + IppKeyword(mediaType.keyword)), std::string::npos)
        << mediaType.name << " / " << mediaType.keyword << "\n" << attributes;
    EXPECT_EQ(cups::GetInteger(JobAttributes(target->JobId()).get(), "copies"), 2);
}

TEST_F(InstalledPrinterTest, DefaultAndUnknownPrinterNames) {
    const std::string defaultQueue = DefaultQueue();
    ASSERT_FALSE(defaultQueue.empty());
    struct TRow {
        std::string keys;
        std::string printedOn;  // empty: fails with `error`
        std::string error;
    };
    // Only the lower-case word "default" means the default queue; "Default" is looked up as a
    // queue name and fails. An unknown name fails too, unless use_default sends it to the default
    // queue.
    const TRow rows[] = {
        {R"("name":"default")", defaultQueue, ""},
        {R"("name":"no-such-queue")", "", "Printer \"no-such-queue\" doesn't exist."},
        {R"("name":"no-such-queue","use_default":true)", defaultQueue, ""},
        {R"("name":"Default")", "", "Printer \"Default\" doesn't exist."},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.keys);
        auto target = ParsePrinterTarget(Header(("{\"type\":1," + row.keys + "}").c_str()));
        TTestTargetFile file(dir_ / "label.zpl");
        TCupsPrinter printer;
        printer.SetRawMode(true);
        if (row.printedOn.empty()) {
            try {
                target->Print(file, printer);
                // Reached only if Print did not throw. An exception of another type passes the
                // handler and fails the test as well.
                ADD_FAILURE() << "printed";
            } catch (const EPrinter& error) {
                EXPECT_EQ(std::string(error.what()), row.error);
            }
            // The failure must come before the file is asked to print.
            EXPECT_EQ(file.printed, 0);
            continue;
        }
        target->Print(file, printer);
        EXPECT_EQ(target->Name(), row.printedOn);
        ASSERT_GT(target->JobId(), 0);
        // The server's own record confirms the queue, independently of what the target reports.
        // The name is what follows the last slash, as in "/printers/everywhere".
        const std::string uri = cups::GetString(JobAttributes(target->JobId()).get(), "job-printer-uri");
        EXPECT_EQ(uri.substr(uri.rfind('/') + 1), row.printedOn);
    }
}

TEST_F(InstalledPrinterTest, PaperAndTrayIndexesOutOfRange) {
    TCupsPrinter probe;
    probe.SetPrinter("everywhere");
    // The counts appear in the error texts and depend on the queue, so they are read from it.
    // Index 99 is out of range only while both lists are shorter than 100.
    const int papers = static_cast<int>(probe.PaperSize().SupportedPapers().Count());
    const int bins = static_cast<int>(probe.GetBins().Count());
    struct TRow {
        std::string keys;
        std::string error;  // empty: prints
    };
    // An index that is too high fails by itself but is ignored with use_default. In the last row
    // an unknown paper name with index -1 is no error: the job prints on the default paper.
    const TRow rows[] = {
        {R"("paper_index":99)",
         "Paper index 99 is out of range (supported papers count: " + std::to_string(papers) + ")"},
        {R"("tray_index":99)", "Tray index 99 is out of range (supported bins count: " + std::to_string(bins) + ")"},
        {R"("paper_index":99,"tray_index":99,"use_default":true)", ""},
        {R"("paper":"No Such Paper","paper_index":-1,"tray_index":0)", ""},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.keys);
        auto target = ParsePrinterTarget(Header(("{\"type\":1,\"name\":\"everywhere\"," + row.keys + "}").c_str()));
        TTestTargetFile file(dir_ / "label.zpl");
        TCupsPrinter printer;
        if (!row.error.empty()) {
            try {
                target->Print(file, printer);
                ADD_FAILURE() << "printed";
            } catch (const EPrinter& error) {
                EXPECT_EQ(std::string(error.what()), row.error);
            }
            EXPECT_EQ(file.printed, 0);
            continue;
        }
        target->Print(file, printer);
        EXPECT_EQ(file.printed, 1);
        // The paper stays the queue's default.
        EXPECT_EQ(printer.PaperSize().PaperName(), printer.PaperSize().DefaultPaperName());
    }
}

TEST_F(InstalledPrinterTest, CustomPaperNeedsACustomPaperCode) {
    const std::string captureQueue = UniqueQueueName("target-ppd");
    // A queue with its own PPD that writes to a file, so a second driver description goes through
    // the same check.
    TTestQueue ppdQueue(captureQueue, {"-v", "file:" + (base_ / "out" / (captureQueue + ".prn")).string(), "-P",
                                       (base_ / "bin" / "passthrough.ppd").string()});
    for (const std::string& queue : {std::string("everywhere"), captureQueue}) {
        SCOPED_TRACE(queue);
        TCupsPrinter printer;
        printer.SetPrinter(queue);
        // The queue itself decides which outcome to expect, so the test holds whether or not it
        // offers a custom paper code.
        const bool hasCustomCode = FindCustomPaperCode(printer) > 0;
        auto target = ParsePrinterTarget(
            Header((R"({"type":1,"name":")" + queue + R"(","paper":"Custom.100x150mm"})").c_str()));
        TTestTargetFile file(dir_ / "label.zpl");
        file.customSize = TCustomPaperSize("Custom.1x1");  // a leftover the target must clear
        target->Print(file, printer);
        // Without a custom code the request is dropped quietly: the file still prints, on the
        // default paper, and the leftover size is gone.
        if (!hasCustomCode) {
            EXPECT_FALSE(file.customSize.has_value());
            EXPECT_EQ(printer.PaperSize().PaperName(), printer.PaperSize().DefaultPaperName());
            continue;
        }
        ASSERT_TRUE(file.customSize.has_value());
        EXPECT_EQ(file.customSize->Unit(), TPaperUnit::Millimetres);
        EXPECT_DOUBLE_EQ(file.customSize->Width(), 100);
        EXPECT_DOUBLE_EQ(file.customSize->Height(), 150);
        // The print settings hold tenths of a millimetre, so 100 mm becomes 1000 and 150 mm
        // becomes 1500.
        EXPECT_EQ(printer.GetCurrentDevMode()->customWidth, 1000);
        EXPECT_EQ(printer.GetCurrentDevMode()->customLength, 1500);
    }
}

TEST_F(InstalledPrinterTest, DuplexMinusOneKeepsThePrintersSetting) {
    const std::pair<int, TDuplexOption> rows[] = {
        {-1, TDuplexOption::doDefault},  // a freshly selected queue starts from its own default
        {3, TDuplexOption::doDuplexShortEdge},
        {1, TDuplexOption::doSimplex},
    };
    for (const auto& [duplex, expected] : rows) {
        SCOPED_TRACE(duplex);
        auto target = ParsePrinterTarget(
            Header((R"({"type":1,"name":"everywhere","duplex":)" + std::to_string(duplex) + "}").c_str()));
        TTestTargetFile file(dir_ / "label.zpl");
        TCupsPrinter printer;
        // Selected ahead of Print so that there is a setting to read as the value before.
        printer.SetPrinter("everywhere");
        const TDuplexOption before = printer.Duplex();
        target->Print(file, printer);
        // A negative value is compared with what the printer had before Print; the others must
        // replace it.
        EXPECT_EQ(printer.Duplex(), duplex < 0 ? before : expected);
    }
}
