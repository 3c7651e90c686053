// The paper list of a printer object and its geometry, and the name lists
// that papers, trays and media types are kept in.
#include "printer/OstPrinters.h"

#include <cmath>

namespace kalv {

// --- TNameList ---

void TNameList::Add(std::string name, std::int32_t code, std::string keyword) {
    entries_.push_back({std::move(name), code, std::move(keyword)});
}

// The first match wins when two entries share a name, and -1 means there is none. ASCII case is
// ignored, so "a4" finds "A4".
int TNameList::IndexOf(std::string_view name) const {
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (SameTextIgnoringCase(entries_[i].name, name)) return static_cast<int>(i);
    return -1;
}

int TNameList::IndexOfCode(std::int32_t code) const {
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].code == code) return static_cast<int>(i);
    return -1;
}

std::vector<std::string> TNameList::Names() const {
    std::vector<std::string> names;
    for (const auto& entry : entries_) names.push_back(entry.name);
    return names;
}

// --- TPaperSize ---

TPaperSize::TPaperSize(TPrinter* owner) : owner_(owner) {
    if (!owner_) throw std::runtime_error("TMediaSize.Create, aOwner must be defined!");
}

// Keeps the list while the printer index stays the same, and otherwise reads it again. Methods
// that look at supported_ or usingBuiltIn_ must come through here first. Afterwards supported_ is
// not empty, because a printer that names no papers gets the built-in ones; DefaultPaperName
// relies on that when it takes entry 0.
void TPaperSize::Refresh() {
    if (!supported_.Empty() && owner_->PrinterIndex() == printerIndex_) return;
    owner_->SelectCurrentPrinterOrDefault();
    supported_.Clear();
    usingBuiltIn_ = false;
    owner_->DoEnumPapers(supported_);
    if (supported_.Empty()) LoadBuiltInPapers();
    // Stored last, because selecting a printer above can change the index.
    printerIndex_ = owner_->PrinterIndex();
}

void TPaperSize::LoadBuiltInPapers() {
    if (builtIn_.empty()) {
        struct TPoints {
            const char* name;
            double width, height;
        };
        const int dpi = owner_->GetXDPI();
        // Rounding halves to even, as the stored papers have always been converted.
        auto dots = [dpi](double points) { return static_cast<std::int32_t>(std::nearbyint(points * dpi / 72.0)); };
        for (const TPoints& paper : {TPoints{"Letter", 612, 792}, TPoints{"A4", 595, 842}, TPoints{"Legal", 612, 1008}}) {
            TRect rect{0, 0, dots(paper.width), dots(paper.height)};
            builtIn_.push_back({paper.name, rect, rect});
        }
    }
    supported_.Clear();
    for (const auto& item : builtIn_) supported_.Add(item.name);
    selectedBuiltIn_ = 0;
    usingBuiltIn_ = true;
}

const TNameList& TPaperSize::SupportedPapers() {
    Refresh();
    return supported_;
}

std::string TPaperSize::DefaultPaperName() {
    Refresh();
    return usingBuiltIn_ ? supported_[0].name : owner_->DoGetDefaultPaperName();
}

std::string TPaperSize::PaperName() {
    Refresh();
    std::string name = usingBuiltIn_ ? builtIn_[selectedBuiltIn_].name : owner_->DoGetPaperName();
    // An empty name from the back end means no current paper is known, and the default stands in
    // for it.
    return name.empty() ? DefaultPaperName() : name;
}

void TPaperSize::SetPaperName(const std::string& name) {
    if (SupportedPapers().IndexOf(name) < 0) throw EPrinter(FormatPrinterMessage(kPaperNotSupported, name));
    // This comparison is exact while the check above ignores case, so a name that differs in case
    // alone is still passed on.
    if (name == PaperName()) return;
    if (usingBuiltIn_) {
        for (std::size_t i = 0; i < builtIn_.size(); ++i)
            if (SameTextIgnoringCase(builtIn_[i].name, name)) {
                selectedBuiltIn_ = static_cast<int>(i);
                break;
            }
    } else {
        owner_->DoSetPaperName(name);
    }
}

TPaperRect TPaperSize::PaperRect() { return PaperRectOf(PaperName()); }

TPaperRect TPaperSize::PaperRectOf(const std::string& name) {
    TPaperRect rect;
    if (SupportedPapers().IndexOf(name) < 0) throw EPrinter(FormatPrinterMessage(kPaperNotSupported, name));
    int index = -1;
    if (!usingBuiltIn_) {
        index = owner_->DoGetPaperRect(name, rect);
    } else {
        for (std::size_t i = 0; i < builtIn_.size() && index < 0; ++i)
            if (SameTextIgnoringCase(builtIn_[i].name, name)) index = static_cast<int>(i);
        if (index >= 0) {
            const TPaperItem& item = builtIn_[index];
            const int orientation = owner_->Orientation();
            // Landscape turns the sheet a quarter: point (x, y) moves to (y, p.right - x), so the
            // portrait right margin becomes the top one and the top margin the left one. On a 5100
            // x 6600 sheet, a work area of x 100 to 4900 and y 200 to 6300 would become x 200 to
            // 6300 and y 200 to 5000.
            if (IsLandscape(orientation)) {
                const TRect& p = item.physicalRect;
                const TRect& w = item.workRect;
                rect.physicalRect = {0, 0, p.bottom, p.right};
                rect.workRect = {w.top, p.right - w.right, w.bottom, p.right - w.left};
            } else {
                rect.physicalRect = item.physicalRect;
                rect.workRect = item.workRect;
            }
        }
    }
    if (index < 0) throw EPrinter(FormatPrinterMessage(kPaperHasNoRectangle, name));
    return rect;
}

// Looked up anew on each call, so it follows the current paper and orientation.
std::int32_t TPaperSize::PhysicalWidth() {
    const TRect r = PaperRect().physicalRect;
    return r.right - r.left;
}

std::int32_t TPaperSize::PhysicalHeight() {
    const TRect r = PaperRect().physicalRect;
    return r.bottom - r.top;
}

}  // namespace kalv
