// Scanning as a page does it, against the program itself: kalv started with a
// private SANE configuration (the test and pnm backends), asked over a real
// WebSocket for its scanners and for scan jobs.
#include <gtest/gtest.h>

#include <future>

#include "ImageReadBack.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scanning/SaneScan.h"
#include "scanning/ScanningHandlers.h"
#include "scanning/ScannersWatcher.h"
#include "support/KalvProcess.h"
#include "support/TestSupport.h"
#include "ScanClient.h"
#include "SaneRig.h"

namespace kalv::scanning {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using namespace std::chrono_literals;

struct TImageInfo {
    std::string format;
    unsigned width = 0, height = 0, bits = 0;
};

// Narrows the read-back picture to format, size and depth, as unsigned numbers, so that the checks
// can compare with literals such as 472u without mixing signs.
TImageInfo Inspect(const std::string& bytes) {
    const test::TReadBack image = test::ReadBack(bytes);
    return {image.format, static_cast<unsigned>(image.width), static_cast<unsigned>(image.height),
            static_cast<unsigned>(image.bitsPerPixel)};
}

// Returns what the command wrote to its standard output; its error output and exit status are not
// looked at. If the pipe cannot be opened the result is empty, so a caller searching it for a line
// fails there and prints the empty text.
std::string RunCommand(const std::string& command) {
    std::string output;
    // The deleter closes the pipe and waits for the command on leaving the function. unique_ptr
    // does not call it for a null pointer, so a failed popen needs no branch of its own.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::array<char, 4096> buffer{};
    while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get())) output += buffer.data();
    return output;
}

// Gives each test its own kalv process, SANE configuration and folder, so options set by one test
// cannot reach another. Derived fixtures override SetUp to prepare the environment or the settings
// before kalv starts.
class ScanJobWebSocket : public ::testing::Test {
protected:
    // The order matters: the rig makes the configuration folder, the guard puts its path into the
    // environment, and only then is the process started, which inherits that environment. A failed
    // ASSERT leaves just this function, but as it runs within SetUp, googletest then skips the
    // test's body. A test that calls it from its own body has no such stop.
    void StartKalv(test::TKalvOptions options = {}) {
        sane_ = std::make_unique<test::TSaneRig>(folder_.Path() / "sane");
        saneEnv_ = std::make_unique<test::TEnvGuard>("SANE_CONFIG_DIR", sane_->Folder().string());
        kalv_ = std::make_unique<test::TKalvProcess>(folder_.Path() / "kalv", std::move(options));
        ASSERT_NE(kalv_->Port(), 0) << "kalv did not start";
        test::WriteFile(kalv_->SitesFolder() / "allow_list", "page.test:*\n");
    }
    void SetUp() override { StartKalv(); }

    std::unique_ptr<test::TScanClient> Connect() {
        auto client = std::make_unique<test::TScanClient>(kalv_->Port());
        EXPECT_TRUE(client->Upgraded());
        return client;
    }

    // The smallest job a scanner accepts, plus the format as its number. What is left out takes
    // the parser's defaults, so a job without pixel_mode is scanned in colour; tests add further
    // members to the returned object.
    static object Job(const std::string& scanner, int resolution, TImageFormat format) {
        return {{"scanner_name", scanner}, {"resolution", resolution},
                {"output_image_format", static_cast<int>(format)}};
    }

    // Members are destroyed from the last to the first: the process goes before the environment
    // guard and the SANE rig, and the folder that holds their files goes at the end. Keep this
    // order when adding members.
    test::TTempDir folder_;
    std::unique_ptr<test::TSaneRig> sane_;
    std::unique_ptr<test::TEnvGuard> saneEnv_;
    std::unique_ptr<test::TKalvProcess> kalv_;
};

TEST_F(ScanJobWebSocket, ScannerListNamesEveryDeviceOfTheBackends) {
    auto client = Connect();
    client->Request("list0001", "scanner_list");
    const auto data = test::DataOf(client->Messages("list0001"));
    ASSERT_EQ(data.size(), 1u);
    const array& names = data[0].as_object().at("result").as_array();
    // Looks for the four names anywhere in the list, so neither their order nor further devices
    // matter.
    for (const char* name : {"test:0", "test:1", "pnm:0", "pnm:1"})
        EXPECT_NE(std::find(names.begin(), names.end(), value(name)), names.end()) << name;
}

