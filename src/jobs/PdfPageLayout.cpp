#include "jobs/PdfPageLayout.h"

#include "jobs/JobFileInfoFactory.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kalv {

namespace {

// A crafted page size, a printer without a resolution or an extreme scale
// gives a box no sheet holds, and no whole number of dots either.
std::int32_t Nearest(double value) {
    const double rounded = std::nearbyint(value);
    if (!(rounded >= std::numeric_limits<std::int32_t>::min() && rounded <= std::numeric_limits<std::int32_t>::max()))
        throw EJobFile(std::string(kScaleOutOfRange));
    return static_cast<std::int32_t>(rounded);
}

bool IsQuarterTurn(std::int32_t rotation) { return rotation == 1 || rotation == 3; }

struct TPageInDots {
    double width = 0, height = 0;
};

TPdfPageLayout Fit(const TPageInDots& page, const TPrintableArea& area, std::int32_t rotation, bool byShape) {
    bool across = IsQuarterTurn(rotation);
    if (byShape) {
        // A landscape page is turned a quarter counter-clockwise, whatever the paper.
        across = page.width > page.height;
        rotation = across ? 3 : 0;
    }
    const double turnedWidth = across ? page.height : page.width;
    const double turnedHeight = across ? page.width : page.height;
    const double scale = std::min(area.width / turnedWidth, area.height / turnedHeight);
    TPdfPageLayout layout{0, 0, Nearest(turnedWidth * scale), Nearest(turnedHeight * scale), rotation};
    layout.x = Nearest((area.width - layout.width) * 0.5);
    layout.y = Nearest((area.height - layout.height) * 0.5);
    return layout;
}

TPdfPageLayout RealSize(const TPageInDots& page, const TPrintableArea& area, std::int32_t rotation, bool byShape) {
    bool across = IsQuarterTurn(rotation);
    if (byShape) {
        // The page is turned when its shape and the printable area's differ; a
        // square area counts as landscape for a portrait page and as portrait
        // for a landscape one.
        const bool landscapePage = page.width > page.height;
        across = landscapePage ? area.width <= area.height : area.width >= area.height;
        rotation = across ? 3 : 0;
    }
    return {0, 0, Nearest(across ? page.height : page.width), Nearest(across ? page.width : page.height), rotation};
}

void Centre(TPdfPageLayout& layout, const TPrintableArea& area, const TPdfLayoutOptions& options) {
    if (options.autoCenter && options.autoCenterHorizontally) layout.x += Nearest((area.width - layout.width) * 0.5);
    if (options.autoCenter && options.autoCenterVertically) layout.y += Nearest((area.height - layout.height) * 0.5);
}

// Keeps the centre of the unscaled box.
void Scale(TPdfPageLayout& layout, std::int32_t percent) {
    const double factor = percent / 100.0;
    const double width = factor * layout.width, height = factor * layout.height;
    layout.x += Nearest((layout.width - width) * 0.5);
    layout.y += Nearest((layout.height - height) * 0.5);
    layout.width = Nearest(width);
    layout.height = Nearest(height);
}

}  // namespace

bool FillsSheet(double widthPt, double heightPt, const TPrintableArea& area) {
    const std::int32_t tolerance = Nearest(area.xdpi * 3.0 / 25.4);
    const std::int32_t width = Nearest(widthPt * area.xdpi / 72.0);
    const std::int32_t height = Nearest(heightPt * area.ydpi / 72.0);
    const std::int32_t sheetWidth = area.physicalRect.right - area.physicalRect.left;
    const std::int32_t sheetHeight = area.physicalRect.bottom - area.physicalRect.top;
    const auto near = [tolerance](std::int32_t a, std::int32_t b) { return std::abs(a - b) <= tolerance; };
    return (near(width, sheetWidth) && near(height, sheetHeight)) ||
           (near(width, sheetHeight) && near(height, sheetWidth));
}

TPdfPageLayout LayOutPdfPage(double widthPt, double heightPt, const TPrintableArea& area,
                             const TPdfLayoutOptions& options) {
    const TPageInDots page{area.xdpi * widthPt / 72.0, area.ydpi * heightPt / 72.0};
    // The page's shape chooses the turn only when no turn was asked for.
    const bool byShape = options.autoRotate && options.rotation == 0;
    if (options.sizing == kSizingFit) return Fit(page, area, options.rotation, byShape);

    TPdfPageLayout layout = RealSize(page, area, options.rotation, byShape);
    if (FillsSheet(widthPt, heightPt, area)) {
        layout.x = -area.workRect.left;
        layout.y = -area.workRect.top;
    } else {
        Centre(layout, area, options);
    }
    if (options.scale != 100) Scale(layout, options.scale);
    return layout;
}

}  // namespace kalv
