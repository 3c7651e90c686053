// PDF files printed through the CUPS back end on the private cupsd: the pages
// and order asked for, grey, one job per run of pages on the same tray, and a
// file that cannot be printed leaving no job behind.
#include "jobs/FilePDF.h"

#include "jobs/JobFileInfoFactory.h"
#include "printer/OSPrinters.h"
#include "printer/PdfComposer.h"
#include "printer/PdfFixtures.h"
#include "printer/PrinterRig.h"
#include "support/PrivateCups.h"

#include "support/TestSupport.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

using namespace kalv;
using namespace kalv::test;
namespace fs = std::filesystem;

namespace {

// Job numbers arrive by two roads. reportedJobs_ is filled through the description's own callback,
// which Info always sets, while startedJobs_ stays empty unless a test hooks the printer with
// SetOnJobStarted. A test that counts jobs in startedJobs_ must therefore set that hook before it
// prints.
class FilePDFTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test's body from running, so nothing is ever sent to
        // another print server.
        ASSERT_TRUE(UsePrivateCups()) << "the private cupsd is not running";
        // Libcups remembers the server name and the connection for the thread. Both are dropped so
        // that the calls that follow look the server up again instead of using what an earlier
        // test left behind.
        cupsSetServer(nullptr);
        cups::ResetThreadConnection();
        // The variable must be set by now, because a path cannot be made from a null pointer.
        base_ = std::getenv("KALV_CUPS_BASE");
        WriteTextPdf(dir_ / "three.pdf", {"First page", "Second page", "Third page"});
    }

    // A PDF file's description as a page sends it.
    std::unique_ptr<TJobFilePDFInfo> Info(const std::string& json) {
        // The type and the number of copies are put in here, over whatever the text holds, so the
        // tests spell out only the file name and the options they are about.
        auto object = boost::json::parse(json).as_object();
        object["file_type"] = 5;
        object["copies"] = 1;
        std::unique_ptr<TJobFileInfo> info = TJobFileInfoFactory().JobFileInfoFromJson(object);
        auto* pdf = dynamic_cast<TJobFilePDFInfo*>(info.get());
        EXPECT_NE(pdf, nullptr) << "the factory makes PDF descriptions";
        // Ownership moves from the base pointer to the derived one. The first owner lets go
        // without deleting, then the second takes the same object; with two owners it would be
        // deleted twice.
        info.release();
        std::unique_ptr<TJobFilePDFInfo> result(pdf);
        result->SetFolder(dir_.Path().string() + "/");
        // The callback keeps a pointer to the fixture, so a description must not be used after its
        // test has ended.
        result->OnJobCreated = [this](std::uint32_t jobId) { reportedJobs_.push_back(jobId); };
        return result;
    }

    // A queue that writes each job's PDF to a file of its own name.
    struct TFileQueue {
        std::string name;
        fs::path output;
        std::unique_ptr<TTestQueue> queue;
    };
    // The output is named after the unique queue name, so two tests never read each other's file.
    // It goes below base_ and not into dir_, so it outlives the temporary folder.
    TFileQueue MakeQueue(const std::string& purpose) {
        TFileQueue result;
        result.name = UniqueQueueName(purpose);
        result.output = base_ / "out" / (result.name + ".pdf");
        // The queue object is held by pointer and handed back inside the struct, so it lives as
        // long as the test's local variable. A test must keep that variable until its last job has
        // finished.
        result.queue = std::make_unique<TTestQueue>(
            result.name, std::vector<std::string>{"-v", "file:" + result.output.string(), "-P",
                                                  (base_ / "bin" / "passthrough.ppd").string()});
        return result;
    }

    // In the order the jobs began, which the tray and duplex tests rely on when they use the index
    // to tell the passes apart.
    std::vector<std::int32_t> startedJobs_;
    std::vector<std::uint32_t> reportedJobs_;
    TTempDir dir_;
    fs::path base_;
};

