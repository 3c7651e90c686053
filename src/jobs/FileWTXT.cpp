/*
 * Turns a text file into printed lines and draws them a page at a time. The constructor reads the
 * file, converts it to UTF-8, wraps it to the usable width and stores the lines, the line height
 * and the pagination. PrintPages later picks slices of those stored lines by page number, so
 * nothing is wrapped again. Both steps take their geometry from Area(), which also sets the
 * printer's orientation; pages fit as counted while the printer's resolution and paper stay the
 * same between them.
 */
#include "jobs/FileWTXT.h"

#include "jobs/DrawnDocument.h"
#include "jobs/ImagePlacement.h"
#include "jobs/PrintColorUtils.h"
#include "printer/OstPrinters.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kalv {

namespace {

// The text whose height is the line height: capitals, descenders and accents.
constexpr const char* kLineHeightSample = "MOQqpj\u00D1\u00D3";
// Widths and heights are measured as a screen would show them and scaled to
// the printer, so lines break where they always have whatever the printer.
constexpr double kMeasuringDpi = 96;

// The size is tested before reading, so an oversized file is not loaded first. When the size
// cannot be found, the limit is skipped and opening the file decides. name is used in messages
// alone.
std::string ReadWholeFile(const std::string& path, const std::string& name) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size > kMaxTextFileBytes) throw EJobFile(FormatPrinterMessage(kTextFileTooLarge, name));
    std::ifstream file(path, std::ios::binary);
    if (!file) throw EJobFile(FormatPrinterMessage(kCannotReadTextFile, name));
    std::ostringstream content;
    content << file.rdbuf();
    // Tests the file, not content: an empty file sets failbit on content and still returns an
    // empty string.
    if (file.bad()) throw EJobFile(FormatPrinterMessage(kCannotReadTextFile, name));
    return content.str();
}

TCanvasFont FontOf(const TJobFileTXTInfo& info) {
    TCanvasFont font;
    // An empty name keeps the family that TCanvasFont starts with.
    if (!info.fontName.empty()) font.family = info.fontName;
    font.sizePt = info.fontSize;
    font.bold = info.bold;
    font.italic = info.italic;
    font.underline = info.underline;
    font.strikeOut = info.strikethrough;
    int digits = 0;
    font.color = ColorValueToRgb(ParseColorText(info.color, digits, 0x000000));
    return font;
}

}  // namespace

std::unique_ptr<TFileBase> TJobFileTXTInfo::CreatePrintFile(TPrinter& printer) {
    return std::make_unique<TFileWTXT>(Path(), printer, *this);
}

TFileWTXT::TFileWTXT(std::string path, TPrinter& printer, TJobFileTXTInfo& fileInfo)
    : TFileBase(std::move(path), printer, fileInfo), textInfo_(fileInfo), font_(FontOf(fileInfo)) {
    const std::vector<std::string> sourceLines =
        SplitSourceLines(TextAsUtf8(ReadWholeFile(Path(), fileInfo.FileName())));
    TTextMeasurer measurer(font_, kMeasuringDpi);
    // At 600 dpi the factor is 600 / 96 = 6.25, so a measured height of 16 becomes 100 dots.
    lineHeight_ = RoundHalfEven(printer.GetYDPI() / kMeasuringDpi * measurer.Measure(kLineHeightSample).height);
    const TTextArea area = Area();
    const TWrapSettings wrap{textInfo_.alignment, area.usableWidth, printer.GetXDPI()};
    const TTextWidth width =
        CachedTextWidth([&measurer](const std::string& text) { return measurer.Measure(text).width; });
    // Laid out only as far as one job may print: a few megabytes of text can
    // make a million pages.
    const std::int32_t linesPerPage = PaginateLines(1, lineHeight_, area.usableHeight).linesPerPage;
    // A linesPerPage of 0 counts as 1, so it does not make the bound zero. With 60 lines a page
    // and a bound of 100 pages, 6000 lines are accepted.
    const std::uint64_t maxLines = MaxPagesPerJob() * static_cast<std::uint64_t>(std::max(linesPerPage, 1));
    for (const std::string& line : sourceLines) {
        WrapSourceLine(line, wrap, width, [&](std::string&& printed) {
            printedLines_.push_back(std::move(printed));
            return printedLines_.size() <= maxLines;
        });
        // The callback stores one line beyond maxLines before it returns false, which tells a text
        // that fills the last page exactly from one that overflows it.
        if (printedLines_.size() > maxLines)
            throw EJobFile(FormatPrinterMessage(kTextTooManyPages, fileInfo.FileName()) + " (" +
                           std::to_string(MaxPagesPerJob()) + ")");
    }
    pagination_ = PaginateLines(printedLines_.size(), lineHeight_, area.usableHeight);
}

TFileWTXT::TTextArea TFileWTXT::Area() {
    TPrinter& printer = Printer();
    printer.SetOrientation(textInfo_.orientation);
    const int xdpi = printer.GetXDPI(), ydpi = printer.GetYDPI();
    double width = printer.PageWidth(), height = printer.PageHeight();
    if (HasCustomPaperSize()) {
        // Converted in a copy, so the job's own paper size keeps its unit.
        TCustomPaperSize inches = *CustomPaperSize();
        inches.ConvertUnit(TPaperUnit::Inches);
        width = RoundHalfEven(xdpi * inches.Width());
        height = RoundHalfEven(ydpi * inches.Height());
    }
    // Margins are inches: at 600 dpi, 0.5 gives 300 dots, and a 5100-dot page with two such
    // margins keeps 4500.
    const double left = RoundHalfEven(xdpi * textInfo_.marginLeft);
    const double top = RoundHalfEven(ydpi * textInfo_.marginTop);
    const double right = RoundHalfEven(xdpi * textInfo_.marginRight);
    const double bottom = RoundHalfEven(ydpi * textInfo_.marginBottom);
    return {left, top, width - (right + left), height - (bottom + top)};
}

std::uint32_t TFileWTXT::PrintPages(const TPageList& pages) {
    if (pages.empty()) return 0;
    TPrinter& printer = Printer();
    printer.SetRawMode(false);
    const TTextArea area = Area();
    return PrintDrawnDocument(printer, [&] {
        printer.Canvas().Font() = font_;
        for (const std::string& page : pages) DrawPage(ReadPageNumber(page), area);
    });
}

void TFileWTXT::DrawPage(std::int64_t page, const TTextArea& area) {
    TPrinter& printer = Printer();
    printer.BeginPage();
    TPrinterCanvas& canvas = printer.Canvas();
    const TLineSpan span = LinesOfPage(page, pagination_, printedLines_.size());
    double y = area.top;
    for (std::size_t i = span.first; i < span.first + span.count; ++i) {
        const std::string& line = printedLines_[i];
        // Measured on the printer canvas, and just for centred and right-aligned lines, whose x
        // depends on it; the rest pass 0.
        const double width = textInfo_.alignment == kAlignCenter || textInfo_.alignment == kAlignRight
                                 ? canvas.TextExtent(line).width
                                 : 0;
        canvas.TextOut(AlignedLineX(textInfo_.alignment, area.left, area.usableWidth, width), y, line);
        y += lineHeight_;
    }
    printer.EndPage();
}

}  // namespace kalv
