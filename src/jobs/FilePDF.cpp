#include "jobs/FilePDF.h"

#include "jobs/PrintColorUtils.h"
#include "printer/OSPrinters.h"
#include "printer/PdfComposer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace kalv {

// Pages printed on one tray: the tray's name, or none for the printer's own.
struct TFilePDF::TRun {
    std::optional<std::string> tray;
    std::vector<int> pages;  // 0-based
};

std::unique_ptr<TFileBase> TJobFilePDFInfo::CreatePrintFile(TPrinter& printer) {
    return std::make_unique<TFilePDF>(Path(), printer, *this);
}

TFilePDF::TFilePDF(std::string path, TPrinter& printer, TJobFilePDFInfo& fileInfo)
    : TFileBase(std::move(path), printer, fileInfo), info_(fileInfo) {
    try {
        document_ =
            TPdfSourceDocument::Open(Path(), {info_.GetPassword(), info_.Annotations(), info_.ReopenForEachRead()});
    } catch (const std::exception& error) {
        throw FileError(error);
    }
}

TFilePDF::~TFilePDF() = default;

std::int32_t TFilePDF::GetPageCount() { return document_->PageCount(); }

EJobFile TFilePDF::FileError(const std::exception& error) const {
    return EJobFile(info_.FileName() + ": " + error.what());
}

std::vector<int> TFilePDF::PageIndexes(const TPageList& pages) {
    std::vector<int> indexes;
    indexes.reserve(pages.size());
    for (const std::string& text : pages) {
        int page = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), page);
        if (error != std::errc() || end != text.data() + text.size() || page < 1 || page > GetPageCount())
            throw FileError(EPdfDocument(std::string(kPdfPageError)));
        indexes.push_back(page - 1);
    }
    return indexes;
}

namespace {

// How far, in hundredths of a millimetre over both sides, a page may differ
// from a tray's paper and still count as that paper.
constexpr std::int32_t kSamePaperTolerance = 200;

std::int32_t PointsToHundredthsMm(double points) { return static_cast<std::int32_t>(std::lround(points * 2540 / 72)); }

}  // namespace

// Each page whose size a tray holds (either way round) gets that tray, the
// nearest on ties the first; a page no tray is known to hold gets none, and
// so stays on the tray before it. Once per file: a second pass finds the list.
void TFilePDF::AssignTraysByPageSize() {
    if (!info_.TraysByPageSize() || !info_.PageTrays().empty() || Printer().RawMode()) return;
    const std::vector<TBinPaper> loaded = Printer().LoadedBinPapers();
    if (loaded.empty()) return;
    TPageTrayArray trays;
    for (int page = 0; page < document_->PageCount(); ++page) {
        const TPdfPageBox box = document_->PageBox(page);
        const std::int32_t width = PointsToHundredthsMm(box.DisplayedWidth());
        const std::int32_t height = PointsToHundredthsMm(box.DisplayedHeight());
        const TBinPaper* best = nullptr;
        std::int32_t bestDistance = kSamePaperTolerance + 1;
        for (const TBinPaper& paper : loaded) {
            const std::int32_t distance =
                std::min(std::abs(width - paper.width) + std::abs(height - paper.length),
                         std::abs(width - paper.length) + std::abs(height - paper.width));
            if (distance < bestDistance) {
                best = &paper;
                bestDistance = distance;
            }
        }
        if (best) trays.push_back({page + 1, -1, best->bin});
    }
    info_.SetPageTrays(std::move(trays));
}

// The tray a page asks for stays for the pages after it that ask for none.
std::vector<TFilePDF::TRun> TFilePDF::SplitByTray(const std::vector<int>& pages) {
    std::vector<TRun> runs;
    const TPageTrayArray& trays = info_.PageTrays();
    const TNameList* bins = trays.empty() || Printer().RawMode() ? nullptr : &Printer().GetBins();
    std::optional<std::string> current;
    for (int page : pages) {
        if (bins != nullptr) {
            const auto entry = std::find_if(trays.begin(), trays.end(),
                                            [page](const TPageTrayItem& item) { return item.page == page + 1; });
            if (entry != trays.end()) {
                if (entry->trayIndex >= 0 && static_cast<std::size_t>(entry->trayIndex) < bins->Count())
                    current = (*bins)[static_cast<std::size_t>(entry->trayIndex)].name;
                else if (entry->trayIndex < 0 && !entry->trayName.empty() && bins->IndexOf(entry->trayName) >= 0)
                    current = entry->trayName;
            }
        }
        if (runs.empty() || runs.back().tray != current) runs.push_back({current, {}});
        runs.back().pages.push_back(page);
    }
    return runs;
}