// Needs no print server: it only parses. The first row gives no options and so pins the defaults.
// In the second row each of the nine values differs from its default, for example scale 50 against
// 100, so an option that is ignored shows up.
TEST(FilePDFOptionsTest, ThePagesOptionsAndTheirDefaults) {
    struct TCase {
        const char* json;
        bool grayscale, annotations;
        TPdfLayoutOptions layout;
    };
    const TCase cases[] = {
        {R"({})", false, false,
         {.sizing = 0, .rotation = 0, .autoRotate = false, .autoCenter = false, .autoCenterHorizontally = true,
          .autoCenterVertically = true, .scale = 100}},
        {R"({"grayscale": true, "annotations": true, "sizing": 1, "rotation": 3, "auto_rotate": true,
             "auto_center": true, "auto_center_h": false, "auto_center_v": false, "scale": 50})",
         true, true,
         {.sizing = 1, .rotation = 3, .autoRotate = true, .autoCenter = true, .autoCenterHorizontally = false,
          .autoCenterVertically = false, .scale = 50}},
    };
    for (const TCase& c : cases) {
        auto object = boost::json::parse(c.json).as_object();
        object["file_name"] = "a.pdf";
        object["copies"] = 1;
        object["file_type"] = 5;
        auto info = TJobFileInfoFactory().JobFileInfoFromJson(object);
        // Only a borrowed view: info still owns the object and has to stay alive while the layout
        // is read through the reference below.
        auto* pdf = dynamic_cast<TJobFilePDFInfo*>(info.get());
        ASSERT_NE(pdf, nullptr) << c.json;
        EXPECT_EQ(pdf->Grayscale(), c.grayscale) << c.json;
        EXPECT_EQ(pdf->Annotations(), c.annotations) << c.json;
        const TPdfLayoutOptions& got = pdf->Layout();
        EXPECT_EQ(got.sizing, c.layout.sizing) << c.json;
        EXPECT_EQ(got.rotation, c.layout.rotation) << c.json;
        EXPECT_EQ(got.autoRotate, c.layout.autoRotate) << c.json;
        EXPECT_EQ(got.autoCenter, c.layout.autoCenter) << c.json;
        EXPECT_EQ(got.autoCenterHorizontally, c.layout.autoCenterHorizontally) << c.json;
        EXPECT_EQ(got.autoCenterVertically, c.layout.autoCenterVertically) << c.json;
        EXPECT_EQ(got.scale, c.layout.scale) << c.json;
    }
}

// The range lists page 3 before page 1 and is then reversed: 3,1 becomes 1,3. The output therefore
// starts with the first page, and page 2 must be absent. Sorting the range before reversing it
// would give 3,1 and fail.
TEST_F(FilePDFTest, ARangeInReverseOrderPrintsThosePagesInThatOrder) {
    TFileQueue queue = MakeQueue("pdfrange");
    TCupsPrinter printer;
    printer.SetPrinter(queue.name);
    auto info = Info(R"({"file_name": "three.pdf", "range": "3,1", "reverse": true, "sizing": 1})");
    PrintPdfFile(printer, *info);
    // Fatal, because the next line reads element 0.
    ASSERT_EQ(reportedJobs_.size(), 1u);
    // Printing only hands the document over; the print system writes the output file later.
    // Reading it before the job is completed could find no file or half of one.
    ASSERT_EQ(WaitForFinalJobState(static_cast<int>(reportedJobs_[0])), IPP_JSTATE_COMPLETED);
    EXPECT_EQ(PdfPageTexts(queue.output), (std::vector<std::string>{"First page", "Third page"}));
}

TEST_F(FilePDFTest, ALandscapePageFittedWithAutoRotateTurnsCounterClockwiseOnPortraitPaper) {
    TFileQueue queue = MakeQueue("pdfturn");
    // Sizes are in points: 842 x 595 is A4 lying on its side.
    WriteTextPdf(dir_ / "wide.pdf", {"Landscape"}, 842, 595);
    TCupsPrinter printer;
    printer.SetPrinter(queue.name);
    auto info = Info(R"({"file_name": "wide.pdf", "sizing": 1, "auto_rotate": true})");
    PrintPdfFile(printer, *info);
    ASSERT_EQ(reportedJobs_.size(), 1u);
    ASSERT_EQ(WaitForFinalJobState(static_cast<int>(reportedJobs_[0])), IPP_JSTATE_COMPLETED);
    // Kept for looking at.
    RunCommand({"pdftoppm", "-r", "30", "-png", "-singlefile", queue.output.string(),
                (base_ / "out" / (queue.name + "-page1")).string()});
    // The text of the page would be the same on landscape paper, so the paper size is checked
    // apart from the direction of the word.
    const std::string pdfInfo = RunCommand({"pdfinfo", queue.output.string()}).output;
    EXPECT_NE(pdfInfo.find("595 x 842"), std::string::npos) << "portrait A4 paper: " << pdfInfo;
    // The page's top left corner goes to the bottom left: the word runs up the left edge.
    const std::string words = RunCommand({"pdftotext", "-bbox", queue.output.string(), "-"}).output;
    // The zeros matter if the line cannot be parsed: yMin then stays 0 and the check for more than
    // 500 fails, so a change in the tool's output cannot pass unnoticed.
    double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
    const auto at = words.find("<word ");
    ASSERT_NE(at, std::string::npos) << words;
    std::sscanf(words.c_str() + at, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"", &xMin, &yMin, &xMax,
                &yMax);
    // These boxes are measured from the top left corner with y growing downwards. On a page of 595
    // x 842, x below 150 is the left edge and y above 500 the lower part. A clockwise turn would
    // put the word at the top right instead and fail both checks.
    EXPECT_LT(xMax, 150) << words;
    EXPECT_GT(yMin, 500) << words;
    EXPECT_GT(yMax - yMin, xMax - xMin) << "the word reads upwards: " << words;
}

