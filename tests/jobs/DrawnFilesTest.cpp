// Text, image, TIFF and zip-group print files drawn by a real CUPS printer
// object into a PDF file (the printer's file output), read back with poppler's
// tools: page order, page content and colour, and what a failure leaves behind.
#include "jobs/FileGroup.h"
#include "jobs/FileImage.h"
#include "jobs/FileWTIF.h"
#include "jobs/ImageBitmap.h"
#include "jobs/FileWTXT.h"
#include "jobs/JobFileInfoFactory.h"

#include "printer/CupsIpp.h"
#include "printer/OSPrinters.h"
#include "printer/PdfFixtures.h"
#include "support/PrivateCups.h"
#include "support/TestSupport.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <zip.h>

#include <cups/cups.h>
#include <sys/resource.h>

#include <array>
#include <fstream>
#include <sstream>

namespace kalv {
namespace {

using namespace kalv::test;
namespace fs = std::filesystem;

using TRgb = std::array<int, 3>;
// Lime is the colour name for full green; plain "green" means a half-bright one to ImageMagick.
const TRgb kRed{255, 0, 0}, kLime{0, 255, 0}, kBlue{0, 0, 255}, kMagenta{255, 0, 255}, kWhite{255, 255, 255};

// ASSERT_EQ leaves this helper only, so a calling test goes on after a failed tool and may report
// further failures that follow from it.
void RunTool(const std::vector<std::string>& argv) {
    const TCommandResult result = RunCommand(argv);
    ASSERT_EQ(result.exitCode, 0) << argv[0] << ": " << result.output;
}

// A solid image made by ImageMagick; several colours make a multi-page TIFF.
void MakeImage(const fs::path& path, const std::string& size, const std::vector<std::string>& colours) {
    // At 72 pixels per inch one pixel is one point, so a 100x100 image printed at real size covers
    // 100 by 100 points and can be probed with plain page coordinates.
    std::vector<std::string> argv{"convert", "-units", "PixelsPerInch", "-density", "72", "-size", size};
    for (const std::string& colour : colours) argv.push_back("xc:" + colour);
    argv.push_back(path.string());
    RunTool(argv);
}

// Numbers lines from 1 and ends each with CR LF: Lines(2, "NOTE") gives "NOTE 1" and "NOTE 2".
std::string Lines(int count, const std::string& prefix) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += prefix + " " + std::to_string(i) + "\r\n";
    return text;
}

int PdfPageCount(const fs::path& pdf) {
    const TCommandResult info = RunCommand({"pdfinfo", pdf.string()});
    // The count follows the six characters of "Pages:", and stoi skips the blanks between. Without
    // that line, as when there is no readable PDF, the result is -1, which equals no expected
    // count.
    const std::size_t at = info.output.find("Pages:");
    return at == std::string::npos ? -1 : std::stoi(info.output.substr(at + 6));
}

std::string PageText(const fs::path& pdf, int page) {
    return RunCommand({"pdftotext", "-f", std::to_string(page), "-l", std::to_string(page), pdf.string(), "-"}).output;
}

// The colour at (x, y), in points from the page's top-left corner.
TRgb ColourAt(const fs::path& pdf, int page, int x, int y) {
    // Rendering at 72 dpi makes pixels and points the same, and the one-pixel crop at (x, y)
    // leaves a single colour in the output.
    const TCommandResult ppm =
        RunCommand({"pdftoppm", "-r", "72", "-f", std::to_string(page), "-l", std::to_string(page), "-x",
                    std::to_string(x), "-y", std::to_string(y), "-W", "1", "-H", "1", pdf.string()});
    // P6\n1 1\n255\n then three bytes.
    const std::string& data = ppm.output;
    // Output too short for a pixel gives a colour that no real one can equal, so the comparison in
    // the test fails.
    if (data.size() < 3) return {-1, -1, -1};
    const std::size_t pixel = data.size() - 3;
    // The casts keep bytes above 127 positive where char is signed; 255 would otherwise read as
    // -1.
    return {static_cast<unsigned char>(data[pixel]), static_cast<unsigned char>(data[pixel + 1]),
            static_cast<unsigned char>(data[pixel + 2])};
}

// Writes an archive with the given members and returns its path. Truncating drops what an earlier
// case left under the same name.
std::string Zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (const auto& [name, content] : members) {
        // The source refers to the caller's bytes without copying or owning them, and libzip reads
        // them when the archive is closed. The members therefore have to stay alive until
        // zip_close.
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    }
    zip_close(archive);
    return path.string();
}

