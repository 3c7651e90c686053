// Where a page of a PDF file lands on the printable area, as arithmetic alone:
// sizing (real size or fit), scale, quarter turns (fixed or chosen by the
// page's shape), centring, and the shift that lines a full-sheet page up with
// the paper's edges. Sizes are printer dots; every rounding takes the nearest
// whole dot, halves to the even neighbour.
#pragma once

#include "printer/PageGeometry.h"

#include <cstdint>

namespace kalv {

inline constexpr std::int32_t kSizingRealSize = 0;
inline constexpr std::int32_t kSizingFit = 1;

// A PDF file's page options, as the page asked for them.
struct TPdfLayoutOptions {
    std::int32_t sizing = kSizingRealSize;
    // Quarter turns: 0 none, 1 clockwise, 2 half a turn, 3 counter-clockwise.
    std::int32_t rotation = 0;
    bool autoRotate = false;
    bool autoCenter = false;  // the switch for the two axes below (real size only)
    bool autoCenterHorizontally = false;
    bool autoCenterVertically = false;
    std::int32_t scale = 100;  // percent, real size only
};

// The printable area a page is laid out on.
struct TPrintableArea {
    double width = 0, height = 0;  // dots
    // The work rectangle inside the physical one (the whole sheet), in dots.
    TRect workRect;
    TRect physicalRect;
    int xdpi = 300, ydpi = 300;
};

// The box the page fills, in dots from the printable area's top left corner
// (negative for a page lined up with the sheet's edge), and the page's turn.
struct TPdfPageLayout {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    std::int32_t rotation = 0;
    bool operator==(const TPdfPageLayout&) const = default;
};

// The layout of a page of `widthPt` x `heightPt` points as a viewer shows it.
// Throws EJobFile (kScaleOutOfRange) for a box beyond what dots can count.
TPdfPageLayout LayOutPdfPage(double widthPt, double heightPt, const TPrintableArea& area,
                             const TPdfLayoutOptions& options);

// A page within 3 mm of the sheet, either way round: printed from the sheet's
// edge rather than from the printable area's corner.
bool FillsSheet(double widthPt, double heightPt, const TPrintableArea& area);

}  // namespace kalv