// Both rounds use one queue, grey first, so a grey setting that stuck to the queue would show in
// the colour round, which expects no value at all.
TEST_F(FilePDFTest, GreyIsAskedOfThePrintSystem) {
    TFileQueue queue = MakeQueue("pdfgrey");
    for (const bool grey : {true, false}) {
        // The list belongs to the fixture and would otherwise still hold the first round's job
        // when the second one counts.
        reportedJobs_.clear();
        TCupsPrinter printer;
        printer.SetPrinter(queue.name);
        auto info = Info(grey ? R"({"file_name": "three.pdf", "grayscale": true})" : R"({"file_name": "three.pdf"})");
        PrintPdfFile(printer, *info);
        ASSERT_EQ(reportedJobs_.size(), 1u);
        const int jobId = static_cast<int>(reportedJobs_[0]);
        // The final state is not checked, since this test is about what the job asked for and not
        // about its output.
        WaitForFinalJobState(jobId);
        EXPECT_EQ(cups::GetString(JobAttributes(jobId).get(), "print-color-mode"), grey ? "monochrome" : "")
            << (grey ? "grey" : "colour");
    }
}

TEST_F(FilePDFTest, ATrayPerPagePrintsOneJobPerRunOfPagesOnTheSameTray) {
    TFileQueue queue = MakeQueue("pdftrays");
    TCupsPrinter printer;
    printer.SetPrinter(queue.name);
    printer.SetOnJobStarted([this](std::int32_t jobId) { startedJobs_.push_back(jobId); });
    auto info = Info(R"({"file_name": "three.pdf"})");
    // Page 2 asks for the manual feed; page 3 asks for nothing and stays on it.
    info->SetPageTrays({{2, -1, "Manual Feed"}});
    // Page 1 has no tray and begins the first job. Page 2 names another tray, which closes that
    // job and begins a second. Page 3 has no entry, so it joins page 2 instead of going back to
    // the first tray.
    PrintPdfFile(printer, *info);
    ASSERT_EQ(startedJobs_.size(), 2u) << "one job for page 1, one for pages 2 and 3";
    ASSERT_EQ(WaitForFinalJobState(startedJobs_[0]), IPP_JSTATE_COMPLETED);
    ASSERT_EQ(WaitForFinalJobState(startedJobs_[1]), IPP_JSTATE_COMPLETED);
    // The tray is asked for by its readable name, Manual Feed, and appears in the job as the
    // choice Manual. For the first job it is enough that this choice is not there.
    EXPECT_NE(cups::GetString(JobAttributes(startedJobs_[0]).get(), "InputSlot"), "Manual");
    EXPECT_EQ(cups::GetString(JobAttributes(startedJobs_[1]).get(), "InputSlot"), "Manual");
    // The queue's file holds the last job: pages 2 and 3.
    EXPECT_EQ(PdfPageTexts(queue.output), (std::vector<std::string>{"Second page", "Third page"}));
}