// The metadata of a group whose members are `count` copies of one file.
std::string GroupMetadata(int count, const std::string& extension, int fileType) {
    // GroupMetadata(2, ".txt", 6) lists m0.txt and m1.txt, both of type 6, with a comma before
    // each entry but the first. It builds the list only; the members themselves are added by the
    // caller.
    std::string metadata = "[";
    for (int i = 0; i < count; ++i)
        metadata += std::string(i ? "," : "") + R"({"file_name":"m)" + std::to_string(i) + extension +
                    R"(","file_type":)" + std::to_string(fileType) + "}";
    return metadata + "]";
}

// The process's soft limit of open files lowered to `spare` above those open
// now, for the scope.
class TSpareDescriptors {
public:
    // Counts the entries of /proc/self/fd to learn how many descriptors are open. The iterator's
    // own descriptor is among them and is closed again afterwards, so one more than spare is
    // really free.
    explicit TSpareDescriptors(rlim_t spare) {
        getrlimit(RLIMIT_NOFILE, &before_);
        rlim_t open = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open;
        // Just the soft limit is lowered. The hard limit stays, which lets the destructor raise
        // the soft one again without special rights.
        rlimit lowered = before_;
        lowered.rlim_cur = open + spare;
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~TSpareDescriptors() { setrlimit(RLIMIT_NOFILE, &before_); }
    // A copy would put the old limit back too early, when the first of the two objects ends.
    TSpareDescriptors(const TSpareDescriptors&) = delete;
    TSpareDescriptors& operator=(const TSpareDescriptors&) = delete;

private:
    rlimit before_{};
};

// Gives each test a temporary folder and a printer whose output goes to a PDF in it. Tests put
// their input in the folder, call Print with a JSON description and examine the PDF, or check that
// none was left.
class DrawnFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT in SetUp keeps the test body from running, so no test draws without the
        // private server.
        ASSERT_TRUE(UsePrivateCups()) << "the private cupsd is not running";
        cupsSetServer(nullptr);
        cups::ResetThreadConnection();
        printer_.SetPrinter("capture");
        printer_.SetFileName(output_.string());
    }

    // Prints the file as a page's job would: its description, its print file,
    // its page ranges. The error text, or empty.
    std::string Print(const std::string& json) {
        try {
            // The description is kept in a member so that it outlives the print file created from
            // it, which is destroyed on leaving the try block, also when printing throws.
            info_ = TJobFileInfoFactory().JobFileInfoFromJson(boost::json::parse(json).as_object());
            info_->SetFolder(folder_.Path().string() + "/");
            std::unique_ptr<TFileBase> file = info_->CreatePrintFile(printer_);
            PrintPageRanges(*file);
        } catch (const std::exception& error) {
            return error.what();
        }
        return {};
    }

    // Members are built in this order: output_ needs folder_ to exist. They are destroyed in
    // reverse, so the description and the printer are gone before the folder is removed.
    TTempDir folder_;
    fs::path output_ = folder_ / "out.pdf";
    TCupsPrinter printer_;
    std::unique_ptr<TJobFileInfo> info_;
};

