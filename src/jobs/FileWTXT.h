// A plain text file printed with a chosen font, colour, margins, alignment and
// orientation. The file is wrapped and cut into pages once, when the print
// file is made, so that page ranges know the page count; the pages are drawn
// on the printer canvas line by line.
#pragma once

#include "jobs/FileBase.h"
#include "jobs/TextLayout.h"
#include "printer/PrinterCanvas.h"

#include <string>
#include <string_view>
#include <vector>

namespace kalv {

inline constexpr std::string_view kCannotReadTextFile = "%s: Could not read the text file";
inline constexpr std::string_view kTextFileTooLarge = "%s: The text file is too large to print";
// The whole text is held as printed lines while the file prints; a zip can
// expand a small payload into far more than that.
inline constexpr std::string_view kTextTooManyPages = "%s: The text runs to more pages than one job may print";
inline constexpr std::uintmax_t kMaxTextFileBytes = std::uintmax_t{64} << 20;

class TJobFileTXTInfo : public TJobFileInfoDuplexable {
public:
    std::unique_ptr<TFileBase> CreatePrintFile(TPrinter& printer) override;

    std::int32_t alignment = kAlignLeft;
    std::string fontName;
    std::int32_t fontSize = 10;
    bool bold = false, italic = false, underline = false, strikethrough = false;
    std::string color = "#000000";
    double marginLeft = 0.5, marginTop = 0.5, marginRight = 0.5, marginBottom = 0.5;  // inches
    std::int32_t orientation = 0;
};

class TFileWTXT : public TFileBase {
public:
    // Reads and paginates the file; throws EJobFile (kCannotReadTextFile) when
    // it cannot be read, kTextFileTooLarge beyond kMaxTextFileBytes, and
    // kTextTooManyPages (with the bound) once it runs past MaxPagesPerJob().
    TFileWTXT(std::string path, TPrinter& printer, TJobFileTXTInfo& fileInfo);

    std::uint32_t PrintPages(const TPageList& pages) override;
    std::int32_t GetPageCount() override { return pagination_.pageCount; }

private:
    // Margins and page in printer dots, for the file's orientation.
    struct TTextArea {
        double left = 0, top = 0, usableWidth = 0, usableHeight = 0;
    };
    TTextArea Area();
    void DrawPage(std::int64_t page, const TTextArea& area);

    TJobFileTXTInfo& textInfo_;
    TCanvasFont font_;
    std::vector<std::string> printedLines_;
    double lineHeight_ = 0;
    TTextPagination pagination_;
};

}  // namespace kalv