// The IPP printer's main tray holds Letter and its photo tray 4 x 6 inches:
// each page goes to the tray that holds its size, either way round, and a
// page no tray holds (A3) stays on the tray before it.
TEST_F(FilePDFTest, TraysByPageSizePickEachPagesTrayFromWhatTheTraysHold) {
    // In points, 72 to the inch: 288 x 432 is 4 x 6 inches and 612 x 792 is Letter. The last page
    // is the photo size turned, 434 x 290, and 2 points too large each way, so the match has to
    // allow for both the turn and a small difference.
    WriteSizedPdf(dir_ / "sizes.pdf", {{288, 432, "Photo"}, {842, 1191, "A3"}, {612, 792, "Letter"},
                                       {434, 290, "Photo across"}});
    TCupsPrinter printer;
    printer.SetPrinter("everywhere");
    printer.SetOnJobStarted([this](std::int32_t jobId) { startedJobs_.push_back(jobId); });
    const std::vector<TBinPaper> loaded = printer.LoadedBinPapers();
    // The tray choice rests on this answer. If the printer told nothing, the checks below would
    // fail without showing why.
    ASSERT_EQ(loaded.size(), 2u) << "the rig's printer tells what its two trays hold";
    auto info = Info(R"({"file_name": "sizes.pdf"})");
    info->SetTraysByPageSize(true);
    PrintPdfFile(printer, *info);
    // Fatal, because it also keeps the index into the three expected names within range.
    ASSERT_EQ(startedJobs_.size(), 3u) << "photo for pages 1-2, main for 3, photo for 4";
    const std::vector<std::string> expected = {"Photo", "Main", "Photo"};
    for (std::size_t i = 0; i < startedJobs_.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(WaitForFinalJobState(startedJobs_[i]), IPP_JSTATE_COMPLETED);
        EXPECT_EQ(cups::GetString(JobAttributes(startedJobs_[i]).get(), "InputSlot"), expected[i]);
    }
    // The trays picked while printing are written into the description itself, so they can be read
    // from it afterwards.
    EXPECT_EQ(info->PageTrays().size(), 3u) << "pages 1, 3 and 4 have a tray; page 2 none";

    // Trays given by the page win; without the flag nothing is picked.
    startedJobs_.clear();
    auto plain = Info(R"({"file_name": "sizes.pdf"})");
    PrintPdfFile(printer, *plain);
    // All four pages share one job here, against three above.
    EXPECT_EQ(startedJobs_.size(), 1u);
}

TEST_F(FilePDFTest, ManualDuplexPrintsTwoJobsWithThePromptBetween) {
    TFileQueue queue = MakeQueue("pdfduplex");
    WriteTextPdf(dir_ / "four.pdf", {"Page 1", "Page 2", "Page 3", "Page 4"});
    TCupsPrinter printer;
    printer.SetPrinter(queue.name);
    printer.SetOnJobStarted([this](std::int32_t jobId) { startedJobs_.push_back(jobId); });
    auto info = Info(R"({"file_name": "four.pdf", "manual_duplex": true, "duplex_message": "Turn the pile"})");
    std::vector<std::string> prompts;
    std::vector<std::string> firstPass;
    // The callback runs inside PrintPdfFile, between the two passes. Both passes write to the same
    // output file, so this is the only moment when the first one can be read before the second
    // replaces it.
    info->OnDuplexPrompt = [&](const std::string& message) {
        // The number of jobs is noted at the moment of the call, which proves the order: a prompt
        // shown too early would read "after 0 job".
        prompts.push_back(message + " after " + std::to_string(startedJobs_.size()) + " job");
        // If no job has begun or the first did not complete, firstPass stays empty and the
        // comparison after printing fails.
        if (!startedJobs_.empty() && WaitForFinalJobState(startedJobs_[0]) == IPP_JSTATE_COMPLETED)
            firstPass = PdfPageTexts(queue.output);
    };
    PrintPdfFile(printer, *info);
    EXPECT_EQ(prompts, std::vector<std::string>{"Turn the pile after 1 job"});
    ASSERT_EQ(startedJobs_.size(), 2u);
    // The backs first, last first, then the fronts.
    EXPECT_EQ(firstPass, (std::vector<std::string>{"Page 4", "Page 2"}));
    ASSERT_EQ(WaitForFinalJobState(startedJobs_[1]), IPP_JSTATE_COMPLETED);
    EXPECT_EQ(PdfPageTexts(queue.output), (std::vector<std::string>{"Page 1", "Page 3"}));
}

