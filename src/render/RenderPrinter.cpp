/*
 * Draws print documents into numbered PDF files and records a step for each finished one.
 * DoBeginDoc opens the file and a writer whose output collects in pending_ and reaches the file
 * through Flush; the page methods draw through that writer, and DoEndDoc finishes and closes both.
 * Papers, trays and sizes are answered from state_, without asking a printer.
 */
#include "render/RenderPrinter.h"

#include "jobs/FileBase.h"

namespace kalv {

TRenderPrinter::TRenderPrinter(TRenderPrinterState state, std::filesystem::path outputFolder,
                               std::vector<TRenderStep>& steps)
    : state_(std::move(state)),
      defaultTray_(state_.tray),
      outputFolder_(std::move(outputFolder)),
      steps_(steps),
      writerFactory_(MakeCairoPdfWriter) {}

// Aborting here, while this class still exists, matters because virtual calls from a base
// destructor no longer reach its overrides.
TRenderPrinter::~TRenderPrinter() {
    SetDestroying();
    AbortIfPrinting();
}

void TRenderPrinter::DoBeginDoc() {
    // documents_ grows only when a document is finished, so an aborted document's number and file
    // name are used again.
    const std::string name = "document-" + std::to_string(documents_ + 1) + ".pdf";
    file_ = std::make_unique<TJobFileWriter>(outputFolder_ / name, ProbeDiskSpace);
    // The writers hand over small pieces; the file is asked for room (a
    // statvfs) once a megabyte, not once a piece.
    writer_ = writerFactory_([this](const unsigned char* data, std::size_t length) {
        pending_.append(reinterpret_cast<const char*>(data), length);
        return pending_.size() < kFlushBytes || Flush();
    });
}

std::int32_t TRenderPrinter::DoEndDoc(bool aborted) {
    // Whatever happens, nothing of this document stays open for the next.
    struct TClose {
        TRenderPrinter& printer;
        ~TClose() {
            // The writer goes first because its callback uses pending_ and file_.
            printer.writer_.reset();
            printer.file_.reset();
            printer.pending_.clear();
        }
    } close{*this};
    if (aborted) return 0;
    // The order matters: the writer hands over its last bytes, Flush passes on the remainder below
    // kFlushBytes, and only then is the file finished.
    writer_->Finish();
    Flush();
    file_->Finish();
    ++documents_;
    TRenderStep step;
    step.document = "document-" + std::to_string(documents_) + ".pdf";
    step.tray = state_.tray;
    step.monochrome = Monochrome();
    steps_.push_back(std::move(step));
    return static_cast<std::int32_t>(documents_);
}

bool TRenderPrinter::Flush() {
    const bool written = pending_.empty() || file_->Write(pending_.data(), pending_.size());
    // Cleared even after a failed write, so the same bytes are not handed over twice.
    pending_.clear();
    return written;
}

void TRenderPrinter::DoBeginPage() {
    if (!writer_) return;
    // The matrix is kept for DoPlacePdfPage. Geometry is worked out anew for each page, so a
    // changed orientation takes effect from the next page begun.
    canvasToPage_ = BeginDrawnPage(*writer_, Canvas(), PageGeometry(state_.sheet, state_.orientation, GetXDPI(), GetYDPI()),
                                   GetYDPI());
}

void TRenderPrinter::DoEndPage() {
    if (!writer_) return;
    Canvas().Detach();
    writer_->EndPage();
}

void TRenderPrinter::DoPlacePdfPage(const TPdfPagePlacement& placement) {
    if (!writer_) throw EPrinter(std::string(kPrinterHandleNotDefined));
    PlaceOnPage(*writer_, canvasToPage_, placement);
}

void TRenderPrinter::DoEnumPapers(TNameList& list) {
    for (const std::string& paper : state_.papers) list.Add(paper);
}

void TRenderPrinter::DoEnumBins(TNameList& list) {
    for (const std::string& tray : state_.trays) list.Add(tray);
}

void TRenderPrinter::DoSetOrientation(int orientation) {
    // Values outside the range are ignored and the previous orientation stays.
    if (orientation >= kPortrait && orientation <= kReversePortrait) state_.orientation = orientation;
}

int TRenderPrinter::DoGetPaperRect(const std::string& name, TPaperRect& rect) {
    // Only the current paper's size is known here; another name, or a size that is not positive,
    // gives -1 and leaves rect untouched.
    if (!SameTextIgnoringCase(name, state_.paper) || state_.width <= 0 || state_.length <= 0) return -1;
    rect = PaperRectInDots(state_.width, state_.length, state_.sheet.margins, state_.orientation, GetXDPI(), GetYDPI());
    return 0;
}

}  // namespace kalv