TEST(FileGroupRunsTest, GroupPagesBecomeRunsOfMemberPages) {
    struct TCase {
        const char* what;
        TPageList pages;
        std::vector<TMemberRun> runs;
    };
    // With these counts group pages 1 and 2 belong to member 0, pages 3 to 5 to member 1 and page
    // 6 to member 2. Group page 5 is thus page 3 of member 1, since two pages come before it. Runs
    // hold the member's index from 0 and its own page numbers from 1.
    const std::vector<std::int32_t> counts{2, 3, 1};
    // Pages join a run only while the member stays the same, and the requested order is kept. In
    // the order 1, 3, 2 member 0 therefore gets two runs: merging them would print page 2 before
    // page 3.
    const TCase cases[] = {
        {"page 3 is page 1 of the second member", {"3"}, {{1, {"1"}}}},
        {"runs split where the member changes",
         {"1", "2", "4", "5", "6"},
         {{0, {"1", "2"}}, {1, {"2", "3"}}, {2, {"1"}}}},
        {"reverse order", {"6", "5", "4", "3", "2", "1"}, {{2, {"1"}}, {1, {"3", "2", "1"}}, {0, {"2", "1"}}}},
        {"a member whose pages come back later prints again", {"1", "3", "2"}, {{0, {"1"}}, {1, {"1"}}, {0, {"2"}}}},
        {"nothing", {}, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SplitIntoMemberRuns(c.pages, counts), c.runs);
    }
    // The group has six pages, so 7 lies past its end and 0 before its start. Both throw instead
    // of being dropped from the job.
    EXPECT_THROW(SplitIntoMemberRuns({"7"}, counts), EJobFile);
    EXPECT_THROW(SplitIntoMemberRuns({"0"}, counts), EJobFile);
}

TEST(FileGroupRunsTest, ExtractionFolderBesideTheGroupFile) {
    // The folder name is cut at the first dot, so a.b.zip gives a_files. A dot at the very start
    // is no cut, or .hidden.zip would be left with an empty name.
    EXPECT_EQ(GroupFolderOf("/j/labels.zip"), fs::path("/j/labels_files"));
    EXPECT_EQ(GroupFolderOf("/j/a.b.zip"), fs::path("/j/a_files"));
    EXPECT_EQ(GroupFolderOf("/j/noext"), fs::path("/j/noext_files"));
    EXPECT_EQ(GroupFolderOf("/j/.hidden.zip"), fs::path("/j/.hidden_files"));
}

TEST_F(DrawnFilesTest, AZipGroupNumbersPagesAcrossItsMembers) {
    MakeImage(folder_ / "photo.png", "200x100", {"magenta"});
    MakeImage(folder_ / "pages.tif", "100x100", {"red", "lime", "blue"});
    // The PDF entry has a type that is passed over: it adds no pages and does not shift the
    // numbers of the TIFF after it.
    const std::string metadata =
        R"([{"file_name":"notes.txt","file_type":6},{"file_name":"photo.png","file_type":0},)"
        R"({"file_name":"skipped.pdf","file_type":1},{"file_name":"pages.tif","file_type":8}])";
    Zip(folder_ / "group.zip", {{"metadata.json", metadata},
                                {"notes.txt", Lines(90, "NOTE")},
                                {"photo.png", ReadFile(folder_ / "photo.png")},
                                {"skipped.pdf", "%PDF-1.4 not an image"},
                                {"pages.tif", ReadFile(folder_ / "pages.tif")}});

    // Group pages: notes 1-2, photo 3, TIFF 4-6; "2-5" reversed is TIFF 2, TIFF 1, photo, notes 2.
    ASSERT_EQ(Print(R"({"file_name":"group.zip","copies":1,"file_type":7,"range":"2-5","reverse":true})"), "");
    ASSERT_EQ(PdfPageCount(output_), 4);
    // Members print as their type's defaults: the TIFF at real size (100 points) at the corner.
    EXPECT_EQ(ColourAt(output_, 1, 50, 50), kLime);
    // This point lies outside the 100-point square, so white here shows that the image was not
    // enlarged to fill the page.
    EXPECT_EQ(ColourAt(output_, 1, 150, 150), kWhite);
    EXPECT_EQ(ColourAt(output_, 2, 50, 50), kRed);
    EXPECT_EQ(ColourAt(output_, 3, 100, 100), kMagenta);
    const std::string notes = PageText(output_, 4);
    EXPECT_NE(notes.find("NOTE 90"), std::string::npos) << notes;
    // The newline in the search keeps NOTE 10 and its like from matching. Not finding NOTE 1 shows
    // that the first page of notes was left out, as the range starts at group page 2.
    EXPECT_EQ(notes.find("NOTE 1\n"), std::string::npos) << notes;
    EXPECT_TRUE(fs::exists(folder_ / "group_files" / "notes.txt"));
}

