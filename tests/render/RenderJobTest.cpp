/*
 * Runs print files through RenderFile and compares the list of steps it answers with, then checks
 * the JSON forms in which requests and answers travel. A4 and TextRequest build the input in a
 * temporary folder, and StepsOf turns an answer into one line of text that can be compared whole.
 * The output folder must exist before RenderFile is called, so the tests create it themselves. The
 * last tests cover the JSON alone: a request must survive the round trip, and a malformed answer
 * must throw.
 */
#include "render/RenderJob.h"

#include "jobs/RenderRequest.h"
#include "jobs/RenderSandbox.h"
#include "printer/PdfFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace kalv {
namespace {

using test::TTempDir;

// A4 at 300 dpi with a quarter-inch margin all round, one tray.
TRenderPrinterState A4() {
    TRenderPrinterState state;
    state.papers = {"A4"};
    state.paper = "A4";
    // The sheet is in points but its margins are in hundredths of a millimetre, as are width and
    // length below: 635 is 6.35 mm, a quarter inch, and 21000 is 210 mm or 595.28 points.
    state.sheet = {595.28, 841.89, {635, 635, 635, 635}};
    state.width = 21000;
    state.length = 29700;
    state.trays = {"Main"};
    state.tray = "Main";
    return state;
}

TRenderRequest TextRequest(const TTempDir& folder, const std::string& options) {
    // The 300 empty lines spread the text over several pages, enough for the range 1-3 but fewer
    // than nine, which the invalid range 9-12 relies on.
    test::WriteFile(folder / "notes.txt", std::string(150, 'x') + "\n" + std::string(300, '\n'));
    std::filesystem::create_directory(folder / "out");
    TRenderRequest request;
    // The options are spliced in just before the closing brace, so a non-empty value must begin
    // with a comma, as in ,"range":"2".
    request.description = R"({"file_name":"notes.txt","copies":1,"file_type":6)" + options + "}";
    request.folder = folder.Path().string() + "/";
    request.fileName = "notes.txt";
    request.printer = A4();
    request.outputFolder = (folder / "out").string();
    return request;
}

// Each step ends with a blank, the last one too, which is why the expected strings end with one. A
// job shows the number of the document it reports on, so a wrong link between the two is visible
// in the text.
std::string StepsOf(const TRenderAnswer& answer) {
    std::string text;
    for (const TRenderStep& step : answer.steps) {
        switch (step.kind) {
            case TRenderStep::TKind::Document: text += "doc(" + step.document + "," + step.tray + ") "; break;
            case TRenderStep::TKind::JobCreated: text += "job(" + std::to_string(step.documentNumber) + ") "; break;
            case TRenderStep::TKind::DuplexPrompt: text += "prompt(" + step.message + ") "; break;
        }
    }
    return text;
}

// The steps the service replays stand in the order the file printed them:
// each document before its job report, a manual duplex prompt between passes.
TEST(RenderJobTest, StepsInTheOrderTheFilePrintsThem) {
    struct TCase {
        const char* options;
        const char* steps;
    };
    // Documents are numbered by output file, not by page: printing only page 2 still gives
    // document-1.pdf. Manual duplex over pages 1-3 makes two passes, hence two documents, each
    // with its own job, and the prompt between them carries the given message.
    const TCase cases[] = {
        {"", "doc(document-1.pdf,Main) job(1) "},
        {R"(,"range":"2")", "doc(document-1.pdf,Main) job(1) "},
        {R"(,"range":"1-3","manual_duplex":true,"duplex_message":"Turn")",
         "doc(document-1.pdf,Main) job(1) prompt(Turn) doc(document-2.pdf,Main) job(2) "},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.options);
        TTempDir folder;
        const TRenderAnswer answer = RenderFile(TextRequest(folder, c.options));
        ASSERT_FALSE(answer.error) << *answer.error;
        EXPECT_EQ(StepsOf(answer), c.steps);
        const std::string pdf = test::ReadFile(folder / "out" / "document-1.pdf");
        EXPECT_EQ(pdf.substr(0, 5), "%PDF-");
    }
}

// The range starts after the last page. The failure comes back as text in the answer, led by the
// file name, and not as an exception.
TEST(RenderJobTest, AFileThatCannotPrintAnswersItsErrorAndNoSteps) {
    TTempDir folder;
    TRenderRequest request = TextRequest(folder, R"(,"range":"9-12")");
    const TRenderAnswer answer = RenderFile(request);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(*answer.error, "notes.txt: Invalid Page Range");
    EXPECT_TRUE(answer.steps.empty());
}