TEST_F(FilePDFTest, AFileThatCannotBeOpenedNamesItselfAndStartsNoJob) {
    TFileQueue queue = MakeQueue("pdferr");
    // The description carries no password, so the encrypted copy must be refused, although its
    // content is that of a file the other tests print.
    EncryptPdf(dir_ / "three.pdf", dir_ / "locked.pdf", "right");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before it is opened for printing.
    std::ofstream(dir_ / "damaged.pdf") << "%PDF-1.4\n1 0 obj << /Pages 9 0 R >> endobj\nno trailer here\n";
    struct TCase {
        const char* json;
        std::string expected;
    };
    const TCase cases[] = {
        {R"({"file_name": "locked.pdf"})", "locked.pdf: " + std::string(kPdfPasswordInvalid)},
        {R"({"file_name": "damaged.pdf"})", "damaged.pdf: " + std::string(kPdfDamaged)},
    };
    for (const TCase& c : cases) {
        // A new printer for each file, so that the first failure cannot influence the second.
        TCupsPrinter printer;
        printer.SetPrinter(queue.name);
        printer.SetOnJobStarted([this](std::int32_t jobId) { startedJobs_.push_back(jobId); });
        auto info = Info(c.json);
        try {
            PrintPdfFile(printer, *info);
            // Records the failure without leaving the test, so the other file is still tried.
            ADD_FAILURE() << c.json << " printed";
        } catch (const EJobFile& error) {
            EXPECT_EQ(error.what(), c.expected);
        }
    }
    EXPECT_TRUE(startedJobs_.empty()) << "no job was started";
}

TEST_F(FilePDFTest, AFailureMidDocumentCancelsTheJobThatBegan) {
    TFileQueue queue = MakeQueue("pdfmid");
    TCupsPrinter printer;
    printer.SetPrinter(queue.name);
    printer.SetOnJobStarted([this](std::int32_t jobId) { startedJobs_.push_back(jobId); });
    auto info = Info(R"({"file_name": "three.pdf"})");
    // Works on the file object directly, because raw mode has to be switched on after the file is
    // opened and before its pages are printed.
    TFilePDF file(info->Path(), printer, *info);
    // A printer left in raw mode takes the job, then refuses the first page.
    printer.SetRawMode(true);
    // The exception is the printer's own type, not EJobFile: the cancelling on the way out must
    // not replace the error that caused it.
    EXPECT_THROW(file.PrintPages({"1", "2"}), EPrinter);
    ASSERT_EQ(startedJobs_.size(), 1u);
    EXPECT_EQ(WaitForFinalJobState(startedJobs_[0]), IPP_JSTATE_CANCELED) << "no partial job is left";
    EXPECT_FALSE(printer.Printing());
}

TEST_F(FilePDFTest, AnEmptyPageListPrintsNothing) {
    TFileQueue queue = MakeQueue("pdfempty");
    TCupsPrinter printer;
    printer.SetPrinter(queue.name);
    printer.SetOnJobStarted([this](std::int32_t jobId) { startedJobs_.push_back(jobId); });
    auto info = Info(R"({"file_name": "three.pdf"})");
    TFilePDF file(info->Path(), printer, *info);
    EXPECT_EQ(file.GetPageCount(), 3);
    // An empty list is not taken to mean the whole file, although the three pages are known by
    // then.
    EXPECT_EQ(file.PrintPages({}), 0u);
    EXPECT_TRUE(startedJobs_.empty());
    EXPECT_FALSE(printer.Printing());
}

TEST_F(FilePDFTest, APageOutsideTheFileStartsNoJob) {
    TFileQueue queue = MakeQueue("pdfpage");
    TCupsPrinter printer;
    printer.SetPrinter(queue.name);
    printer.SetOnJobStarted([this](std::int32_t jobId) { startedJobs_.push_back(jobId); });
    auto info = Info(R"({"file_name": "three.pdf"})");
    TFilePDF file(info->Path(), printer, *info);
    try {
        // Page 1 exists and comes first. If each page were checked only when its turn came, a job
        // would already have begun, so the whole list has to be checked before the first page is
        // sent.
        file.PrintPages({"1", "4"});
        ADD_FAILURE() << "page 4 of 3 printed";
    } catch (const EJobFile& error) {
        EXPECT_EQ(error.what(), "three.pdf: " + std::string(kPdfPageError));
    }
    EXPECT_TRUE(startedJobs_.empty());
    EXPECT_FALSE(printer.Printing());
}

}  // namespace
