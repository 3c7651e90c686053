// Pages of PDF files composed with libqpdf: the pages asked for, in the order
// asked, cut to what they show, with their transparency group and layers, and
// the reasons a file cannot be opened in the words pages are given.
#include "printer/PdfComposer.h"

#include "printer/OstPrinters.h"
#include "printer/PdfFixtures.h"
#include "support/TestSupport.h"

#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

namespace kalv {
namespace {

namespace fs = std::filesystem;
using test::PdfPageTexts;
using test::TTempDir;
using test::WriteTextPdf;

// The sink keeps a reference to `bytes`, so the string must outlive the sink. Blocks are appended
// in the order they arrive, and returning true tells the composer that the block was taken; the
// last test shows what false does.
TByteSink ToString(std::string& bytes) {
    return [&bytes](const unsigned char* data, std::size_t length) {
        bytes.append(reinterpret_cast<const char*>(data), length);
        return true;
    };
}

// The stream is a temporary that closes at the end of the statement, so the file is complete on
// disk before a test opens it again.
void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A placement that draws the page at its own size on an A4 page.
TPdfPagePlacement AsItIs(const std::shared_ptr<TPdfSourceDocument>& document, int pageIndex) {
    // The page box is mapped onto an A4 box at (0, 0). A page already 595 x 842 points therefore
    // keeps its size and place.
    const TAffine m = PdfPageToBox(document->PageBox(pageIndex), 0, 0, 0, 595, 842);
    // The matrix is listed column by column, as PDF writes it: xx and yx, then xy and yy, then the
    // offset. Swapping yx and xy would go unnoticed on upright pages and turn rotated ones the
    // wrong way. The shared pointer goes into the placement, which keeps the source document
    // alive.
    return {"", pageIndex, {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0}, document};
}

TEST(PdfComposerTest, PrintsTheChosenPagesInTheChosenOrderWithRepeats) {
    TTempDir dir;
    WriteTextPdf(dir / "three.pdf", {"First page", "Second page", "Third page"});
    auto document = TPdfSourceDocument::Open(dir / "three.pdf", {});
    ASSERT_EQ(document->PageCount(), 3);

    std::vector<TComposedPage> pages;
    // Indexes count from 0, so {2, 0, 2} asks for the third page, the first, and the third again,
    // each on an A4 page of its own.
    for (int index : {2, 0, 2}) pages.push_back({595, 842, {AsItIs(document, index)}, -1});
    std::string bytes;
    ComposePdf(pages, nullptr, ToString(bytes));
    WriteFile(dir / "out.pdf", bytes);

    // Comparing whole vectors checks the number of pages as well as their texts and order. The
    // result went through a file because pdftotext reads it back from there.
    const std::vector<std::string> expected{"Third page", "First page", "Third page"};
    EXPECT_EQ(PdfPageTexts(dir / "out.pdf"), expected);
    // The repeated page is one form, written once: the output is no bigger than the source.
    EXPECT_LE(bytes.size(), fs::file_size(dir / "three.pdf") + 2048);
}

TEST(PdfComposerTest, KeepsTheTransparencyGroupAndClipsToTheCropBox) {
    TTempDir dir;
    WriteTextPdf(dir / "plain.pdf", {"Cropped page"});
    {
        // A CropBox reaching past the MediaBox on the left: only their common part shows.
        QPDF qpdf;
        qpdf.processFile((dir / "plain.pdf").c_str());
        QPDFObjectHandle page = qpdf.getAllPages().at(0);
        // The source page is 595 x 842 with its corner at (0, 0), so the common part is worked out
        // side by side: left is the larger of -50 and 0, bottom the larger of 100 and 0, right the
        // smaller of 400 and 595, top the smaller of 700 and 842. That gives 0, 100, 400, 700.
        page.replaceKey("/CropBox", QPDFObjectHandle::parse("[-50 100 400 700]"));
        page.replaceKey("/Group", QPDFObjectHandle::parse("<< /Type /Group /S /Transparency /CS /DeviceRGB >>"));
        // qpdf fetches objects from its input while it writes, so the changed copy needs a file
        // name other than plain.pdf.
        QPDFWriter writer(qpdf, (dir / "cropped.pdf").c_str());
        writer.write();
    }
    auto document = TPdfSourceDocument::Open(dir / "cropped.pdf", {});
    const TPdfPageBox box = document->PageBox(0);
    EXPECT_EQ(box.left, 0);
    EXPECT_EQ(box.bottom, 100);
    EXPECT_EQ(box.right, 400);
    EXPECT_EQ(box.top, 700);

    std::string bytes;
    ComposePdf({{595, 842, {AsItIs(document, 0)}, -1}}, nullptr, ToString(bytes));
    QPDF out;
    // qpdf reads from this buffer without copying it, so `bytes` must stay alive and unchanged for
    // as long as `out` is in use.
    out.processMemoryFile("out", bytes.data(), bytes.size());
    QPDFObjectHandle page = out.getAllPages().at(0);
    EXPECT_TRUE(page.getKey("/Group").isDictionary()) << "the page's transparency group is kept";
    // The composed page does not hold the source page's content itself: it draws a form found in
    // its resources under the name P0.
    QPDFObjectHandle form = page.getKey("/Resources").getKey("/XObject").getKey("/P0");
    ASSERT_TRUE(form.isStream());
    // The clip is the form's BBox, still in the source page's coordinates: the bottom stays 100
    // and is not moved to 0. The comparison is on text, so the numbers must also be written as
    // whole numbers.
    EXPECT_EQ(form.getDict().getKey("/BBox").unparse(), "[ 0 100 400 700 ]");
}

TEST(PdfComposerTest, LayersThatAreOffStayOff) {
    TTempDir dir;
    WriteTextPdf(dir / "plain.pdf", {"Layered page"});
    {
        QPDF qpdf;
        qpdf.processFile((dir / "plain.pdf").c_str());
        // A layer is known by its object reference, so it has to be an indirect object: /OCGs and
        // /OFF must both point at this one.
        QPDFObjectHandle layer = qpdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /OCG /Name (Hidden) >>"));
        QPDFObjectHandle properties = QPDFObjectHandle::parse("<< /OCGs [] /D << /OFF [] >> >>");
        // getKey gives a handle to the array inside `properties`, so appending here changes the
        // dictionary itself and nothing has to be put back.
        properties.getKey("/OCGs").appendItem(layer);
        properties.getKey("/D").getKey("/OFF").appendItem(layer);
        qpdf.getRoot().replaceKey("/OCProperties", properties);
        QPDFWriter writer(qpdf, (dir / "layered.pdf").c_str());
        writer.write();
    }
    auto document = TPdfSourceDocument::Open(dir / "layered.pdf", {});
    std::string bytes;
    // The page's content never mentions the layer. The list of hidden layers belongs to the
    // document catalogue, so copying the page alone would lose it.
    ComposePdf({{595, 842, {AsItIs(document, 0)}, -1}}, nullptr, ToString(bytes));
    QPDF out;
    out.processMemoryFile("out", bytes.data(), bytes.size());
    QPDFObjectHandle off = out.getRoot().getKey("/OCProperties").getKey("/D").getKey("/OFF");
    // These two checks stop the test before it reads item 0 of something that is not an array or
    // is empty.
    ASSERT_TRUE(off.isArray());
    ASSERT_EQ(off.getArrayNItems(), 1);
    EXPECT_EQ(off.getArrayItem(0).getKey("/Name").getUTF8Value(), "Hidden");
}

// A page with two stamps: one marked for printing, one for the screen only.
void WriteAnnotatedPdf(const fs::path& plain, const fs::path& out) {
    QPDF qpdf;
    qpdf.processFile(plain.c_str());
    QPDFObjectHandle font = QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    QPDFObjectHandle annots = QPDFObjectHandle::newArray();
    // In an annotation's /F flags the value 4 is the Print bit; 0 leaves it unset, which means the
    // stamp is not for paper. The last number is the bottom edge of the stamp, set apart so the
    // two do not overlap.
    for (const auto& [text, flags, y] : {std::tuple{"Printed stamp", 4, 400}, std::tuple{"Screen stamp", 0, 300}}) {
        // The stream is created as part of `qpdf`, the document it will be written with. Its text
        // starts 5 points right and 8 up from the corner of the stamp's own box.
        QPDFObjectHandle appearance =
            QPDFObjectHandle::newStream(&qpdf, std::string("BT /Helv 18 Tf 5 8 Td (") + text + ") Tj ET");
        appearance.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
        appearance.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
        // The box is 200 x 30, the same as the /Rect below (100 to 300 across, y to y + 30), so
        // the appearance is moved into place without being scaled.
        appearance.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 200 30]"));
        QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
        resources.replaceKey("/Font", QPDFObjectHandle::newDictionary());
        resources.getKey("/Font").replaceKey("/Helv", font);
        appearance.getDict().replaceKey("/Resources", resources);
        QPDFObjectHandle annot = QPDFObjectHandle::parse("<< /Type /Annot /Subtype /Stamp /F " + std::to_string(flags) +
                                                         " /Rect [100 " + std::to_string(y) + " 300 " +
                                                         std::to_string(y + 30) + "] >>");
        annot.replaceKey("/AP", QPDFObjectHandle::newDictionary());
        // /N is the normal appearance, the drawing a stamp shows when nobody is pointing at it or
        // clicking it.
        annot.getKey("/AP").replaceKey("/N", appearance);
        annots.appendItem(qpdf.makeIndirectObject(annot));
    }
    QPDFObjectHandle page = qpdf.getAllPages().at(0);
    page.replaceKey("/Annots", annots);
    QPDFWriter writer(qpdf, out.c_str());
    writer.write();
}

TEST(PdfComposerTest, AnnotationsOnPrintTheOnesMeantForPrintingAndOffPrintNone) {
    TTempDir dir;
    WriteTextPdf(dir / "plain.pdf", {"Body text"});
    WriteAnnotatedPdf(dir / "plain.pdf", dir / "annotated.pdf");
    for (const bool annotations : {true, false}) {
        // The second option switches annotations on or off. The file is opened anew for each round
        // because the choice is made on opening.
        auto document = TPdfSourceDocument::Open(dir / "annotated.pdf", {"", annotations});
        std::string bytes;
        ComposePdf({{595, 842, {AsItIs(document, 0)}, -1}}, nullptr, ToString(bytes));
        WriteFile(dir / "out.pdf", bytes);
        const std::string text = test::PdfPageText(dir / "out.pdf", 1);
        EXPECT_NE(text.find("Body text"), std::string::npos) << text;
        // One line covers both rounds: the stamp must be found when annotations are on and must be
        // missing when they are off.
        EXPECT_EQ(text.find("Printed stamp") != std::string::npos, annotations) << "annotations " << annotations;
        EXPECT_EQ(text.find("Screen stamp"), std::string::npos) << "annotations " << annotations;
        QPDF out;
        out.processMemoryFile("out", bytes.data(), bytes.size());
        QPDFObjectHandle page = out.getAllPages().at(0);
        EXPECT_FALSE(page.hasKey("/Annots")) << "nothing is left for a viewer to draw on top";
    }
}

TEST(PdfComposerTest, AFileThatCannotBeOpenedSaysWhy) {
    TTempDir dir;
    WriteTextPdf(dir / "plain.pdf", {"Secret page"});
    test::EncryptPdf(dir / "plain.pdf", dir / "locked.pdf", "right");
    // This file has a PDF header but no page tree or trailer, while the next one lacks even the
    // header. Both are expected to be reported as damaged.
    WriteFile(dir / "damaged.pdf", "%PDF-1.7\n1 0 obj << /Type /Catalog >> garbage without pages or trailer\n");
    WriteFile(dir / "text.pdf", "This is not a PDF at all.\n");

    struct TCase {
        std::string name;
        fs::path file;
        std::string password;
        std::string_view expected;
    };
    // missing.pdf is never created. The two cases for locked.pdf expect the same message, whether
    // the password is absent or wrong.
    const TCase cases[] = {
        {"missing file", dir / "missing.pdf", "", kPdfCannotOpen},
        {"no password", dir / "locked.pdf", "", kPdfPasswordInvalid},
        {"wrong password", dir / "locked.pdf", "wrong", kPdfPasswordInvalid},
        {"damaged file", dir / "damaged.pdf", "", kPdfDamaged},
        {"not a PDF", dir / "text.pdf", "", kPdfDamaged},
    };
    for (const TCase& c : cases) {
        try {
            TPdfSourceDocument::Open(c.file, {c.password, false});
            // Reached when Open returns without throwing. It records a failure and lets the loop
            // go on, so the remaining cases are still tried.
            ADD_FAILURE() << c.name << ": opened";
        } catch (const EPdfDocument& error) {
            EXPECT_EQ(error.what(), std::string(c.expected)) << c.name;
        }
    }
    // The counterpart of the cases above: the same locked file opens with its right password.
    // PdfPageTexts gives no password, so reading the result back also shows that the output is not
    // encrypted.
    auto opened = TPdfSourceDocument::Open(dir / "locked.pdf", {"right", false});
    std::string bytes;
    ComposePdf({{595, 842, {AsItIs(opened, 0)}, -1}}, nullptr, ToString(bytes));
    WriteFile(dir / "unlocked.pdf", bytes);
    EXPECT_EQ(PdfPageTexts(dir / "unlocked.pdf"), std::vector<std::string>{"Secret page"});
}

TEST(PdfComposerTest, CanvasDrawingsAndPdfPagesShareAPage) {
    TTempDir dir;
    WriteTextPdf(dir / "source.pdf", {"From the file"});
    auto document = TPdfSourceDocument::Open(dir / "source.pdf", {});
    std::string bytes;
    TComposingPdfWriter writer(ToString(bytes));
    // The cairo context belongs to the page just begun. PDF pages and canvas drawing can be mixed
    // until EndPage.
    cairo_t* cr = writer.BeginPage(595, 842);
    writer.PlacePdfPage(AsItIs(document, 0));
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 24);
    // Cairo counts y downwards, so the stamp at 400 stays clear of the source text, which sits at
    // 60.
    cairo_move_to(cr, 40, 400);
    cairo_show_text(cr, "Drawn stamp");
    writer.EndPage();
    writer.BeginPage(595, 842);  // a page with nothing on it
    writer.EndPage();
    // Finish comes before `bytes` is saved, since a PDF is complete only once its closing part has
    // been written.
    writer.Finish();
    WriteFile(dir / "out.pdf", bytes);
    const std::vector<std::string> texts = PdfPageTexts(dir / "out.pdf");
    // Two texts prove that the page without drawings was still emitted. The check also guards the
    // indexing below.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("From the file"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("Drawn stamp"), std::string::npos) << texts[0];
    EXPECT_EQ(texts[1], "");
}

TEST(PdfComposerTest, ASinkThatRefusesBytesFailsThePrinterNotTheFile) {
    TTempDir dir;
    WriteTextPdf(dir / "source.pdf", {"Page"});
    auto document = TPdfSourceDocument::Open(dir / "source.pdf", {});
    // The document is opened outside the expectation, so the EPrinter has to come from composing,
    // when the sink turns its first block down.
    const TByteSink refuse = [](const unsigned char*, std::size_t) { return false; };
    EXPECT_THROW(ComposePdf({{595, 842, {AsItIs(document, 0)}, -1}}, nullptr, refuse), EPrinter);
}

}  // namespace
}  // namespace kalv
