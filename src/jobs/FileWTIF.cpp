#include "jobs/FileWTIF.h"

#include "jobs/DrawnDocument.h"
#include "jobs/FileImage.h"
#include "jobs/ImageBitmap.h"
#include "printer/OstPrinters.h"

namespace kalv {

std::unique_ptr<TFileBase> TJobFileTIFInfo::CreatePrintFile(TPrinter& printer) {
    return std::make_unique<TFileWTIF>(Path(), printer, *this);
}

TFileWTIF::TFileWTIF(std::string path, TPrinter& printer, TJobFileTIFInfo& fileInfo)
    : TFileBase(std::move(path), printer, fileInfo), tifInfo_(fileInfo) {
    // Only the headers: the file stays closed between construction and
    // printing, so a group of many TIFF files holds no descriptor for each.
    const TMultiPageImage image(Path());
    if (!image.Valid() || image.PageCount() < 1) throw EJobFile(std::string(kCouldNotLoadTif));
    for (int index = 0; index < image.PageCount(); ++index) {
        pageSizes_.push_back(image.PageSize(index));
        CheckBitmapSize(pageSizes_.back(), fileInfo.FileName());
    }
}

std::uint32_t TFileWTIF::PrintPages(const TPageList& pages) {
    if (pages.empty()) return 0;
    const TMultiPageImage image(Path());
    if (!image.Valid()) throw EJobFile(std::string(kCouldNotLoadTif));
    TPrinter& printer = Printer();
    const TAreaSize area = DrawingArea(*this);
    const int xdpi = printer.GetXDPI(), ydpi = printer.GetYDPI();
    return PrintDrawnDocument(printer, [&] {
        for (std::size_t i = 0; i < pages.size(); ++i) {
            if (i > 0) printer.NewPage();
            const std::int64_t number = ReadPageNumber(pages[i]);
            if (number < 1 || number > GetPageCount()) throw EJobFile("The TIF file has no page \"" + pages[i] + "\"");
            TBitmapPtr page = image.LoadPage(static_cast<int>(number - 1), FileInfo().FileName());
            const TAreaSize dots = BitmapSizeInDots(page->size, xdpi, ydpi);
            const TTiffPageLayout layout = TiffPageLayout(tifInfo_.Layout(), dots.width, dots.height, area);
            // One page's pixels at a time: the surface goes before the next page is read.
            TSurfacePtr surface = MakeCairoSurface(std::move(page), tifInfo_.Grayscale());
            DrawSurface(printer.Canvas().Handle(), surface.get(), layout.angle, layout.rect);
        }
    });
}

}  // namespace kalv