// A file that picks its trays by page size learns what each tray holds from
// the request (the renderer cannot ask the queue): each run of pages goes to
// the tray holding its size, a page no tray holds stays on the tray before it.
TEST(RenderJobTest, TraysByPageSizeComeFromThePapersTheRequestSaysTheTraysHold) {
    TTempDir folder;
    // Sizes here are points, while loadedPapers below uses hundredths of a millimetre. 288 x 432
    // points is 4 x 6 inches, or 10160 x 15240, which matches the Photo tray. No tray holds A3,
    // and A4 matches Main.
    test::WriteSizedPdf(folder / "sizes.pdf", {{288, 432, "Photo"}, {842, 1191, "A3"}, {595, 842, "A4"}});
    std::filesystem::create_directory(folder / "out");
    TRenderRequest request;
    request.description = R"({"file_name":"sizes.pdf","copies":1,"file_type":5})";
    request.folder = folder.Path().string() + "/";
    request.fileName = "sizes.pdf";
    request.printer = A4();
    request.printer.trays = {"Main", "Photo"};
    request.printer.loadedPapers = {{"Main", 21000, 29700}, {"Photo", 10160, 15240}};
    request.outputFolder = (folder / "out").string();
    // Rendering the decoded copy makes the test fail if the JSON drops the trays or the papers
    // they hold.
    const TRenderRequest travelled = RenderRequestFromJson(RenderRequestToJson(request));

    // With traysByPageSize left unset, the loaded papers are ignored and all three pages go to the
    // current tray as one document.
    const TRenderAnswer plain = RenderFile(travelled);
    ASSERT_FALSE(plain.error) << *plain.error;
    EXPECT_EQ(StepsOf(plain), "doc(document-1.pdf,Main) job(1) ");

    request.traysByPageSize = true;
    // Both runs name their first file document-1.pdf, so the second one gets a folder of its own.
    request.outputFolder = (folder / "out2").string();
    std::filesystem::create_directory(request.outputFolder);
    const TRenderAnswer picked = RenderFile(RenderRequestFromJson(RenderRequestToJson(request)));
    ASSERT_FALSE(picked.error) << *picked.error;
    // One job per run of pages on a tray; the file reports the first.
    EXPECT_EQ(StepsOf(picked), "doc(document-1.pdf,Photo) doc(document-2.pdf,Main) job(1) ");
}

TEST(RenderRequestTest, TheRequestTravelsWhole) {
    TTempDir folder;
    TRenderRequest request = TextRequest(folder, "");
    // The password mixes a two-byte UTF-8 letter with double quotes, which JSON must escape and
    // restore byte for byte.
    request.password = "s\xC3\xA9same \"1\"";
    // One entry has a name with index -1, the other index 0 with an empty name, so a writer that
    // skips default-looking values would be noticed.
    request.pageTrays = {{2, -1, "Manual"}, {3, 0, ""}};
    request.customPaperSize = "Custom.4.000000000x6.000000000in";
    const TRenderRequest back = RenderRequestFromJson(RenderRequestToJson(request));
    EXPECT_EQ(back.description, request.description);
    EXPECT_EQ(back.password, request.password);
    ASSERT_EQ(back.pageTrays.size(), 2u);
    EXPECT_EQ(back.pageTrays[0].trayName, "Manual");
    EXPECT_EQ(back.pageTrays[1].trayIndex, 0);
    EXPECT_EQ(back.customPaperSize, request.customPaperSize);
    EXPECT_EQ(back.printer.sheet.margins, request.printer.sheet.margins);
    EXPECT_EQ(back.printer.trays, request.printer.trays);
    EXPECT_EQ(back.outputFolder, request.outputFolder);
}

// The answer comes from a process that read a page's file: the service opens
// only plain names in the output folder, and only documents drawn before.
TEST(RenderRequestTest, AnAnswerThatLeadsElsewhereIsRefused) {
    // Besides paths and "..", the list holds text that is no JSON object, a job with no document
    // before it, a negative job number, an unknown kind, a number where text is expected and the
    // reverse case of a numeric error. A page count of -2 or none at all is refused too, although
    // -1 is accepted in the good answer below.
    const char* answers[] = {
        "",
        "[]",
        R"({"page_count":1,"steps":[{"kind":"document","document":"../../etc/passwd","tray":"","monochrome":false}]})",
        R"({"page_count":1,"steps":[{"kind":"document","document":"/etc/passwd","tray":"","monochrome":false}]})",
        R"({"page_count":1,"steps":[{"kind":"document","document":"..","tray":"","monochrome":false}]})",
        R"({"page_count":1,"steps":[{"kind":"job","document_number":1}]})",
        R"({"page_count":1,"steps":[{"kind":"job","document_number":-1}]})",
        R"({"page_count":1,"steps":[{"kind":"mystery"}]})",
        R"({"page_count":1,"steps":[{"kind":"document","document":"a.pdf","tray":3,"monochrome":false}]})",
        R"({"error":7,"steps":[],"page_count":1})",
        R"({"steps":[],"page_count":-2})",
        R"({"steps":[]})",
    };
    for (const char* text : answers) {
        SCOPED_TRACE(text);
        EXPECT_THROW(RenderAnswerFromJson(text), std::runtime_error);
    }
    // The good answer holds all three kinds of step, with the document ahead of the job that
    // refers to it, and shows that an empty tray is allowed.
    const TRenderAnswer good = RenderAnswerFromJson(
        R"({"page_count":-1,"steps":[{"kind":"document","document":"document-1.pdf","tray":"","monochrome":true},)"
        R"({"kind":"job","document_number":1},{"kind":"duplex_prompt","message":"Turn"}]})");
    EXPECT_EQ(StepsOf(good), "doc(document-1.pdf,) job(1) prompt(Turn) ");
    EXPECT_TRUE(good.steps[0].monochrome);
}

}  // namespace
}  // namespace kalv