TEST_F(DrawnFilesTest, AGroupThatCannotBeBuiltFailsBeforePrinting) {
    struct TCase {
        const char* what;
        std::vector<std::pair<std::string, std::string>> members;
        std::string error;
    };
    // Each archive has one defect and its exact message. The size limit is checked against the
    // list alone: the first case names 10001 files and packs none of them.
    const TCase cases[] = {
        {"more files than a group may hold",
         {{"metadata.json", GroupMetadata(10001, ".txt", 6)}},
         "Invalid File Range. The group lists 10001 files; at most 10000 are allowed"},
        {"no metadata", {{"a.txt", "x"}}, std::string(kGroupMetadataMissing)},
        {"metadata that is no list", {{"metadata.json", "{}"}}, std::string(kGroupMetadataCorrupt)},
        {"an entry without a type",
         {{"metadata.json", R"([{"file_name":"a.txt"}])"}, {"a.txt", "x"}},
         std::string(kGroupMetadataCorrupt)},
        {"a name leading out of the folder",
         {{"metadata.json", R"([{"file_name":"../x","file_type":6}])"}, {"../x", "x"}},
         "Corrupted file range. \"../x\" is not a plain file name inside the group"},
        {"a name in a sub-folder",
         {{"metadata.json", R"([{"file_name":"d/x","file_type":6}])"}, {"d/x", "x"}},
         "Corrupted file range. \"d/x\" is not a plain file name inside the group"},
        {"a listed file missing",
         {{"metadata.json", R"([{"file_name":"a.txt","file_type":6}])"}},
         // Named as the group's metadata names it, not by the job folder.
         "Corrupted file range. a.txt not found"},
        {"a type a group cannot hold",
         {{"metadata.json", R"([{"file_name":"a.doc","file_type":3}])"}, {"a.doc", "x"}},
         "Invalid File Range. File a.doc not supported"},
        {"a member that cannot load",
         {{"metadata.json", R"([{"file_name":"a.png","file_type":0}])"}, {"a.png", "no"}},
         "a.png: Could not load the image file"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the case before extracted. A leftover a.txt could otherwise stand in for
        // the file that a later case lists but does not pack.
        fs::remove_all(folder_ / "group_files");
        Zip(folder_ / "group.zip", c.members);
        EXPECT_EQ(Print(R"({"file_name":"group.zip","copies":1,"file_type":7})"), c.error);
        // No document may be open and no PDF may exist. The last check looks where "../x" would
        // land if it were extracted relative to the group's folder.
        EXPECT_FALSE(printer_.Printing());
        EXPECT_FALSE(fs::exists(output_));
        EXPECT_FALSE(fs::exists(folder_ / "x"));
    }
    EXPECT_EQ(Print(R"({"file_name":"missing.zip","copies":1,"file_type":7})"),
              "missing.zip: Corrupted File range. The zip file cannot be read");
}

// A member's file is open only while it is read: a group of more PDF files
// than the process has descriptors to spare prints whole (each member once
// held one from the start until the group's document was written).
TEST_F(DrawnFilesTest, AGroupOfManyPdfFilesHoldsNoDescriptorForEach) {
    // With 300 members and about 100 descriptors to spare, holding one for each member would run
    // out a third of the way through.
    constexpr int kMembers = 300;
    WriteTextPdf(folder_ / "one.pdf", {"MEMBER"}, 200, 100);
    const std::string pdf = ReadFile(folder_ / "one.pdf");
    std::vector<std::pair<std::string, std::string>> members{{"metadata.json", GroupMetadata(kMembers, ".pdf", 5)}};
    for (int i = 0; i < kMembers; ++i) members.emplace_back("m" + std::to_string(i) + ".pdf", pdf);
    Zip(folder_ / "group.zip", members);
    {
        // Made after the archive is written and ended before the PDF tools run, so the low limit
        // applies to printing alone and is not inherited by those tools.
        TSpareDescriptors spare(100);
        ASSERT_EQ(Print(R"({"file_name":"group.zip","copies":1,"file_type":7,"range":"1-300"})"), "");
    }
    EXPECT_EQ(PdfPageCount(output_), kMembers);
    // The last page has text, so the members at the end were really drawn and not just counted.
    EXPECT_NE(PageText(output_, kMembers).find("MEMBER"), std::string::npos);
}

TEST_F(DrawnFilesTest, AFailureMidDocumentLeavesNoDocument) {
    MakeImage(folder_ / "good.png", "300x300", {"blue"});
    // The header reads, the pixels do not: the failure comes after the text's pages are drawn.
    const std::string png = ReadFile(folder_ / "good.png");
    // Keeps the file up to four bytes past the IDAT marker and puts 200 filler bytes in place of
    // the image data. The size at the front stays readable, so the group can be built and the
    // fault shows only in decoding.
    const std::string broken = png.substr(0, png.find("IDAT") + 8) + std::string(200, '\x5a');
    Zip(folder_ / "group.zip",
        {{"metadata.json", R"([{"file_name":"a.txt","file_type":6},{"file_name":"b.png","file_type":0}])"},
         {"a.txt", "first page"},
         {"b.png", broken}});
    EXPECT_EQ(Print(R"({"file_name":"group.zip","copies":1,"file_type":7})"), "b.png: Could not load the image file");
    // The text page was drawn already, so the open document has to be cancelled and its partial
    // PDF removed, not merely left unfinished.
    EXPECT_FALSE(printer_.Printing());
    EXPECT_FALSE(fs::exists(output_));
}

TEST_F(DrawnFilesTest, AJpegPhotoTravelsAsItsOwnDataAndCmykIsDrawnFromPixels) {
    struct TCase {
        const char* name;
        std::vector<std::string> convert;
        const char* encoding;  // pdfimages' name for how the PDF holds it
        TRgb colour;
    };
    // A grey or RGB JPEG goes into the PDF as it is, while a CMYK one is decoded first and stored
    // as pixels, as a PNG is. The expected colour of the CMYK picture is still red, so its inks
    // must not come out inverted.
    const TCase cases[] = {
        {"rgb.jpg", {"xc:red"}, "jpeg", kRed},
        {"grey.jpg", {"xc:gray50", "-colorspace", "Gray"}, "jpeg", {127, 127, 127}},
        {"cmyk.jpg", {"xc:red", "-colorspace", "CMYK"}, "image", kRed},
        {"red.png", {"xc:red"}, "image", kRed},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{"convert", "-size", "120x80"};
        argv.insert(argv.end(), c.convert.begin(), c.convert.end());
        argv.push_back((folder_ / c.name).string());
        RunTool(argv);
        ASSERT_EQ(Print(R"({"file_name":")" + std::string(c.name) + R"(","copies":1,"file_type":0})"), "");
        const std::string images = RunCommand({"pdfimages", "-list", output_.string()}).output;
        EXPECT_NE(images.find(std::string(" ") + c.encoding + " "), std::string::npos) << images;
        // The photo alone, with no mask or stencil drawn from the surface that carries it.
        EXPECT_EQ(images.find("smask"), std::string::npos) << images;
        EXPECT_EQ(images.find("stencil"), std::string::npos) << images;
        const TRgb colour = ColourAt(output_, 1, 30, 30);
        // JPEG loss and the change between colour spaces move the values a little, so each channel
        // may differ by up to 12.
        for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(colour[i], c.colour[i], 12) << i;
    }
}

TEST(JpegComponentsTest, FrameHeaderComponentCount) {
    const std::string soi = "\xFF\xD8";
    // The explicit length is needed because the literal holds a zero byte, at which a plain
    // conversion to std::string would stop. The segment length 4 counts its own two bytes and the
    // two letters after it.
    const std::string app0 = std::string("\xFF\xE0\x00\x04", 4) + "ab";
    // Builds a frame segment in which the component count follows seven fixed bytes. The marker is
    // a parameter, as more than one marker can begin a frame.
    auto frame = [](unsigned char marker, char components) {
        return std::string("\xFF") + static_cast<char>(marker) + std::string("\x00\x0B\x08\x00\x10\x00\x10", 7) +
               components + std::string(5, '\x01');
    };
    EXPECT_EQ(JpegComponents(soi + app0 + frame(0xC0, 3)), 3);
    EXPECT_EQ(JpegComponents(soi + frame(0xC2, 1)), 1);  // progressive
    EXPECT_EQ(JpegComponents(soi + app0 + frame(0xC0, 4)), 4);
    // The table segment's marker lies among the frame markers in value, so a reader that accepted
    // the whole range would stop here and miss the count of 3.
    EXPECT_EQ(JpegComponents(soi + std::string("\xFF\xC4\x00\x02", 4) + frame(0xC1, 3)), 3);  // tables first
    // Zero means that no count was found: the data is no JPEG, it ends before a frame, or another
    // segment that ends the search comes first.
    EXPECT_EQ(JpegComponents("GIF89a"), 0);
    EXPECT_EQ(JpegComponents(soi + app0), 0);
    EXPECT_EQ(JpegComponents(soi + std::string("\xFF\xDA\x00\x02", 4)), 0);
}

TEST_F(DrawnFilesTest, AnImageMarkedLeftIsTurnedCounterClockwise) {
    // Red on the left, blue on the right: turned a quarter counter-clockwise,
    // blue is on top and red below.
    // A JPEG travels as its own data, turned by the placing matrix alone.
    for (const std::string name : {"turn_PO=L.png", "turn_PO=L.jpg"}) {
        SCOPED_TRACE(name);
        // Two 100x100 squares are joined side by side into a picture 200 wide and 100 high, which
        // is 100 wide and 200 high once turned.
        RunTool({"convert", "-size", "100x100", "xc:red", "xc:blue", "+append", "-quality", "100",
                 (folder_ / name).string()});
        ASSERT_EQ(Print(R"({"file_name":")" + name + R"(","copies":1,"file_type":0})"), "");
        // Fitted: the turned image is bound by the page height, 421 x 842 points.
        const TRgb top = ColourAt(output_, 1, 300, 200), bottom = ColourAt(output_, 1, 300, 700);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(top[i], kBlue[i], 8) << i;
            EXPECT_NEAR(bottom[i], kRed[i], 8) << i;
        }
    }
}

