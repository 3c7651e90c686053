// The settings half of TCupsPrinter: the selected queue's papers, trays and
// media types with their codes, and the working settings of the next document.
// A setting the queue does not offer changes nothing.
#include "printer/OSPrinters.h"

#include <cmath>

namespace kalv {

namespace {

// Names are what users and callers pass, so case is ignored, and the first match wins. The result
// points into the vector and is valid only as long as the vector is left unchanged.
template <typename T>
const T* FindByName(const std::vector<T>& choices, const std::string& name) {
    for (const auto& choice : choices)
        if (SameTextIgnoringCase(choice.name, name)) return &choice;
    return nullptr;
}

// Keywords are the queue's own identifiers and must match exactly, unlike names. An empty or
// unknown keyword normally ends in null, and each caller chooses its own fallback.
template <typename T>
const T* FindByKeyword(const std::vector<T>& choices, const std::string& keyword) {
    for (const auto& choice : choices)
        if (choice.keyword == keyword) return &choice;
    return nullptr;
}

template <typename T>
void FillList(const std::vector<T>& choices, TNameList& list) {
    for (const auto& choice : choices) list.Add(choice.name, choice.code, choice.keyword);
}

}  // namespace

// Returns null in one case only: no printer is selected. Trouble in fetching the capabilities
// throws EPrinter, so a caller that gets a pointer may use SelectedDevice() without checking it
// again.
const TPrinterCapabilities* TCupsPrinter::SelectedCapabilities() {
    TPrinterDevice* device = SelectedDevice();
    if (!device) return nullptr;
    try {
        // Held across the call because Capabilities works on this thread's connection.
        const cups::TConnectionLease lease;
        return &device->Capabilities(cups::ThreadConnection());
    } catch (const cups::ECups& e) {
        throw EPrinter(std::string(kOpenPrinterFailed) + e.what());
    }
}

// Gives the live working settings, not a copy: a change made through the pointer affects the next
// document. It must not be kept across a new listing of printers, which destroys the devices.
TPrintSettings* TCupsPrinter::GetCurrentDevMode() {
    TPrinterDevice* device = SelectedDevice();
    return device ? &device->Settings() : nullptr;
}

void TCupsPrinter::DoEnumPapers(TNameList& list) {
    if (const TPrinterCapabilities* caps = SelectedCapabilities()) FillList(caps->papers, list);
}

// Clearing comes first, so with no printer selected the list ends up empty instead of keeping the
// previous printer's trays.
void TCupsPrinter::DoEnumBins(TNameList& list) {
    list.Clear();
    if (const TPrinterCapabilities* caps = SelectedCapabilities()) FillList(caps->trays, list);
}

void TCupsPrinter::DoEnumMediaTypes(TNameList& list) {
    list.Clear();
    if (const TPrinterCapabilities* caps = SelectedCapabilities()) FillList(caps->mediaTypes, list);
}

// --- Papers ---

const TPaperChoice* TCupsPrinter::CurrentPaper() {
    // Picks the chosen paper, or the queue's default when none was chosen. A keyword the queue
    // does not have falls to the first paper, not to the default, so the result is null only
    // without a printer or without papers.
    const TPrinterCapabilities* caps = SelectedCapabilities();
    if (!caps || caps->papers.empty()) return nullptr;
    const std::string& chosen = SelectedDevice()->Settings().paper;
    if (const TPaperChoice* paper = FindByKeyword(caps->papers, chosen.empty() ? caps->defaultPaper : chosen))
        return paper;
    return &caps->papers.front();
}

TMargins TCupsPrinter::MarginsOf(const TPaperChoice& paper) {
    return {.left = paper.left, .top = paper.top, .right = paper.right, .bottom = paper.bottom};
}

// Gives the sheet in points. A custom size replaces the paper's dimensions but keeps its margins:
// 2100 by 2970 tenths of a millimetre becomes about 595.3 by 841.9 points. Both custom values must
// be positive, otherwise the paper's own size holds.
TSheet TCupsPrinter::CurrentSheet() {
    const TPaperChoice* paper = CurrentPaper();
    if (!paper) return {};
    const TPrintSettings& settings = SelectedDevice()->Settings();
    // A custom size is kept in tenths of a millimetre.
    if (settings.customWidth > 0 && settings.customLength > 0)
        return {settings.customWidth * 72.0 / 254.0, settings.customLength * 72.0 / 254.0, MarginsOf(*paper)};
    return {paper->widthPt, paper->lengthPt, MarginsOf(*paper)};
}

// Pairs the sheet in points with the same paper's size in hundredths of a millimetre, both taken
// from the current settings.
TCupsPrinter::TCurrentPaper TCupsPrinter::CurrentPaperGeometry() {
    TCurrentPaper paper{CurrentSheet(), 0, 0};
    CurrentPaperSize(paper.width, paper.length);
    return paper;
}

// Reports hundredths of a millimetre, with the same rule for custom sizes as CurrentSheet. Both
// outputs are zero when there is no paper to report.
void TCupsPrinter::CurrentPaperSize(std::int32_t& width, std::int32_t& length) {
    width = length = 0;
    const TPaperChoice* paper = CurrentPaper();
    if (!paper) return;
    const TPrintSettings& settings = SelectedDevice()->Settings();
    if (settings.customWidth > 0 && settings.customLength > 0) {
        // Tenths become hundredths of a millimetre: 2100 gives 21000.
        width = settings.customWidth * 10;
        length = settings.customLength * 10;
    } else {
        width = paper->width;
        length = paper->length;
    }
}

std::string TCupsPrinter::DoGetPaperName() {
    const TPaperChoice* paper = CurrentPaper();
    return paper ? paper->name : std::string();
}

std::string TCupsPrinter::DoGetDefaultPaperName() {
    const TPrinterCapabilities* caps = SelectedCapabilities();
    if (!caps || caps->papers.empty()) return {};
    const TPaperChoice* paper = FindByKeyword(caps->papers, caps->defaultPaper);
    // A default that is not among the papers falls back to the first one, as in CurrentPaper, but
    // the user's choice plays no part here.
    return (paper ? paper : &caps->papers.front())->name;
}

void TCupsPrinter::DoSetPaperName(const std::string& name) {
    const TPrinterCapabilities* caps = SelectedCapabilities();
    const TPaperChoice* paper = caps ? FindByName(caps->papers, name) : nullptr;
    if (!paper) return;
    TPrintSettings& settings = SelectedDevice()->Settings();
    settings.paper = paper->keyword;
    // A custom size overrides the named paper in CurrentSheet, CurrentPaperSize and JobOptions.
    // Without this reset the newly chosen paper would change little but the margins.
    settings.customWidth = settings.customLength = 0;
}

// Takes the size in tenths of a millimetre. A code that matches no paper leaves the chosen paper
// as it was, yet the size is still stored and the result is true; false means only that no printer
// is selected.
bool TCupsPrinter::SetCustomPaperSize(std::int32_t code, std::int32_t width, std::int32_t length) {
    const TPrinterCapabilities* caps = SelectedCapabilities();
    if (!caps) return false;
    TPrintSettings& settings = SelectedDevice()->Settings();
    for (const auto& paper : caps->papers)
        if (paper.code == code) settings.paper = paper.keyword;
    // The values are not checked here. Readers use them only when both are above zero, so storing
    // zeros returns to the paper's own size.
    settings.customWidth = width;
    settings.customLength = length;
    return true;
}

// Converts hundredths to tenths of a millimetre, rounded to the nearest: 27940 gives 2794 and
// 10478 gives 1048. The order is that of the capability list.
TPoints TCupsPrinter::GetSupportedPaperSizes() {
    TPoints sizes;
    if (const TPrinterCapabilities* caps = SelectedCapabilities())
        for (const auto& paper : caps->papers)
            sizes.push_back({static_cast<std::int32_t>(std::lround(paper.width / 10.0)),
                             static_cast<std::int32_t>(std::lround(paper.length / 10.0))});
    return sizes;
}

// Returns the paper's position in the capability list, or -1 with rect untouched in raw mode,
// without a printer or for an unknown name.
int TCupsPrinter::DoGetPaperRect(const std::string& name, TPaperRect& rect) {
    if (RawMode()) return -1;
    const TPrinterCapabilities* caps = SelectedCapabilities();
    if (!caps) return -1;
    const TPaperChoice* paper = FindByName(caps->papers, name);
    if (!paper) return -1;
    std::int32_t width = paper->width, length = paper->length;
    const TPrintSettings& settings = SelectedDevice()->Settings();
    // The custom size belongs to the current paper alone, so any other name is measured by its
    // listed size. Comparing addresses works because both lookups point into the same list.
    if (paper == CurrentPaper() && settings.customWidth > 0 && settings.customLength > 0)
        CurrentPaperSize(width, length);
    rect = PaperRectInDots(width, length, MarginsOf(*paper), DoGetOrientation(), GetXDPI(), GetYDPI());
    return static_cast<int>(paper - caps->papers.data());
}

// --- Trays and media types ---

std::string TCupsPrinter::DoGetDefaultBinName() {
    // Trays have no first-entry fallback as papers do: a default that is missing from the list
    // gives an empty name.
    const TPrinterCapabilities* caps = SelectedCapabilities();
    const TChoice* tray = caps ? FindByKeyword(caps->trays, caps->defaultTray) : nullptr;
    return tray ? tray->name : std::string();
}

std::string TCupsPrinter::DoGetBinName() {
    const TPrinterCapabilities* caps = SelectedCapabilities();
    if (!caps) return {};
    const std::string& chosen = SelectedDevice()->Settings().tray;
    const TChoice* tray = FindByKeyword(caps->trays, chosen.empty() ? caps->defaultTray : chosen);
    return tray ? tray->name : std::string();
}

// Stores the tray's keyword, not its name, since that is what DoGetBinName looks up and JobOptions
// sends. An empty keyword reads as no choice made, which leaves the queue's default in force.
void TCupsPrinter::DoSetBinName(const std::string& name) {
    TPrinterDevice* device = SelectedDevice();
    if (!device) throw EPrinter("DoSetBinName error : unable to get current DevMode");
    const int index = GetBins().IndexOf(name);
    // The current tray stays chosen when the name is not offered.
    if (index < 0) return IgnoreUnofferedBin(name);
    device->Settings().tray = GetBins()[index].keyword;
}

std::string TCupsPrinter::DoGetMediaTypeName() {
    const TPrinterCapabilities* caps = SelectedCapabilities();
    if (!caps) return {};
    const std::string& chosen = SelectedDevice()->Settings().mediaType;
    const TChoice* type = FindByKeyword(caps->mediaTypes, chosen.empty() ? caps->defaultMediaType : chosen);
    return type ? type->name : std::string();
}

void TCupsPrinter::DoSetMediaTypeName(const std::string& name) {
    TPrinterDevice* device = SelectedDevice();
    if (!device) throw EPrinter("DoSetMediaTypeName error : unable to get current DevMode");
    const TPrinterCapabilities* caps = SelectedCapabilities();
    // No null check is needed: the device was found above, and SelectedCapabilities returns null
    // only without one.
    const TChoice* type = FindByName(caps->mediaTypes, name);
    if (!type) return IgnoreUnofferedMediaType(name);
    device->Settings().mediaType = type->keyword;
}

// --- Copies, orientation, duplex ---

int TCupsPrinter::DoGetCopies() {
    // A stored count of zero or less, and a missing printer, both read as one copy.
    TPrinterDevice* device = SelectedDevice();
    return device && device->Settings().copies > 0 ? device->Settings().copies : 1;
}

void TCupsPrinter::DoSetCopies(int copies) {
    if (TPrinterDevice* device = SelectedDevice(); device && copies > 0) device->Settings().copies = copies;
}

int TCupsPrinter::DoGetOrientation() {
    TPrinterDevice* device = SelectedDevice();
    return device ? device->Settings().orientation : kPortrait;
}

// Values outside the range from kPortrait to kReversePortrait are dropped and the present
// orientation stays.
void TCupsPrinter::DoSetOrientation(int orientation) {
    TPrinterDevice* device = SelectedDevice();
    if (device && orientation >= kPortrait && orientation <= kReversePortrait) device->Settings().orientation = orientation;
}

// Needs the option's name and at least one of the two edge keywords, because JobOptions sends the
// two as a pair.
bool TCupsPrinter::SupportsDuplex() {
    const TPrinterCapabilities* caps = SelectedCapabilities();
    return caps && !caps->duplexOption.empty() && (!caps->longEdgeKeyword.empty() || !caps->shortEdgeKeyword.empty());
}

TDuplexOption TCupsPrinter::DoGetDefaultDuplex() {
    const TPrinterCapabilities* caps = SelectedCapabilities();
    return caps ? caps->defaultDuplex : TDuplexOption::doSimplex;
}

// Resolves doDefault to the queue's own default on reading, so callers get a concrete mode
// whenever the queue states one.
TDuplexOption TCupsPrinter::DoGetDuplex() {
    TPrinterDevice* device = SelectedDevice();
    if (!device) return TDuplexOption::doSimplex;
    const TDuplexOption duplex = device->Settings().duplex;
    return duplex == TDuplexOption::doDefault ? DoGetDefaultDuplex() : duplex;
}

// The default is resolved at once, so what gets stored is the queue's mode at this moment and not
// the wish to follow it.
void TCupsPrinter::DoSetDuplex(TDuplexOption duplex) {
    TPrinterDevice* device = SelectedDevice();
    if (!device) return;
    device->Settings().duplex = duplex == TDuplexOption::doDefault ? DoGetDefaultDuplex() : duplex;
}

}  // namespace kalv
