/*
 * Turns a paper size, its margins and an orientation into rectangles in dots and into a map from
 * canvas dots to page points. Both PaperRectInDots and PageGeometry get their margins from
 * MarginsOnPage and round them through HundredthsMmToDots, so the printable area and the drawing
 * origin fall on the same dots. The functions keep no state, and the resolutions must be above
 * zero, since PageGeometry divides by them.
 */
#include "printer/PageGeometry.h"

#include <cmath>
#include <utility>

namespace kalv {

bool IsLandscape(int orientation) { return orientation == kLandscape || orientation == kReverseLandscape; }

bool IsUpsideDown(int orientation) { return orientation == kReverseLandscape || orientation == kReversePortrait; }

std::int32_t HundredthsMmToDots(std::int32_t value, int dpi) {
    return static_cast<std::int32_t>(std::nearbyint(value * static_cast<double>(dpi) / 2540.0));
}

TMargins MarginsOnPage(const TMargins& sheetMargins, int orientation) {
    if (!IsLandscape(orientation)) return sheetMargins;
    const TMargins& m = sheetMargins;
    return {.left = m.bottom, .top = m.left, .right = m.top, .bottom = m.right};
}

TPaperRect PaperRectInDots(std::int32_t width, std::int32_t length, const TMargins& sheetMargins, int orientation,
                           int xdpi, int ydpi) {
    if (IsLandscape(orientation)) std::swap(width, length);
    const TMargins m = MarginsOnPage(sheetMargins, orientation);
    // At 600 dpi an A4 width of 21000 gives 4960.6, so 4961 dots, and a margin of 423 gives 100.
    // Each margin is rounded by itself before it is subtracted from the rounded sheet size.
    const std::int32_t physicalWidth = HundredthsMmToDots(width, xdpi);
    const std::int32_t physicalHeight = HundredthsMmToDots(length, ydpi);
    return {.physicalRect = {0, 0, physicalWidth, physicalHeight},
            .workRect = {HundredthsMmToDots(m.left, xdpi), HundredthsMmToDots(m.top, ydpi),
                         physicalWidth - HundredthsMmToDots(m.right, xdpi),
                         physicalHeight - HundredthsMmToDots(m.bottom, ydpi)}};
}

TPagePoint Apply(const TAffine& map, double x, double y) {
    return {map.xx * x + map.xy * y + map.x0, map.yx * x + map.yy * y + map.y0};
}

TPageGeometry PageGeometry(const TSheet& sheet, int orientation, int xdpi, int ydpi) {
    TPageGeometry page;
    TMargins margins = MarginsOnPage(sheet.margins, orientation);
    page.widthPt = sheet.widthPt;
    page.heightPt = sheet.lengthPt;
    if (IsLandscape(orientation)) std::swap(page.widthPt, page.heightPt);
    if (page.widthPt <= 0 || page.heightPt <= 0) {
        page.widthPt = kFallbackWidthPt;
        page.heightPt = kFallbackLengthPt;
        margins = {};
    }
    // The origin is the work rectangle's corner in whole dots, the same dots
    // the printer reports as the printable area.
    const double dotX = 72.0 / xdpi, dotY = 72.0 / ydpi;
    // A margin of 423 at 600 dpi is 100 dots, and 100 times 0.12 puts the origin at exactly 12
    // points.
    const double originX = HundredthsMmToDots(margins.left, xdpi) * dotX;
    const double originY = HundredthsMmToDots(margins.top, ydpi) * dotY;
    // Both axes run backwards from the opposite corner, so canvas (0, 0) lands at the page size
    // less the origin.
    if (IsUpsideDown(orientation))
        page.canvasToPage = {-dotX, 0, 0, -dotY, page.widthPt - originX, page.heightPt - originY};
    else
        page.canvasToPage = {dotX, 0, 0, dotY, originX, originY};
    return page;
}

}  // namespace kalv
