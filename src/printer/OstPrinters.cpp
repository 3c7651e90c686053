/*
 * Runs the part of printing that is common to the back ends: the printer list and selection, the
 * document and page cycle, and the checks around settings. Public methods test the state and then
 * hand the work to virtual Do methods. The list is read on first use and kept until Refresh;
 * selectedIndex_ is -1 while nothing is selected. A document runs from BeginDoc through NewPage to
 * EndDoc or Abort, with printing_ deciding which calls are allowed. Drawn documents also drive the
 * canvas, which raw ones leave alone. Printer() gives out one shared object together with its
 * lock.
 */
#include "printer/OstPrinters.h"

#include "printer/SpoolerSession.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <exception>

namespace kalv {

std::string FormatPrinterMessage(std::string_view text, std::string_view value) {
    // Messages travel as exception texts, which end at the first NUL: a NUL in
    // a name from a page is written out so that the whole message arrives.
    std::string shown;
    shown.reserve(value.size());
    for (const char c : value) {
        if (c == '\0') shown += kNulShownAs;
        else shown += c;
    }
    std::string result(text);
    // The first %s alone is replaced, and the inserted value is not searched again, so a printer
    // name containing %s stays as it is. A text without %s is returned unchanged.
    if (auto at = result.find("%s"); at != std::string::npos) result.replace(at, 2, shown);
    return result;
}

// Folds A to Z and nothing else, whatever the locale. Bytes of non-ASCII letters must match
// exactly.
bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// --- TPrinter: printers and selection ---

TPrinter::~TPrinter() = default;

// For use while closing, so a failure is logged and not thrown. Abort reaches the back end through
// virtual calls, so this has to run while the derived object still exists; in ~TPrinter its
// overrides are already gone.
void TPrinter::AbortIfPrinting() {
    if (printing_) {
        try {
            Abort();
        } catch (const std::exception& e) {
            spdlog::warn("Printer: aborting the document while closing failed: {}", e.what());
        }
    }
}

void TPrinter::EnsurePrintersEnumerated() {
    if (printersEnumerated_ || destroying_) return;
    // Set before the work starts: selecting the default below calls Printers(), which comes back
    // here and must return at once. It also means a failed read is not repeated until Refresh
    // clears the flag.
    printersEnumerated_ = true;
    listFailure_ = nullptr;
    try {
        DoEnumPrinters(printers_);
    } catch (const std::exception& e) {
        // Callers that only look at the list see none; those that select a
        // printer are told why (ThrowIfListFailed).
        spdlog::warn("Printers: {}", e.what());
        printers_.clear();
        listFailure_ = std::current_exception();
        return;
    }
    if (!printers_.empty()) SelectCurrentPrinterOrDefault();
}

const std::vector<std::string>& TPrinter::Printers() {
    EnsurePrintersEnumerated();
    return printers_;
}

// Throws the stored reason when the list could not be read, and does nothing otherwise.
// ESpoolerUnavailable is rebuilt with the printer's name; other exceptions pass through as they
// were.
void TPrinter::ThrowIfListFailed(const std::string& printerName) {
    EnsurePrintersEnumerated();
    if (!listFailure_) return;
    try {
        std::rethrow_exception(listFailure_);
    } catch (const ESpoolerUnavailable& e) {
        throw ESpoolerUnavailable(e.ErrorCode(), printerName);
    }
}

// With nothing selected but printers listed it answers 0, the default's position, and leaves
// selectedIndex_ at -1. An empty list gives -1.
int TPrinter::PrinterIndex() {
    if (selectedIndex_ < 0) EnsurePrintersEnumerated();
    if (selectedIndex_ == -1 && !printers_.empty()) return 0;
    return selectedIndex_;
}

void TPrinter::SetPrinterIndex(int index) {
    // Tested before the printing check, so naming the current printer again is allowed during a
    // document.
    if (index == selectedIndex_) return;
    CheckPrinting(false);
    const auto& list = Printers();
    if (list.empty()) {
        ThrowIfListFailed({});
        throw EPrinter(std::string(kNoPrintersDefined));
    }
    std::string name;
    if (index == -1)
        name = "*";
    else if (index < -1 || index >= static_cast<int>(list.size()))
        throw EPrinter(std::string(kPrinterIndexOutOfRange));
    else
        name = list[index];
    SetPrinter(name);
}

std::string TPrinter::PrinterName() {
    const auto& list = Printers();
    const int index = PrinterIndex();
    return (index >= 0 && index < static_cast<int>(list.size())) ? list[index] : std::string();
}

void TPrinter::SelectCurrentPrinterOrDefault() {
    if (selectedIndex_ < 0 && !Printers().empty()) SetPrinterIndex(0);
}

// "*" reads the list afresh and takes its first entry, the default. Another name is looked up in
// the list already held, and an empty name changes nothing.
void TPrinter::SetPrinter(const std::string& name) {
    if (name == "*") {
        const int remembered = selectedIndex_;
        const std::string rememberedName = remembered >= 0 && remembered < static_cast<int>(printers_.size())
                                               ? printers_[remembered]
                                               : std::string();
        // Cleared first so that Refresh finds no earlier printer to select again.
        selectedIndex_ = -1;
        Refresh();
        if (printers_.empty()) ThrowIfListFailed({});
        if (!printers_.empty()) {
            if (DoSetPrinter(printers_[0]) == 0) {
                selectedIndex_ = 0;
            } else {
                // The printer that was selected stays selected.
                const int back = rememberedName.empty() ? -1 : [&] {
                    for (std::size_t i = 0; i < printers_.size(); ++i)
                        if (printers_[i] == rememberedName) return static_cast<int>(i);
                    return -1;
                }();
                // Found by name, because the fresh list may have moved it from its remembered
                // position.
                if (back >= 0) selectedIndex_ = DoSetPrinter(printers_[back]);
                throw EPrinter(std::string(kUnableToSetDefaultPrinter));
            }
        }
    } else if (!name.empty()) {
        // "Doesn't exist" would be untrue when the list could not be read.
        ThrowIfListFailed(name);
        if (!Printers().empty()) SelectByName(name);
    }
}

void TPrinter::SelectByName(const std::string& name) {
    int position = -1;
    for (std::size_t i = 0; i < printers_.size() && position < 0; ++i)
        if (SameTextIgnoringCase(printers_[i], name)) position = static_cast<int>(i);
    if (position == selectedIndex_) return;
    // The index the back end returns becomes the selection; position serves just the early return
    // above. A negative answer throws and leaves the old selection in place.
    const int index = DoSetPrinter(name);
    if (index < 0) throw EPrinter(FormatPrinterMessage(kPrinterDoesNotExist, name));
    selectedIndex_ = index;
}

void TPrinter::Refresh() {
    CheckPrinting(false);
    binsValid_ = false;
    // Copied before the list is cleared, since the index means nothing in the new list.
    const std::string name =
        selectedIndex_ >= 0 && selectedIndex_ < static_cast<int>(printers_.size()) ? printers_[selectedIndex_] : "";
    DoResetPrintersList();
    printers_.clear();
    printersEnumerated_ = false;
    // Enumerating selects the default printer; the remembered one is selected again below.
    selectedIndex_ = -1;
    EnsurePrintersEnumerated();
    if (!name.empty() && selectedIndex_ >= 0 && !SameTextIgnoringCase(printers_[selectedIndex_], name)) SetPrinter(name);
}

// --- TPrinter: document cycle ---

void TPrinter::BeginDoc() {
    CheckPrinting(false);
    SelectCurrentPrinterOrDefault();
    // Must be set before BeginPage, which refuses to run outside a document. The first page is
    // opened here, so the first NewPage starts page 2.
    printing_ = true;
    aborted_ = false;
    pageOpen_ = false;
    pageNumber_ = 0;
    try {
        if (!rawMode_) Canvas().BeginDoc();
        DoBeginDoc();
        BeginPage();
    } catch (...) {
        // A document that did not start leaves the printer idle, never half printing.
        printing_ = false;
        pageOpen_ = false;
        pageNumber_ = 0;
        throw;
    }
}

void TPrinter::BeginPage() {
    CheckPrinting(true);
    // An open page is kept, so PlacePdfPage can call this without starting a second one.
    if (pageOpen_) return;
    ++pageNumber_;
    if (!rawMode_) Canvas().BeginPage();
    DoBeginPage();
    pageOpen_ = true;
}

void TPrinter::EndPage() {
    if (!pageOpen_) return;
    // Cleared before the calls that can throw, so EndDoc does not try to close the same page
    // again.
    pageOpen_ = false;
    // canvas_ is kept between documents, so it can be set during a raw one; that is why rawMode_
    // is tested too.
    if (!rawMode_ && canvas_) canvas_->EndPage();
    DoEndPage();
}

void TPrinter::NewPage() {
    CheckPrinting(true);
    EndPage();
    BeginPage();
}

std::int32_t TPrinter::EndDoc() {
    CheckPrinting(true);
    std::int32_t jobId = 0;
    try {
        // An aborted page is not finished, but DoEndDoc still runs and is told of the abort. Both
        // ways out reset the state, so the printer is idle even after a failure.
        if (!aborted_) EndPage();
        pageOpen_ = false;
        if (!rawMode_ && canvas_) canvas_->EndDoc();
        jobId = DoEndDoc(aborted_);
    } catch (...) {
        printing_ = false;
        aborted_ = false;
        pageNumber_ = 0;
        throw;
    }
    printing_ = false;
    aborted_ = false;
    pageNumber_ = 0;
    return jobId;
}

// An error from DoAbort is held back until EndDoc has run, otherwise printing_ would stay set. If
// EndDoc throws as well, the caller sees that error instead.
void TPrinter::Abort() {
    CheckPrinting(true);
    aborted_ = true;
    if (canvas_) canvas_->Detach();
    std::exception_ptr error;
    try {
        DoAbort();
    } catch (...) {
        error = std::current_exception();
    }
    EndDoc();
    if (error) std::rethrow_exception(error);
}

void TPrinter::PlacePdfPage(const TPdfPagePlacement& placement) {
    CheckPrinting(true);
    CheckRawMode(false);
    BeginPage();
    DoPlacePdfPage(placement);
}

void TPrinter::FireJobSent(std::int32_t jobId, std::uint64_t bytes) {
    if (jobId > 0 && onJobSent_) onJobSent_(jobId, bytes);
}

void TPrinter::FireJobStarted(std::int32_t jobId) {
    // Job ids 0 and -1 count as no job here, while FireJobSent drops everything below 1.
    if (jobId != 0 && jobId != -1 && onJobStarted_) onJobStarted_(jobId);
}

// --- TPrinter: settings ---

void TPrinter::SetRawMode(bool value) {
    if (value == rawMode_) return;
    CheckPrinting(false);
    rawMode_ = value;
}

int TPrinter::Copies() { return std::max(DoGetCopies(), 1); }

void TPrinter::SetCopies(int copies) {
    CheckPrinting(false);
    // Zero and negative counts are raised to 1, as Copies() does when reading.
    if (copies < 1) copies = 1;
    if (Printers().empty()) {
        ThrowIfListFailed({});
        throw EPrinter(std::string(kNoPrintersFound));
    }
    DoSetCopies(copies);
}

std::int32_t TPrinter::PageWidth() {
    // Without printers the answer is 0; asking for the paper would go on to the back end.
    if (Printers().empty()) return 0;
    const TRect r = PaperSize().PaperRect().workRect;
    return r.right - r.left;
}

std::int32_t TPrinter::PageHeight() {
    if (Printers().empty()) return 0;
    const TRect r = PaperSize().PaperRect().workRect;
    return r.bottom - r.top;
}

TPaperSize& TPrinter::PaperSize() {
    if (!paperSize_) paperSize_ = std::make_unique<TPaperSize>(this);
    return *paperSize_;
}

TPrinterCanvas& TPrinter::Canvas() {
    CheckRawMode(false, kCanvasNotAllowedInRawMode);
    if (!canvas_) canvas_ = std::make_unique<TPrinterCanvas>(this);
    return *canvas_;
}

void TPrinter::SetBinName(const std::string& name) {
    CheckPrinting(false);
    DoSetBinName(name);
}

void TPrinter::IgnoreUnofferedBin(const std::string& name) {
    if (!GetBins().Empty()) spdlog::debug(FormatPrinterMessage(kBinNotAllowed, name));
}

void TPrinter::IgnoreUnofferedMediaType(const std::string& name) {
    if (!GetMediaTypes().Empty()) spdlog::debug(FormatPrinterMessage(kMediaTypeNotAllowed, name));
}

const TNameList& TPrinter::GetBins() {
    if (!binsValid_ || binsIndex_ != selectedIndex_) {
        // Stays false if DoEnumBins throws. An empty result is not kept as valid either, so the
        // next call asks again.
        binsValid_ = false;
        DoEnumBins(bins_);
        binsIndex_ = selectedIndex_;
        binsValid_ = !bins_.Empty();
    }
    return bins_;
}

const TNameList& TPrinter::GetMediaTypes() {
    DoEnumMediaTypes(mediaTypes_);
    return mediaTypes_;
}

void TPrinter::CheckPrinting(bool expected) const {
    if (printing_ != expected)
        throw EPrinter(std::string(expected ? kPrinterIsNotPrinting : kPrinterIsPrinting));
}

void TPrinter::CheckRawMode(bool expected, std::string_view message) const {
    if (rawMode_ == expected) return;
    if (!message.empty()) throw EPrinter(std::string(message));
    throw EPrinter(std::string(expected ? kPrinterIsNotInRawMode : kPrinterIsInRawMode));
}

// --- The process-wide printer ---

TLockedPrinter Printer() {
    // Recursive, so a thread that still holds a TLockedPrinter can call Printer() again without
    // blocking itself. Declared before the printer, it is also destroyed after it.
    static std::recursive_mutex mutex;
    static std::unique_ptr<TPrinter> printer;
    std::unique_lock lock(mutex);
    if (!printer) printer = MakeSystemPrinter();
    return TLockedPrinter(std::move(lock), *printer);
}

// --- Drawn pages of back ends ---

TAffine BeginDrawnPage(TPrintDocumentWriter& writer, TPrinterCanvas& canvas, const TPageGeometry& page, int ydpi) {
    cairo_t* cr = writer.BeginPage(page.widthPt, page.heightPt);
    const TAffine& m = page.canvasToPage;
    const cairo_matrix_t canvasToPage{m.xx, m.yx, m.xy, m.yy, m.x0, m.y0};
    cairo_transform(cr, &canvasToPage);
    canvas.Attach(cr, ydpi);
    return m;
}

void PlaceOnPage(TPrintDocumentWriter& writer, const TAffine& m, const TPdfPagePlacement& placement) {
    TPdfPagePlacement onPage = placement;
    const cairo_matrix_t canvasToPage{m.xx, m.yx, m.xy, m.yy, m.x0, m.y0};
    // cairo applies the first matrix before the second: the placement goes to canvas dots, then to
    // page points. Swapping them would scale its offsets wrongly.
    cairo_matrix_multiply(&onPage.transform, &placement.transform, &canvasToPage);
    writer.PlacePdfPage(onPage);
}

}  // namespace kalv