TEST_F(ScanJobWebSocket, CompleteListDescribesTheNamedScannerWhateverItsLetterCase) {
    auto client = Connect();
    // The name is asked for in capitals; the entry that comes back carries the device's own
    // spelling, test:0.
    client->Request("info0001", "scanners_complete_list", {{"scanner_name", "TEST:0"}});
    const auto data = test::DataOf(client->Messages("info0001"));
    ASSERT_EQ(data.size(), 1u);
    const array& entries = data[0].as_object().at("result").as_array();
    ASSERT_EQ(entries.size(), 1u);
    const object& entry = entries[0].as_object();
    std::vector<std::string> keys;
    for (const auto& member : entry) keys.emplace_back(member.key());
    // A Boost.JSON object keeps its members in the order they were parsed, so this compares the
    // order on the wire as well as the names. Adding, dropping or moving a member of the reply
    // fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "manufacturer", "XDPI", "YDPI", "duplex", "feeder",
                                              "controlledByUI", "status"}));
    EXPECT_EQ(entry.at("name"), "test:0");
    EXPECT_EQ(entry.at("feeder"), true);
    EXPECT_EQ(entry.at("duplex"), false);
    // The test backend offers a range, 1 to 1200 dpi in steps of 1: its ends
    // and the usual resolutions between them.
    const array offered{1.0, 75.0, 100.0, 150.0, 200.0, 300.0, 400.0, 600.0, 1200.0};
    // Boost.JSON does not count a double equal to an integer, so the resolutions must arrive as
    // doubles: 75 in place of 75.0 would not match.
    EXPECT_EQ(entry.at("XDPI"), offered);
    EXPECT_EQ(entry.at("YDPI"), offered);
    EXPECT_EQ(entry.at("status"), "");

    client->Request("info0002", "scanners_complete_list", {{"scanner_name", "pnm:0"}});
    const auto pnm = test::DataOf(client->Messages("info0002"));
    ASSERT_EQ(pnm.size(), 1u);
    // The pnm backend lists its resolutions: 75 to 300 dpi.
    const array& listed = pnm[0].as_object().at("result").as_array()[0].as_object().at("XDPI").as_array();
    ASSERT_EQ(listed.size(), 17u);
    EXPECT_EQ(listed.front(), 75.0);
    EXPECT_EQ(listed.back(), 300.0);

    // An unknown name is answered with an error that repeats it, not with an empty list.
    client->Request("info0003", "scanners_complete_list", {{"scanner_name", "nowhere:0"}});
    const auto unknown = client->Messages("info0003");
    ASSERT_FALSE(unknown.empty());
    EXPECT_EQ(unknown[0].text.at("type"), "error");
    EXPECT_EQ(unknown[0].text.at("data"), "The scanner name `nowhere:0` does not exist.");
}

TEST_F(ScanJobWebSocket, FlatbedColourScanAt150DpiComesAsOnePng) {
    auto client = Connect();
    object job = Job("test:0", 150, TImageFormat::Png);
    job["pixel_mode"] = 1;
    client->Request("scan0001", "scan_job", job);
    const auto messages = client->Messages("scan0001");
    ASSERT_GE(messages.size(), 3u);
    // The first message confirms the parameters before there is any image; errors from the scanner
    // itself come after it.
    EXPECT_EQ(messages.front().text.at("data"), (object{{"result", "Parsing OK. Starting scanning"}}));
    const auto images = test::BinariesOf(messages);
    ASSERT_EQ(images.size(), 1u);
    const TImageInfo png = Inspect(images[0]);
    EXPECT_EQ(png.format, "PNG");
    // The test backend's page is 80 x 100 mm.
    EXPECT_EQ(png.width, 472u);
    // At 150 dpi, 80 mm is 80 / 25.4 * 150 = 472.4 pixels and 100 mm is 590.55. The fraction is
    // dropped: rounding would give 591 here.
    EXPECT_EQ(png.height, 590u);
    EXPECT_EQ(png.bits, 24u);
}