TEST_F(DrawnFilesTest, ALandscapeTextPrintsOnLandscapePages) {
    WriteFile(folder_ / "wide.txt", "landscape");
    ASSERT_EQ(Print(R"({"file_name":"wide.txt","copies":1,"file_type":6,"orientation":1})"), "");
    const std::string info = RunCommand({"pdfinfo", output_.string()}).output;
    // The tool gives the width first, so this is an A4 page with its long side across; an upright
    // one would read 595 x 842.
    EXPECT_NE(info.find("842 x 595"), std::string::npos) << info;
}

TEST(GifBitmapSizeTest, TheLargerOfScreenAndFirstImage) {
    // Header, logical screen 10 x 20 without a colour table, then blocks.
    const std::string head = std::string("GIF89a\x0A\x00\x14\x00\x00\x00\x00", 13);
    const std::string comment = std::string("\x21\xFE\x03", 3) + "abc" + std::string(1, '\0');
    // Builds an image block from its position and size. Each value takes two bytes with the low
    // one first, so 65535 is FF FF and 5 is 05 00.
    auto image = [](int left, int top, int width, int height) {
        std::string block = "\x2C";
        for (int value : {left, top, width, height}) {
            block += static_cast<char>(value & 0xFF);
            block += static_cast<char>(value >> 8);
        }
        return block + '\0';
    };
    // The image is smaller than the screen of 10 x 20, so the screen's size is the answer. The
    // next check puts a comment block in between, which has to be stepped over to reach the image.
    EXPECT_EQ(GifBitmapSize(head + image(0, 0, 5, 5))->width, 10);
    EXPECT_EQ(GifBitmapSize(head + comment + image(0, 0, 5, 5))->height, 20);
    const auto bomb = GifBitmapSize(head + comment + image(100, 100, 65535, 65535));
    ASSERT_TRUE(bomb.has_value());
    // Position and size add up: 100 + 65535 is 65635. That no longer fits in 16 bits, so the sum
    // has to be kept in a wider type.
    EXPECT_EQ(bomb->width, 65635);
    EXPECT_EQ(bomb->height, 65635);
    // No size is given for a header cut short, for another image format, or when an unknown block
    // stands where an image is expected.
    EXPECT_FALSE(GifBitmapSize("GIF89a").has_value());
    EXPECT_FALSE(GifBitmapSize("\x89PNG\r\n\x1a\n and more bytes").has_value());
    EXPECT_FALSE(GifBitmapSize(head + "\x99").has_value());
}

