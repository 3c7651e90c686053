/*
 * Draws one image once per entry of a page list. The constructor reads only the header, which
 * settles the size used for layout; the pixels are loaded in PrintPages, once for all its pages.
 */
#include "jobs/FileImage.h"

#include "jobs/DrawnDocument.h"
#include "jobs/ImageBitmap.h"
#include "printer/OstPrinters.h"

#include <filesystem>

namespace kalv {

std::unique_ptr<TFileBase> TJobFileImageInfo::CreatePrintFile(TPrinter& printer) {
    return std::make_unique<TFileImage>(Path(), printer, *this);
}

TAreaSize DrawingArea(TFileBase& file) {
    TPrinter& printer = file.Printer();
    if (!file.HasCustomPaperSize()) {
        return {static_cast<double>(printer.PageWidth()), static_cast<double>(printer.PageHeight())};
    }
    // Converted on a copy, so the description keeps its own unit. A 4 by 6 inch size at 600 dpi
    // gives 2400 by 3600.
    TCustomPaperSize inches = *file.CustomPaperSize();
    inches.ConvertUnit(TPaperUnit::Inches);
    return {RoundHalfEven(printer.GetXDPI() * inches.Width()), RoundHalfEven(printer.GetYDPI() * inches.Height())};
}

TFileImage::TFileImage(std::string path, TPrinter& printer, TJobFileInfo& fileInfo)
    : TFileBase(std::move(path), printer, fileInfo) {
    // Comes before the header is read, so a refused format is named instead of reported as a
    // failed load.
    RefuseUnprintedFormat(Path(), fileInfo.FileName());
    const std::optional<TBitmapSize> header = ReadImageHeader(Path());
    if (!header) throw EJobFile(FormatPrinterMessage(kCouldNotLoadImage, fileInfo.FileName()));
    CheckBitmapSize(*header, fileInfo.FileName());
    size_ = *header;
}

std::uint32_t TFileImage::PrintPages(const TPageList& pages) {
    if (pages.empty()) return 0;
    TSurfacePtr surface = MakeJpegSurface(Path());
    // Without a JPEG surface the file is decoded to a bitmap, whose ownership passes to the new
    // surface.
    if (!surface) {
        TBitmapPtr bitmap = LoadImage(Path(), FileInfo().FileName());
        if (!bitmap) throw EJobFile(FormatPrinterMessage(kCouldNotLoadImage, FileInfo().FileName()));
        surface = MakeCairoSurface(std::move(bitmap), false);
    }
    const TImageMarks marks = ReadPlacementMarks(Path());
    const int angle = marks.turnLeft ? 90 : 0;

    TPrinter& printer = Printer();
    printer.SetRawMode(false);
    printer.SetOrientation(kPortrait);
    const TDrawRect rect = ImageRect(marks, size_, printer.GetXDPI(), printer.GetYDPI(), DrawingArea(*this));
    return PrintDrawnDocument(printer, [&] {
        // Entries are counted, not read: three entries give three pages with the same picture and
        // two breaks.
        for (std::size_t i = 0; i < pages.size(); ++i) {
            if (i > 0) printer.NewPage();
            DrawSurface(printer.Canvas().Handle(), surface.get(), angle, rect);
        }
    });
}

}  // namespace kalv