TEST_F(ScanJobWebSocket, EachFormatInEachModeComesBackAtTheScannedSizeDepthAndResolution) {
    const struct {
        TImageFormat format;
        int pixelMode;  // 0 grey, 1 colour, 2 black and white
        const char* decoded;
        unsigned bits;
    } cases[] = {
        {TImageFormat::Jpg, 1, "JPEG", 24}, {TImageFormat::Jpg, 0, "JPEG", 8},
        // Black and white is made for PNG and TIFF only: a JPEG stays as scanned, in colour.
        {TImageFormat::Jpg, 2, "JPEG", 24},
        {TImageFormat::Png, 1, "PNG", 24},  {TImageFormat::Png, 0, "PNG", 8},   {TImageFormat::Png, 2, "PNG", 1},
        {TImageFormat::Tiff, 1, "TIFF", 24}, {TImageFormat::Tiff, 0, "TIFF", 8}, {TImageFormat::Tiff, 2, "TIFF", 1},
    };
    // One connection serves all nine jobs, one after another. Replies are picked out by request
    // id, so each job needs an id of its own, which the counter below gives it.
    auto client = Connect();
    int request = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.decoded) + " mode " + std::to_string(c.pixelMode));
        object job = Job("test:0", 75, c.format);
        job["pixel_mode"] = c.pixelMode;
        const std::string id = "scanfmt" + std::to_string(++request);
        client->Request(id, "scan_job", job);
        const auto images = test::BinariesOf(client->Messages(id));
        ASSERT_EQ(images.size(), 1u);
        const test::TReadBack image = test::ReadBack(images[0]);
        EXPECT_EQ(image.format, c.decoded);
        // The test backend's page is 80 x 100 mm.
        EXPECT_EQ(image.width, 236);
        // 100 / 25.4 * 75 = 295.3 and, for the width, 80 / 25.4 * 75 = 236.2, both without their
        // fraction.
        EXPECT_EQ(image.height, 295);
        EXPECT_EQ(static_cast<unsigned>(image.bitsPerPixel), c.bits);
        // The tolerance is needed because a format may not hold 75 dpi exactly. PNG stores whole
        // pixels per metre: 75 dpi is 2952.8, kept as 2953, which reads back as 75.006.
        EXPECT_NEAR(image.xdpi, 75, 0.1) << "the scan's resolution";
        EXPECT_NEAR(image.ydpi, 75, 0.1);
    }
}

TEST_F(ScanJobWebSocket, FeederJobOfThreePagesComesAsThreeJpegsTheLastOneLast) {
    auto client = Connect();
    object job = Job("test:0", 100, TImageFormat::Jpg);
    job["enable_feeder"] = true;
    job["feeder_count"] = 3;
    client->Request("scan0002", "scan_job", job);
    const auto messages = client->Messages("scan0002");
    // Stops the test on a wrong count, because the lines below index the messages directly: 0 is
    // the start, 1 to 3 are the pages and 4 is the closing message.
    ASSERT_EQ(messages.size(), 5u) << "start, three pages, closing message";
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(messages[i].binary);
        EXPECT_EQ(Inspect(messages[i].bytes).format, "JPEG");
    }
    // The end of the job is marked on the closing text message, after the three binary ones, so a
    // page can tell that no further image follows.
    EXPECT_EQ(messages[4].text.at("last"), true);
}