TEST_F(DrawnFilesTest, AGifAskingForAHugeBitmapIsRefusedBeforeItIsDecoded) {
    // A real 1 x 1 GIF whose screen and image sizes are raised to 60000 x 60000.
    RunTool({"convert", "-size", "1x1", "xc:red", (folder_ / "small.gif").string()});
    std::string gif = ReadFile(folder_ / "small.gif");
    // 60000 is EA60 in hexadecimal, stored with the low byte first. Bytes 6 to 9 hold the screen's
    // width and height.
    gif[6] = gif[8] = static_cast<char>(0x60);
    gif[7] = gif[9] = static_cast<char>(0xEA);
    // The search starts after the 13 fixed bytes of the header. In the block it finds, the
    // position takes the first four bytes after the marker, so width and height begin at offsets 5
    // and 7.
    const std::size_t image = gif.find('\x2C', 13);
    ASSERT_NE(image, std::string::npos);
    gif[image + 5] = gif[image + 7] = static_cast<char>(0x60);
    gif[image + 6] = gif[image + 8] = static_cast<char>(0xEA);
    WriteFile(folder_ / "bomb.gif", gif);
    EXPECT_EQ(Print(R"({"file_name":"bomb.gif","copies":1,"file_type":0})"),
              "bomb.gif: The image is too large to print");
    EXPECT_FALSE(fs::exists(output_));
    // The small one still prints. As pages, a GIF cannot be sized before it is decoded: refused.
    EXPECT_EQ(Print(R"({"file_name":"small.gif","copies":1,"file_type":0})"), "");
    // Type 8 prints the file page by page, and its refusal has the general TIFF message without
    // the file name.
    EXPECT_EQ(Print(R"({"file_name":"bomb.gif","copies":1,"file_type":8})"), std::string(kCouldNotLoadTif));
}