// Composes every page once, into nothing: a page that cannot be read fails
// the file here, before any of its jobs exists.
void TFilePDF::CheckPagesReadable(const std::vector<int>& pages) {
    std::vector<TComposedPage> composed;
    for (int page : pages) composed.push_back({72, 72, {{Path(), page, {1, 0, 0, 1, 0, 0}, document_}}, -1});
    ComposePdf(composed, nullptr, [](const unsigned char*, std::size_t) { return true; });
}

std::uint32_t TFilePDF::PrintPages(const TPageList& pages) {
    if (pages.empty()) return 0;
    try {
        const std::vector<int> indexes = PageIndexes(pages);
        if (Printer().Printing()) {
            // Pages added to a document someone else began: it ends it.
            PlacePages(indexes);
            return 0;
        }
        AssignTraysByPageSize();
        const std::vector<TRun> runs = SplitByTray(indexes);
        if (runs.size() > 1) CheckPagesReadable(indexes);
        std::uint32_t firstJobId = 0;
        for (const TRun& run : runs) {
            const std::uint32_t jobId = PrintRun(run);
            if (firstJobId == 0) firstJobId = jobId;
        }
        return firstJobId;
    } catch (const EPdfDocument& error) {
        throw FileError(error);
    }
}

std::uint32_t TFilePDF::PrintRun(const TRun& run) {
    TPrinter& printer = Printer();
    if (run.tray) printer.SetBinName(*run.tray);
    ComposePdfPagesOn(printer);
    // The printer may be the one the print dialogs share: grey is this file's alone.
    struct TMonochromeScope {
        TPrinter& printer;
        bool before;
        ~TMonochromeScope() { printer.SetMonochrome(before); }
    } monochrome{printer, printer.Monochrome()};
    printer.SetMonochrome(info_.Grayscale());
    printer.BeginDoc();
    try {
        PlacePages(run.pages);
        return static_cast<std::uint32_t>(printer.EndDoc());
    } catch (...) {
        // Whatever failed, the job goes: nothing half printed stays queued.
        if (printer.Printing()) printer.Abort();
        throw;
    }
}

void TFilePDF::PlacePages(const std::vector<int>& pages) {
    TPrinter& printer = Printer();
    const TPrintableArea area = PrintableArea();
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (i > 0) printer.NewPage();
        const TPdfPageBox box = document_->PageBox(pages[i]);
        FlattenPageObjectColors(*document_, pages[i]);
        const TPdfPageLayout layout = LayOutPdfPage(box.DisplayedWidth(), box.DisplayedHeight(), area, info_.Layout());
        const TAffine m = PdfPageToBox(box, layout.rotation, layout.x, layout.y, layout.width, layout.height);
        printer.PlacePdfPage({Path(), pages[i], {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0}, document_});
    }
}

TPrintableArea TFilePDF::PrintableArea() {
    TPrinter& printer = Printer();
    TPrintableArea area;
    area.xdpi = printer.GetXDPI();
    area.ydpi = printer.GetYDPI();
    const TPaperRect paper = printer.PaperSize().PaperRect();
    area.workRect = paper.workRect;
    area.physicalRect = paper.physicalRect;
    area.width = printer.PageWidth();
    area.height = printer.PageHeight();
    if (HasCustomPaperSize()) {
        TCustomPaperSize size = *CustomPaperSize();
        size.ConvertUnit(TPaperUnit::Inches);
        area.width = area.xdpi * size.Width();
        area.height = area.ydpi * size.Height();
        // From the printable origin to the custom size, for both rectangles.
        const TRect custom{paper.workRect.left, paper.workRect.top, static_cast<std::int32_t>(std::nearbyint(area.width)),
                           static_cast<std::int32_t>(std::nearbyint(area.height))};
        area.workRect = custom;
        area.physicalRect = custom;
    }
    return area;
}

void ComposePdfPagesOn(TPrinter& printer) { printer.SetDocumentWriterFactory(MakeComposingPdfWriter); }

void PrintPdfFile(TPrinter& printer, TJobFilePDFInfo& info) {
    std::unique_ptr<TFileBase> file = info.CreatePrintFile(printer);
    PrintPageRanges(*file);
}

}  // namespace kalv