TEST_F(ScanJobWebSocket, FeederJobAsPdfIsOneDocumentSizedByResolutionWithTitleAndProducer) {
    auto client = Connect();
    object job = Job("test:0", 150, TImageFormat::Pdf);
    job["enable_feeder"] = true;
    job["feeder_count"] = 3;
    job["pdf_title"] = "Three sheets";
    client->Request("scan0003", "scan_job", job);
    const auto images = test::BinariesOf(client->Messages("scan0003"));
    // Three sheets, but one binary message: the pages are gathered into a single document, unlike
    // the JPEG job, which sends a message for each.
    ASSERT_EQ(images.size(), 1u);
    const auto pdf = folder_.Path() / "scan.pdf";
    test::WriteFile(pdf, images[0]);
    // pdfinfo reads the document from a file. The texts searched for below contain its column
    // spacing, so they match its printed layout exactly.
    const std::string info = RunCommand("pdfinfo " + pdf.string());
    EXPECT_NE(info.find("Pages:           3"), std::string::npos) << info;
    // 472 x 590 pixels at 150 dpi: 226.56 x 283.2 points, rounded.
    EXPECT_NE(info.find("Page size:       227 x 283 pts"), std::string::npos) << info;
    EXPECT_NE(info.find("Title:           Three sheets"), std::string::npos) << info;
    // The expected producer is taken from the program's own ScanPdfInfo, so a change of that text
    // needs no change here.
    EXPECT_NE(info.find("Producer:        " + ScanPdfInfo("").producer), std::string::npos) << info;
}

TEST_F(ScanJobWebSocket, AJammedFeederEndsTheJobWithTheJamText) {
    // kalv is already running at this point. The options are written to the rig's configuration
    // and take effect for the scan requested afterwards.
    sane_->SetTestOptions({{"read-status-code", "\"SANE_STATUS_JAMMED\""}});
    auto client = Connect();
    object job = Job("test:0", 100, TImageFormat::Jpg);
    job["enable_feeder"] = true;
    client->Request("scan0004", "scan_job", job);
    const auto messages = client->Messages("scan0004");
    // Start, error and closing message: a failed job is closed like a finished one, so a page
    // waiting for the end is not left hanging.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1].text.at("type"), "error");
    EXPECT_EQ(messages[1].text.at("data"), "Scan failed: paper jam detected. Clear the paper jam and try again.");
    EXPECT_TRUE(test::BinariesOf(messages).empty());
}

TEST_F(ScanJobWebSocket, AQrCodeIsReportedBeforeTheImages) {
    // The pnm backend scans this file.
    const std::string text = "kalv scan " + std::to_string(getpid());
    // Draws the code with modules of 8 pixels and a margin of 4 modules, then turns it into a
    // true-colour PPM at the path the backend reads. The commands are joined with &&, so a failure
    // of any of them gives a non-zero status and stops the test. The process id in the text keeps
    // a picture left by an earlier run from passing for this one.
    ASSERT_EQ(std::system(("qrencode -s 8 -m 4 -o " + (folder_.Path() / "qr.png").string() + " '" + text +
                           "' && convert " + (folder_.Path() / "qr.png").string() +
                           " -type TrueColor ppm:/tmp/input.ppm && chmod 644 /tmp/input.ppm")
                              .c_str()),
              0);
    auto client = Connect();
    object job = Job("pnm:0", 150, TImageFormat::Png);
    job["enable_decode_barcode"] = true;
    client->Request("scan0005", "scan_job", job);
    const auto messages = client->Messages("scan0005");
    ASSERT_EQ(messages.size(), 4u) << "start, barcodes, the page, closing message";
    const object& barcodes = messages[1].text.at("data").as_object();
    const array& entries = barcodes.at("barcodes").as_array();
    ASSERT_EQ(entries.size(), 1u);
    const object& entry = entries[0].as_object();
    // Page indexes count from 0, so the first page is 0.
    EXPECT_EQ(entry.at("page_index"), 0);
    EXPECT_EQ(entry.at("type"), "QR-Code");
    EXPECT_EQ(entry.at("data"), value(text));
    EXPECT_GT(entry.at("bounding_rect").as_object().at("width").as_int64(), 20);
    // The polygon has the four corners of the symbol. The width above is checked loosely, as the
    // exact outline is up to the barcode library.
    EXPECT_EQ(entry.at("polygon").as_array().size(), 4u);
    EXPECT_TRUE(messages[2].binary);
}