TEST_F(DrawnFilesTest, AnImageThatCannotLoadPrintsNothing) {
    WriteFile(folder_ / "broken.png", "not an image at all");
    EXPECT_EQ(Print(R"({"file_name":"broken.png","copies":1,"file_type":0})"),
              "broken.png: Could not load the image file");
    EXPECT_FALSE(fs::exists(output_));
}

TEST_F(DrawnFilesTest, TiffPagesInReverseOrderOneAtATime) {
    MakeImage(folder_ / "pages.tif", "100x100", {"red", "lime", "blue"});
    ASSERT_EQ(Print(R"({"file_name":"pages.tif","copies":1,"file_type":8,"reverse":true,"sizing":1})"), "");
    ASSERT_EQ(PdfPageCount(output_), 3);
    // The probe is near the middle of the page, which a 100-point image at the corner would not
    // reach. Colour here shows that sizing 1 enlarged each page, and the order blue, lime, red
    // shows the reversal.
    EXPECT_EQ(ColourAt(output_, 1, 300, 400), kBlue);
    EXPECT_EQ(ColourAt(output_, 2, 300, 400), kLime);
    EXPECT_EQ(ColourAt(output_, 3, 300, 400), kRed);
    // Grey pages: red becomes a grey of its luminance.
    ASSERT_EQ(Print(R"({"file_name":"pages.tif","copies":1,"file_type":8,"range":"1","grayscale":true})"), "");
    const TRgb grey = ColourAt(output_, 1, 20, 20);
    // Equal channels make it a grey, and the strict bounds rule out black and white, which a wrong
    // conversion of pure red could give.
    EXPECT_TRUE(grey[0] == grey[1] && grey[1] == grey[2] && grey[0] > 0 && grey[0] < 255) << grey[0];
    EXPECT_EQ(Print(R"({"file_name":"nothing.tif","copies":1,"file_type":8})"), std::string(kCouldNotLoadTif));
}

