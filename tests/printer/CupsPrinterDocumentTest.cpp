// Documents through the CUPS back end, end to end: raw data to a socket
// printer, drawn pages as PDF to the IPP Everywhere printer and to a PPD queue,
// and the failures that must never pass for success.
#include "printer/OSPrinters.h"
#include "printer/PwgMediaNames.h"
#include "printer/PrinterRig.h"
#include "printer/SchedulerGate.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace kalv;
using namespace kalv::test;
namespace fs = std::filesystem;

namespace {

class CupsPrinterDocumentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(UsePrivateCups()) << "the private cupsd is not running";
        cupsSetServer(nullptr);
        cups::ResetThreadConnection();
        base_ = std::getenv("KALV_CUPS_BASE");
    }

    // Polls `done` for up to 30 s.
    template <typename F>
    static bool WaitFor(F done) {
        for (int i = 0; i < 600; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The IPP Everywhere printer's hook keeps each document and its job
    // attributes; ours is the one with our job name.
    fs::path FindIppDocument(const std::string& jobName) {
        fs::path found;
        WaitFor([&] {
            for (const auto& entry : fs::directory_iterator(base_ / "ipp-spool")) {
                if (entry.path().extension() != ".env") continue;
                if (ReadFile(entry.path()).find("IPP_JOB_NAME=" + jobName + "\n") != std::string::npos) {
                    found = entry.path();
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Two pages of shapes and a line of text, with every page begun and ended twice.
    static void DrawTwoPages(TPrinter& printer) {
        TPrinterCanvas& canvas = printer.Canvas();
        const int dpi = printer.GetXDPI();
        for (int page = 1; page <= 2; ++page) {
            printer.BeginPage();
            canvas.SetBrushClear(false);
            canvas.SetPenWidth(dpi / 50.0);
            canvas.SetBrushColor(page == 1 ? 0x3060C0 : 0xC04030);
            canvas.Rectangle(dpi * 0.5, dpi * 0.5, dpi * 3.0, dpi * 2.0);
            canvas.SetBrushClear(true);
            canvas.Ellipse(dpi * 3.5, dpi * 0.5, dpi * 5.3, dpi * 2.0);
            canvas.MoveTo(dpi * 0.5, dpi * 2.5);
            canvas.LineTo(dpi * 5.3, dpi * 4.0);
            canvas.Font().sizePt = 18;
            canvas.TextOut(dpi * 0.5, dpi * 4.5, "Kalv test page " + std::to_string(page));
            printer.EndPage();
            printer.EndPage();
        }
    }

    static std::string PdfInfo(const fs::path& pdf) { return RunCommand({"pdfinfo", pdf.string()}).output; }

    // "Page size:       419.528 x 595.276 pts" as width and height in points.
    static std::pair<double, double> PageSize(const std::string& info) {
        double width = 0, height = 0;
        const auto at = info.find("Page size:");
        if (at != std::string::npos) std::sscanf(info.c_str() + at, "Page size: %lf x %lf", &width, &height);
        return {width, height};
    }

    static void ExpectPageSize(const std::string& info, double width, double height) {
        const auto [w, h] = PageSize(info);
        EXPECT_NEAR(w, width, 0.05) << info;
        EXPECT_NEAR(h, height, 0.05) << info;
    }

    // The top left corner of the first word pdftotext finds, in points; (-1, -1) without words.
    static TPagePoint FirstWordCorner(const fs::path& pdf) {
        const std::string words = RunCommand({"pdftotext", "-bbox", pdf.string(), "-"}).output;
        TPagePoint corner{-1, -1};
        const auto at = words.find("<word ");
        if (at != std::string::npos)
            std::sscanf(words.c_str() + at, "<word xMin=\"%lf\" yMin=\"%lf\"", &corner.x, &corner.y);
        return corner;
    }

    // The share of dark pixels on page 1, rendered small and grey.
    static double DarkShareOfFirstPage(const fs::path& pdf, const fs::path& prefix) {
        RunCommand({"pdftoppm", "-r", "20", "-gray", "-f", "1", "-l", "1", "-singlefile", pdf.string(), prefix.string()});
        std::ifstream in(prefix.string() + ".pgm", std::ios::binary);
        std::string magic;
        int width = 0, height = 0, maxValue = 0;
        in >> magic >> width >> height >> maxValue;
        in.get();
        if (magic != "P5" || width <= 0 || height <= 0) return 0;
        std::string pixels(static_cast<std::size_t>(width) * height, '\0');
        in.read(pixels.data(), static_cast<std::streamsize>(pixels.size()));
        std::size_t dark = 0;
        for (unsigned char pixel : pixels) dark += pixel < 128;
        return static_cast<double>(dark) / pixels.size();
    }

    fs::path base_;
};

}  // namespace

TEST_F(CupsPrinterDocumentTest, RawDocumentWithCopiesReachesThePrinterOnceAsEveryCopy) {
    TTcpSink sink;
    TTestQueue queue(UniqueQueueName("raw"), {"-v", "socket://127.0.0.1:" + std::to_string(sink.Port()), "-m", "raw"});
    TCupsPrinter printer;
    printer.SetPrinter(queue.Name());
    printer.SetRawMode(true);
    printer.SetCopies(3);  // must not make CUPS repeat the data again
    std::vector<std::int32_t> started;
    printer.SetOnJobStarted([&](std::int32_t id) { started.push_back(id); });

    std::string data;
    for (int i = 0; i < 5000; ++i) data += static_cast<char>('A' + i % 26);
    printer.BeginDoc();
    ASSERT_EQ(started.size(), 1u) << "the job id is known before any data";
    for (int copy = 0; copy < 3; ++copy) {
        std::size_t written = 0;
        ASSERT_TRUE(printer.Write(data.data(), data.size(), written));
        EXPECT_EQ(written, data.size());
    }
    const std::int32_t jobId = printer.EndDoc();
    EXPECT_EQ(jobId, started[0]);
    EXPECT_EQ(WaitForFinalJobState(jobId), IPP_JSTATE_COMPLETED);
    ASSERT_TRUE(WaitFor([&] { return !sink.Received().empty(); }));
    const auto received = sink.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], data + data + data);
}

TEST_F(CupsPrinterDocumentTest, ARefusedJobStartIsAnError) {
    struct TCase {
        const char* what;
        std::vector<std::string> command;  // makes the queue refuse; %q is the queue
    };
    const TCase cases[] = {
        {"not accepting jobs", {"cupsreject", "%q"}},
        {"deleted after it was listed", {"lpadmin", "-x", "%q"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TTestQueue queue(UniqueQueueName("refuse"), {"-v", "socket://127.0.0.1:9", "-m", "raw"});
        TCupsPrinter printer;
        printer.SetPrinter(queue.Name());
        printer.SetRawMode(true);
        std::vector<std::string> command = c.command;
        for (auto& word : command)
            if (word == "%q") word = queue.Name();
        ASSERT_EQ(RunCommand(command).exitCode, 0);

        bool started = false;
        printer.SetOnJobStarted([&](std::int32_t) { started = true; });
        try {
            printer.BeginDoc();
            ADD_FAILURE() << "the refused document started";
        } catch (const EPrinter& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Unable to start the print job: ", 0), 0u) << e.what();
        }
        EXPECT_FALSE(printer.Printing());
        EXPECT_FALSE(started);
        std::size_t written = 1;
        EXPECT_FALSE(printer.Write("x", 1, written));
        EXPECT_EQ(written, 0u);
    }
}

TEST_F(CupsPrinterDocumentTest, DrawnDocumentReachesTheIppPrinterAsATwoPagePdf) {
    const std::string title = UniqueQueueName("drawn");
    TCupsPrinter printer;
    printer.SetPrinter("everywhere");
    printer.SetTitle(title);
    printer.PaperSize().SetPaperName("A5");
    // This printer's trays are Automatic, Main and Photo; a tray other than the default.
    printer.SetBinName("Photo Tray");
    printer.SetDuplex(TDuplexOption::doDuplexLongEdge);

    printer.BeginDoc();
    DrawTwoPages(printer);
    const std::int32_t jobId = printer.EndDoc();
    ASSERT_GT(jobId, 0);
    EXPECT_EQ(WaitForFinalJobState(jobId), IPP_JSTATE_COMPLETED);

    const fs::path env = FindIppDocument(title);
    ASSERT_FALSE(env.empty()) << "the printer never got the document";
    const std::string attributes = ReadFile(env);
    EXPECT_NE(attributes.find("IPP_SIDES=two-sided-long-edge\n"), std::string::npos) << attributes;
    EXPECT_NE(attributes.find("media-size={x-dimension=14800 y-dimension=21000}"), std::string::npos) << attributes;
    EXPECT_NE(attributes.find("media-source=photo"), std::string::npos) << attributes;
    EXPECT_NE(attributes.find("CONTENT_TYPE=application/pdf"), std::string::npos);

    fs::path document = env;
    document.replace_extension(".doc");
    const std::string info = PdfInfo(document);
    EXPECT_NE(info.find("Pages:           2\n"), std::string::npos) << info;
    ExpectPageSize(info, 419.53, 595.28);  // A5
    // A face-up printer gets the pages in reverse order; both are there.
    const std::string text = RunCommand({"pdftotext", document.string(), "-"}).output;
    EXPECT_NE(text.find("Kalv test page 1"), std::string::npos) << text;
    EXPECT_NE(text.find("Kalv test page 2"), std::string::npos) << text;
    // Kept for looking at: the rendered first page.
    const fs::path picture = base_ / "out" / (title + "-page1");
    RunCommand({"pdftoppm", "-r", "60", "-png", "-f", "1", "-l", "1", "-singlefile", document.string(), picture.string()});
    const double dark = DarkShareOfFirstPage(document, base_ / "out" / (title + "-grey"));
    EXPECT_GT(dark, 0.01) << "page 1 is blank";
    EXPECT_LT(dark, 0.5);
}

TEST_F(CupsPrinterDocumentTest, DrawnDocumentOnAPpdQueueCarriesTheChosenOptions) {
    const std::string name = UniqueQueueName("ppd");
    const fs::path output = base_ / "out" / (name + ".prn");
    TTestQueue queue(name, {"-v", "file:" + output.string(), "-P", (base_ / "bin" / "passthrough.ppd").string()});
    TCupsPrinter printer;
    printer.SetPrinter(name);
    printer.PaperSize().SetPaperName("US Letter");
    printer.SetBinName("Manual Feed");
    printer.SetDuplex(TDuplexOption::doDuplexShortEdge);
    printer.SetCopies(2);

    printer.BeginDoc();
    DrawTwoPages(printer);
    const std::int32_t jobId = printer.EndDoc();
    ASSERT_EQ(WaitForFinalJobState(jobId), IPP_JSTATE_COMPLETED);
    cups::TIpp job = JobAttributes(jobId);
    EXPECT_EQ(cups::GetString(job.get(), "InputSlot"), "Manual");
    EXPECT_EQ(cups::GetString(job.get(), "PageSize"), "Letter");
    EXPECT_EQ(cups::GetString(job.get(), "Duplex"), "DuplexTumble");
    EXPECT_EQ(cups::GetInteger(job.get(), "copies"), 2);
    const std::string info = PdfInfo(output);
    EXPECT_NE(info.find("Pages:           2\n"), std::string::npos) << info;
    ExpectPageSize(info, 612, 792);
}

TEST_F(CupsPrinterDocumentTest, AbortCancelsTheJob) {
    const std::string name = UniqueQueueName("abort");
    TTestQueue queue(name, {"-v", "file:" + (base_ / "out" / (name + ".prn")).string(), "-P",
                            (base_ / "bin" / "passthrough.ppd").string()});
    TCupsPrinter printer;
    printer.SetPrinter(name);
    printer.BeginDoc();
    printer.Canvas().Rectangle(10, 10, 100, 100);
    std::size_t written = 0;
    EXPECT_THROW(printer.Write("x", 1, written), EPrinter) << "raw bytes into a drawn document";
    const std::int32_t jobId = printer.JobId();
    ASSERT_GT(jobId, 0);
    printer.Abort();
    EXPECT_FALSE(printer.Printing());
    EXPECT_EQ(WaitForFinalJobState(jobId), IPP_JSTATE_CANCELED);
}

TEST_F(CupsPrinterDocumentTest, AFailureAfterTheJobExistsCancelsIt) {
    const std::string name = UniqueQueueName("fail");
    TTestQueue queue(name, {"-v", "file:" + (base_ / "out" / (name + ".prn")).string(), "-P",
                            (base_ / "bin" / "passthrough.ppd").string()});
    TCupsPrinter printer;
    printer.SetPrinter(name);
    std::int32_t jobId = 0;
    printer.SetOnJobStarted([&](std::int32_t id) { jobId = id; });
    printer.SetDocumentWriterFactory([](TByteSink) -> std::unique_ptr<TPrintDocumentWriter> {
        throw EPrinter("no PDF today");
    });
    EXPECT_THROW(printer.BeginDoc(), EPrinter);
    EXPECT_FALSE(printer.Printing());
    ASSERT_GT(jobId, 0);
    EXPECT_EQ(WaitForFinalJobState(jobId), IPP_JSTATE_CANCELED) << "no half-submitted job is left";
}

TEST_F(CupsPrinterDocumentTest, PageSizeAndPlacementFollowPaperAndOrientation) {
    struct TCase {
        const char* what;
        int orientation;
        std::int32_t customWidth, customLength;  // tenths of a millimetre, 0: the paper's own
        double width, height;                    // points
        bool turned;                             // drawn upside down
    };
    const TCase cases[] = {
        {"A4 portrait", kPortrait, 0, 0, 595, 842, false},
        {"A4 landscape", kLandscape, 0, 0, 842, 595, false},
        {"A4 reverse landscape", kReverseLandscape, 0, 0, 842, 595, true},
        {"A4 reverse portrait", kReversePortrait, 0, 0, 595, 842, true},
        {"custom 100 x 150 mm", kPortrait, 1000, 1500, 283.46, 425.20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TTempDir dir;
        TCupsPrinter printer;
        printer.SetPrinter("capture");  // no resolution of its own: 300 dpi
        printer.SetOrientation(c.orientation);
        if (c.customWidth) printer.SetCustomPaperSize(kCustomPaperCode, c.customWidth, c.customLength);
        printer.SetFileName((dir / "page.pdf").string());
        printer.BeginDoc();
        printer.Canvas().TextOut(100, 100, "Mark");  // 100 dots = 24 points from the top-left corner
        EXPECT_EQ(printer.EndDoc(), 0);  // a file, not a job
        ExpectPageSize(PdfInfo(dir / "page.pdf"), c.width, c.height);

        const std::string words = RunCommand({"pdftotext", "-bbox", (dir / "page.pdf").string(), "-"}).output;
        double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
        const auto at = words.find("<word ");
        ASSERT_NE(at, std::string::npos) << words;
        std::sscanf(words.c_str() + at, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"", &xMin, &yMin,
                    &xMax, &yMax);
        if (c.turned) {
            EXPECT_NEAR(xMax, c.width - 24, 1) << words;
            EXPECT_NEAR(yMax, c.height - 24, 1) << words;
        } else {
            EXPECT_NEAR(xMin, 24, 1) << words;
            EXPECT_NEAR(yMin, 24, 1) << words;
        }
    }
}

TEST_F(CupsPrinterDocumentTest, CanvasOriginIsThePrintableCornerOfTheSheet) {
    // The IPP Everywhere printer has unprintable edges: a page drawn from (0, 0)
    // starts inside them, where the reported printable area starts.
    for (const int orientation : {kPortrait, kLandscape}) {
        SCOPED_TRACE(orientation);
        TTempDir dir;
        TCupsPrinter printer;
        printer.SetPrinter("everywhere");
        printer.SetOrientation(orientation);
        const TRect work = printer.PaperSize().PaperRect().workRect;
        ASSERT_GT(work.left, 0) << "the rig's printer has margins";
        ASSERT_GT(work.top, 0);
        const double dotPt = 72.0 / printer.GetXDPI();
        printer.SetFileName((dir / "page.pdf").string());
        printer.BeginDoc();
        printer.Canvas().TextOut(0, 0, "Corner");
        printer.EndDoc();
        const TPagePoint corner = FirstWordCorner(dir / "page.pdf");
        EXPECT_NEAR(corner.x, work.left * dotPt, 1);
        EXPECT_NEAR(corner.y, work.top * dotPt, 1);
    }
}

namespace {

// Stands for the composing writer: records what the document asks of it.
class TRecordingWriter : public TPrintDocumentWriter {
public:
    explicit TRecordingWriter(std::vector<std::string>& log) : log_(log) {
        surface_ = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr);
        cr_ = cairo_create(surface_);
    }
    ~TRecordingWriter() override {
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    cairo_t* BeginPage(double widthPt, double heightPt) override {
        log_.push_back("page " + std::to_string(static_cast<int>(widthPt)) + "x" + std::to_string(static_cast<int>(heightPt)));
        return cr_;
    }
    void PlacePdfPage(const TPdfPagePlacement& placement) override {
        log_.push_back("place " + placement.file.filename().string() + "#" + std::to_string(placement.pageIndex));
    }
    void EndPage() override { log_.push_back("end page"); }
    void Finish() override { log_.push_back("finish"); }

private:
    std::vector<std::string>& log_;
    cairo_surface_t* surface_;
    cairo_t* cr_;
};

}  // namespace

TEST_F(CupsPrinterDocumentTest, PagesOfPdfFilesGoThroughTheDocumentWriter) {
    TTempDir dir;
    TCupsPrinter printer;
    printer.SetPrinter("capture");
    printer.SetFileName((dir / "composed.pdf").string());
    std::vector<std::string> log;
    printer.SetDocumentWriterFactory([&](TByteSink) { return std::make_unique<TRecordingWriter>(log); });
    printer.BeginDoc();
    printer.PlacePdfPage({dir / "source.pdf", 3, {1, 0, 0, 1, 0, 0}});
    printer.Canvas().TextOut(10, 10, "stamp");
    printer.EndDoc();
    const std::vector<std::string> expected{"page 595x842", "place source.pdf#3", "end page", "finish"};
    EXPECT_EQ(log, expected);

    // The streaming writer cannot compose: the document fails instead of printing without the page.
    printer.SetDocumentWriterFactory(MakeCairoPdfWriter);
    printer.BeginDoc();
    EXPECT_THROW(printer.PlacePdfPage({dir / "source.pdf", 0, {1, 0, 0, 1, 0, 0}}), EPrinter);
    printer.Abort();
    EXPECT_FALSE(fs::exists(dir / "composed.pdf")) << "an aborted document leaves no file";
}

namespace {

// Runs `work` on a thread of its own whose libcups calls go through `gate`.
template <typename F>
void ThroughGate(const TSchedulerGate& gate, F work) {
    std::exception_ptr failure;
    std::thread([&] {
        cupsSetServer(gate.Path().c_str());
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        cups::ResetThreadConnection();
    }).join();
    if (failure) std::rethrow_exception(failure);
}

// One raw document of `data` on `printer`; its job id.
std::int32_t PrintRaw(TCupsPrinter& printer, const std::string& data) {
    printer.BeginDoc();
    std::size_t written = 0;
    EXPECT_TRUE(printer.Write(data.data(), data.size(), written));
    return printer.EndDoc();
}

}  // namespace

// cupsd closes new connections beyond its limit of clients from one host
// unread: the document goes on a connection the scheduler has already
// answered on, so it starts all the same.
TEST_F(CupsPrinterDocumentTest, ADocumentStartsWhileTheSchedulerTurnsNewConnectionsAway) {
    TTcpSink sink;
    TTestQueue queue(UniqueQueueName("door"), {"-v", "socket://127.0.0.1:" + std::to_string(sink.Port()), "-m", "raw"});
    TSchedulerGate gate(std::getenv("CUPS_SERVER"));
    std::int32_t jobId = 0;
    ThroughGate(gate, [&] {
        TCupsPrinter printer;
        printer.SetPrinter(queue.Name());
        printer.SetRawMode(true);
        gate.TurnAwayNext(3);
        jobId = PrintRaw(printer, "through a busy door");
    });
    ASSERT_GT(jobId, 0);
    EXPECT_EQ(WaitForFinalJobState(jobId), IPP_JSTATE_COMPLETED);
    ASSERT_TRUE(WaitFor([&] { return !sink.Received().empty(); }));
    EXPECT_EQ(sink.Received()[0], "through a busy door");
}

// Each document used to open a connection of its own; now the thread's
// connection carries one document after another.
TEST_F(CupsPrinterDocumentTest, DocumentsOneAfterAnotherShareTheThreadsConnection) {
    TTcpSink sink;
    TTestQueue queue(UniqueQueueName("reuse"), {"-v", "socket://127.0.0.1:" + std::to_string(sink.Port()), "-m", "raw"});
    TSchedulerGate gate(std::getenv("CUPS_SERVER"));
    std::vector<std::int32_t> jobs;
    int acceptedAfterFirst = 0;
    ThroughGate(gate, [&] {
        TCupsPrinter printer;
        printer.SetPrinter(queue.Name());
        printer.SetRawMode(true);
        jobs.push_back(PrintRaw(printer, "first"));
        acceptedAfterFirst = gate.Accepted();
        jobs.push_back(PrintRaw(printer, "second"));
        jobs.push_back(PrintRaw(printer, "third"));
        EXPECT_EQ(gate.Accepted(), acceptedAfterFirst) << "a new connection per document";
    });
    for (const std::int32_t job : jobs) EXPECT_EQ(WaitForFinalJobState(job), IPP_JSTATE_COMPLETED);
}