TEST_F(ScanJobWebSocket, TwoScanJobsAtOnceTakeTurns) {
    // Each read waits 0.2 s: one page of 472 x 590 grey bytes takes about a
    // second of the driver's own waiting, however busy the machine is.
    sane_->SetTestOptions({{"read-delay", "true"}, {"read-delay-duration", "200000"}});
    object job = Job("test:0", 150, TImageFormat::Png);
    job["pixel_mode"] = 0;
    // Two connections, so that the jobs are held apart by the scanner's queue and not by the order
    // of requests within one connection.
    auto first = Connect();
    auto second = Connect();
    first->Request("scan0011", "scan_job", job);
    second->Request("scan0012", "scan_job", job);
    // Both read at once, so that each message is timed as it arrives.
    auto firstRead = std::async(std::launch::async, [&] { return first->Messages("scan0011"); });
    const auto secondMessages = second->Messages("scan0012");
    // Waits for the reading thread, which uses the first client by reference; that client must not
    // be touched here before this returns.
    const auto firstMessages = firstRead.get();
    ASSERT_EQ(test::BinariesOf(firstMessages).size(), 1u);
    ASSERT_EQ(test::BinariesOf(secondMessages).size(), 1u);
    // Side by side, both would end at about the same time; taking turns, the
    // second ends a whole page of waiting after the first.
    const auto apart = firstMessages.back().at > secondMessages.back().at
                           ? firstMessages.back().at - secondMessages.back().at
                           : secondMessages.back().at - firstMessages.back().at;
    // Which job goes first is not fixed, so the distance between the two ends is taken without its
    // sign. 500 ms is about half of one page's waiting, which leaves room for a slow machine while
    // still telling turns from a parallel run.
    EXPECT_GT(apart, 500ms) << "the second scan ran while the first did";
}

TEST_F(ScanJobWebSocket, OtherRequestsAreAnsweredWhileAScanRuns) {
    sane_->SetTestOptions({{"read-delay", "true"}, {"read-delay-duration", "200000"}});
    auto client = Connect();
    object job = Job("test:0", 150, TImageFormat::Png);
    job["pixel_mode"] = 0;
    client->Request("scan0020", "scan_job", job);
    // Sent on the same connection and after the scan job, so the ping would be late if the scan
    // held up either the connection or the thread that answers it.
    client->Request("ping0020", "ping");
    const auto pong = client->Messages("ping0020");
    const auto scan = client->Messages("scan0020");
    ASSERT_FALSE(pong.empty());
    ASSERT_FALSE(scan.empty());
    // Compares the times at which the last messages arrived, not the order in which the two calls
    // above collected them.
    EXPECT_LT(pong.back().at, scan.back().at) << "the ping waited for the scan";
}

TEST_F(ScanJobWebSocket, AResolutionBeyondTheScannersRangeIsRefusedNamingTheRange) {
    auto client = Connect();
    // Just one doubling above the range, far above it, and below zero. The parser lets all three
    // through, so the refusal comes after the start message, from the check against the scanner's
    // own range.
    const struct {
        const char* id;
        int resolution;
    } cases[] = {{"res02400", 2400}, {"res99999", 100000}, {"resminus", -300}};
    for (const auto& [id, resolution] : cases) {
        SCOPED_TRACE(resolution);
        client->Request(id, "scan_job", Job("test:0", resolution, TImageFormat::Pdf));
        const auto messages = client->Messages(id);
        ASSERT_EQ(messages.size(), 3u) << "start, error, closing message";
        EXPECT_EQ(messages[1].text.at("type"), "error");
        EXPECT_EQ(messages[1].text.at("data"), value("Scanner \"test:0\" cannot scan at " + std::to_string(resolution) +
                                                      " dpi; it scans at 1 to 1200 dpi."));
    }
}

// A page that has gone no longer holds the scanner: its scan is cancelled.
TEST_F(ScanJobWebSocket, AScanWhosePageClosesIsCancelledAndTheScannerIsFreeAgain) {
    // About 40 s a page: 13 MB in colour at 600 dpi, 0.2 s after each 64 KiB.
    sane_->SetTestOptions({{"read-delay", "true"}, {"read-delay-duration", "200000"}});
    auto leaving = Connect();
    object job = Job("test:0", 600, TImageFormat::Png);
    job["pixel_mode"] = 1;
    leaving->Request("scan0070", "scan_job", job);
    // Without this pause the page could leave while its job was still waiting, and the test would
    // not show that a running transfer is cancelled.
    std::this_thread::sleep_for(2s);  // the transfer is under way
    leaving.reset();
    // Takes the delay away before the next job, so that the time measured below is spent waiting
    // for the abandoned scan and not on slow reads of its own.
    sane_->SetTestOptions({});

    auto staying = Connect();
    const auto asked = std::chrono::steady_clock::now();
    staying->Request("scan0071", "scan_job", Job("test:0", 75, TImageFormat::Png));
    EXPECT_EQ(test::BinariesOf(staying->Messages("scan0071")).size(), 1u);
    // The abandoned page would still need well over 30 s, so an end within 15 s means that its
    // transfer was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s) << "the next scan waited for the abandoned one";
}