TEST_F(DrawnFilesTest, AnEmptyPageListPrintsNothing) {
    MakeImage(folder_ / "pages.tif", "100x100", {"red"});
    // Built directly and not through Print, because the test has to hand PrintPages an empty list
    // itself.
    TJobFileTIFInfo info;
    info.SetFolder(folder_.Path().string() + "/");
    info.SetFileName("pages.tif");
    auto file = info.CreatePrintFile(printer_);
    // The result is zero and no PDF appears, so an empty list must return before a document is
    // started.
    EXPECT_EQ(file->PrintPages({}), 0u);
    EXPECT_FALSE(fs::exists(output_));
}

TEST_F(DrawnFilesTest, ATextFileTooLargeToHoldIsRefusedBeforeReading) {
    { std::ofstream file(folder_ / "huge.txt"); }
    // One byte over the limit is the smallest size that must be refused. The stream above is
    // closed by its own braces before the file is resized.
    fs::resize_file(folder_ / "huge.txt", kMaxTextFileBytes + 1);  // sparse: no disk is used
    EXPECT_EQ(Print(R"({"file_name":"huge.txt","copies":1,"file_type":6})"),
              "huge.txt: The text file is too large to print");
    EXPECT_FALSE(fs::exists(output_));
}

TEST_F(DrawnFilesTest, TextWrapsAlignsAndTakesItsColour) {
    std::string line;
    // Forty words at 14 points are far wider than the page, so the line has to wrap; the words are
    // numbered so that each can be found by itself.
    for (int i = 0; i < 40; ++i) line += "word" + std::to_string(i) + " ";
    WriteFile(folder_ / "note.txt", line + "\r\nshort");
    ASSERT_EQ(Print(R"({"file_name":"note.txt","copies":1,"file_type":6,"alignment":2,"color":"#F00",)"
                    R"("font_name":"DejaVu Serif","font_size":14})"),
              "");
    ASSERT_EQ(PdfPageCount(output_), 1);
    const std::string text = PageText(output_, 1);
    EXPECT_NE(text.find("word0"), std::string::npos);
    EXPECT_NE(text.find("word39"), std::string::npos);
    // Wrapped: the first and last words of the long line sit on different lines.
    const TCommandResult bbox = RunCommand({"pdftotext", "-bbox", output_.string(), "-"});
    // The tool writes a word's box before its text. The search therefore finds the word first and
    // then goes back to the nearest yMin, whose name, equals sign and quote take six characters.
    // The angle brackets keep word3 from matching word39.
    auto yOf = [&](const std::string& word) {
        const std::size_t at = bbox.output.find(">" + word + "<");
        const std::size_t y = bbox.output.rfind("yMin=\"", at);
        return std::stod(bbox.output.substr(y + 6));
    };
    auto xMaxOf = [&](const std::string& word) {
        const std::size_t at = bbox.output.find(">" + word + "<");
        const std::size_t x = bbox.output.rfind("xMax=\"", at);
        return std::stod(bbox.output.substr(x + 6));
    };
    // Ten points are more than rounding could cause and less than one line of 14-point text, so a
    // single wrap is enough to pass.
    EXPECT_GT(yOf("word39"), yOf("word0") + 10);
    // Right-aligned to the 0.5 inch margin of an A4 page (595 points wide).
    EXPECT_NEAR(xMaxOf("short"), 595 - 36, 2);
    const std::string fonts = RunCommand({"pdffonts", output_.string()}).output;
    // The PDF holds the font under a name without spaces. Finding it shows that the requested font
    // was used and not a substitute.
    EXPECT_NE(fonts.find("DejaVuSerif"), std::string::npos) << fonts;
}

}  // namespace
}  // namespace kalv