// Without ZBar the scan goes on without barcodes, and the log says so once.
class WithoutZbar : public ScanJobWebSocket {
protected:
    // The library path has to be set before StartKalv, because the process takes its environment
    // at its start. The loader searches LD_LIBRARY_PATH before the system's folders, so an
    // installed ZBar is not reached.
    void SetUp() override {
        // An empty file that the loader finds first and cannot load.
        std::filesystem::create_directories(folder_.Path() / "lib");
        test::WriteFile(folder_.Path() / "lib" / "libzbar.so.0", "");
        libraryPath_ = std::make_unique<test::TEnvGuard>("LD_LIBRARY_PATH", (folder_.Path() / "lib").string());
        StartKalv();
    }
    std::unique_ptr<test::TEnvGuard> libraryPath_;
};

TEST_F(WithoutZbar, ScansGoOnWithoutBarcodesAndTheLogSaysSoOnce) {
    auto client = Connect();
    // Two jobs in the same process: with one, a line logged for each scan would look the same as a
    // line logged once.
    for (const std::string id : {"scan0080", "scan0081"}) {
        object job = Job("test:0", 75, TImageFormat::Png);
        job["enable_decode_barcode"] = true;
        client->Request(id, "scan_job", job);
        const auto messages = client->Messages(id);
        // Barcodes were asked for, yet there is no barcode message between the start and the page;
        // the scan that can read them sends four messages.
        ASSERT_EQ(messages.size(), 3u) << "start, the page, closing message";
        EXPECT_TRUE(messages[1].binary);
        EXPECT_FALSE(messages[2].text.contains("type") && messages[2].text.at("type") == "error");
    }
    const std::string log = test::ReadFile(kalv_->LogFile());
    const std::string line = "Barcodes cannot be read, scans go on without them: Cannot load libzbar.so.0";
    const std::size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    // Searches again from one character past the first hit. If there was no hit, first + 1 wraps
    // round to 0 and the whole log is searched, which finds nothing either; the line above has
    // then already failed.
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged once:\n" << log;
}

class StalledScan : public ScanJobWebSocket {
protected:
    void SetUp() override {
        test::TKalvOptions options;
        // The limit is given as text, in milliseconds, and has to be in the settings before the
        // process starts.
        options.settings = {{std::string(kScanInactivityLimitKey), "100"}};
        StartKalv(std::move(options));
    }
};

TEST_F(StalledScan, ATransferSilentPastTheLimitIsCancelledAndTheNextScanRuns) {
    // Every read waits 0.2 s, twice the limit.
    sane_->SetTestOptions({{"read-delay", "true"}, {"read-delay-duration", "200000"}});
    auto client = Connect();
    client->Request("scan0030", "scan_job", Job("test:0", 75, TImageFormat::Png));
    // Asked while the scan stalls; it must be answered although the scan ahead of it fails.
    client->Request("ping0030", "ping");
    const auto stalled = client->Messages("scan0030");
    ASSERT_EQ(stalled.size(), 3u);
    EXPECT_EQ(stalled[1].text.at("data"), value(kScanTimedOut));
    EXPECT_FALSE(client->Messages("ping0030").empty());

    // The same process then scans at normal speed, which shows that the cancelled transfer left
    // the device usable.
    sane_->SetTestOptions({});
    client->Request("scan0031", "scan_job", Job("test:0", 75, TImageFormat::Png));
    EXPECT_EQ(test::BinariesOf(client->Messages("scan0031")).size(), 1u);
}

// A driver that ignores the cancel and never returns (StuckSaneBackend.cpp),
// which SANE's dll backend loads from the folder the build puts it in.
class StuckDriver : public ScanJobWebSocket {
protected:
    // Starts nothing, so that each test can choose its settings first and call Start itself.
    void SetUp() override {}
    void Start(test::TKalvOptions options = {}) {
        StartKalv(std::move(options));
        // Comes after StartKalv because that creates the rig. The running process still finds the
        // backend, as the tests then scan with it.
        sane_->AddBackend("kalvstuck");
    }
    // Lets the stuck read end.
    void Release() const { test::WriteFile(sane_->Folder() / "release", ""); }

    // Initialised with the fixture, before any test body calls Start, so kalv inherits the path
    // and SANE can find the driver's library there.
    test::TEnvGuard libraryPath_{"LD_LIBRARY_PATH", std::string(KALV_STUCK_SANE_BACKEND_DIR)};
};

// Looks at any text message's data, whatever its position or type, because a refusal may come with
// or without a start message before it. Binary messages are passed over first, as they carry no
// text to search.
bool HasError(const std::vector<test::TScanMessage>& messages, std::string_view text) {
    return std::any_of(messages.begin(), messages.end(), [&](const test::TScanMessage& m) {
        return !m.binary && m.text.contains("data") && m.text.at("data") == value(text);
    });
}

TEST_F(StuckDriver, TheStuckScanIsAnsweredOthersAreRefusedUntilTheDriverReturns) {
    test::TKalvOptions options;
    options.settings = {{std::string(kScanInactivityLimitKey), "100"}};
    Start(std::move(options));
    auto client = Connect();
    const auto asked = std::chrono::steady_clock::now();
    client->Request("scan0050", "scan_job", Job("kalvstuck:0", 150, TImageFormat::Png));
    const auto stuck = client->Messages("scan0050");
    ASSERT_EQ(stuck.size(), 3u);
    EXPECT_EQ(stuck[1].text.at("data"), value(kScanTimedOut));
    // An upper bound for both waits together: the silence limit of 100 ms, then the time the
    // driver is given to obey the cancel.
    EXPECT_LT(stuck.back().at - asked, 8s) << "the limit, then the cancel's grace";

    // While the driver is stuck, a scan on another device and the scanner list are both refused,
    // since they need SANE too. The ping does not, and is answered.
    client->Request("scan0051", "scan_job", Job("test:0", 75, TImageFormat::Png));
    client->Request("list0051", "scanner_list");
    client->Request("ping0051", "ping");
    EXPECT_TRUE(HasError(client->Messages("scan0051"), kScannerDriverStuck));
    EXPECT_TRUE(HasError(client->Messages("list0051"), kScannerDriverStuck));
    EXPECT_FALSE(client->Messages("ping0051").empty());

    Release();
    bool scanned = false;
    // The release is not noticed at once, so the job is repeated until one brings an image, with
    // 100 ms after each refusal and at most 20 tries.
    for (int attempt = 0; attempt < 20 && !scanned; ++attempt) {
        // A fresh id for each try keeps late messages of a refused job out of the next one's;
        // counting from 1000 keeps the ids at the length of the others.
        const std::string id = "scan" + std::to_string(1000 + attempt);
        client->Request(id, "scan_job", Job("test:0", 75, TImageFormat::Png));
        scanned = test::BinariesOf(client->Messages(id)).size() == 1;
        if (!scanned) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(scanned) << "scanning works again once the driver has returned";
}

TEST_F(StuckDriver, StoppingDoesNotWaitForTheStuckDriver) {
    test::TKalvOptions options;
    options.settings = {{std::string(kScanInactivityLimitKey), "100"}};
    Start(std::move(options));
    auto client = Connect();
    client->Request("scan0060", "scan_job", Job("kalvstuck:0", 150, TImageFormat::Png));
    // The answer shows that the driver has already been given up. Stopping before that would
    // measure the ordinary wait for a running scan.
    ASSERT_TRUE(HasError(client->Messages("scan0060"), kScanTimedOut));
    // The page leaves: the server has no connection to wait for, only the scan.
    client.reset();
    const auto stopping = std::chrono::steady_clock::now();
    kalv_->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s)
        << "the stop does not wait for a driver known to be stuck\n" << test::ReadFile(kalv_->LogFile());
    // Follows the measurement, so that the driver is still stuck during the whole stop.
    Release();
}

// A driver that takes the nearest resolution it offers (RoundingSaneBackend.cpp).
class RoundingDriver : public ScanJobWebSocket {
protected:
    void SetUp() override {
        StartKalv();
        sane_->AddBackend("kalvround");
    }
    test::TEnvGuard libraryPath_{"LD_LIBRARY_PATH", std::string(KALV_STUCK_SANE_BACKEND_DIR)};
};

// 100 pixels at 200 dpi are 100 * 72 / 200 = 36 points. Measured at the 160 dpi asked for, the
// page would be 45 x 22.5 points, so the size shows which of the two was used.
TEST_F(RoundingDriver, ThePdfIsMeasuredAtTheResolutionTheDriverTook) {
    auto client = Connect();
    // 160 dpi asked, 200 taken: the 100 x 50 pixel page is 36 x 18 points.
    client->Request("scan0090", "scan_job", Job("kalvround:0", 160, TImageFormat::Pdf));
    const auto images = test::BinariesOf(client->Messages("scan0090"));
    ASSERT_EQ(images.size(), 1u);
    const auto pdf = folder_.Path() / "rounded.pdf";
    test::WriteFile(pdf, images[0]);
    const std::string info = RunCommand("pdfinfo " + pdf.string());
    EXPECT_NE(info.find("Page size:       36 x 18 pts"), std::string::npos) << info;
    EXPECT_NE(test::ReadFile(kalv_->LogFile()).find("scans at 200 dpi, the nearest it offers to the 160 dpi asked for"),
              std::string::npos);
}

// Rounding holds within the list alone: 160 lies between 100 and 300 and is taken as 200, while
// 600 lies past the last entry and is refused. The list in the refusal and the one in the
// scanner's entry must agree.
TEST_F(RoundingDriver, AResolutionBeyondItsListIsRefusedNamingTheList) {
    auto client = Connect();
    client->Request("scan0091", "scan_job", Job("kalvround:0", 600, TImageFormat::Png));
    const auto messages = client->Messages("scan0091");
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1].text.at("data"),
              value("Scanner \"kalvround:0\" cannot scan at 600 dpi; it scans at 100, 200 or 300 dpi."));
    client->Request("info0091", "scanners_complete_list", {{"scanner_name", "kalvround:0"}});
    const auto data = test::DataOf(client->Messages("info0091"));
    ASSERT_EQ(data.size(), 1u);
    ASSERT_TRUE(data[0].is_object()) << data[0];
    EXPECT_EQ(data[0].as_object().at("result").as_array()[0].as_object().at("XDPI"), (array{100.0, 200.0, 300.0}));
}

// Does not use the fixture, whose private configuration would make the search quick.
TEST(ScannerDiscovery, ASlowSearchDoesNotHoldUpOtherRequests) {
    // SANE's own configuration: its network backends search for seconds.
    test::TTempDir folder;
    // Has to stand before the process below, which inherits the environment as it is at its start.
    const test::TEnvGuard noPrivateConfig("SANE_CONFIG_DIR", std::nullopt);
    test::TKalvProcess kalv(folder.Path() / "kalv");
    ASSERT_NE(kalv.Port(), 0);
    test::WriteFile(kalv.SitesFolder() / "allow_list", "page.test:*\n");
    test::TScanClient client(kalv.Port());
    ASSERT_TRUE(client.Upgraded());
    const auto asked = std::chrono::steady_clock::now();
    client.Request("list0040", "scanner_list");
    client.Request("ping0040", "ping");
    const auto pong = client.Messages("ping0040");
    ASSERT_FALSE(pong.empty());
    EXPECT_LT(pong.back().at - asked, 1s);
    const auto list = test::DataOf(client.Messages("list0040"));
    ASSERT_EQ(list.size(), 1u);
    // Which scanners are found depends on the machine, so only the shape of the answer is checked.
    EXPECT_TRUE(list[0].as_object().at("result").is_array());
}

}  // namespace
}  // namespace kalv::scanning
