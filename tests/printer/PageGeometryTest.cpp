// Page geometry with numbers alone: the emitted page size, the printable area
// in dots, and where canvas dots land on the page, for each orientation.
#include "printer/PageGeometry.h"

#include <gtest/gtest.h>

using namespace kalv;

namespace {

// A4 in points, with IPP's usual 1/4-inch sides and a wider bottom (hundredths of a millimetre).
constexpr double kA4W = 595, kA4H = 842;
constexpr TMargins kUneven{.left = 635, .top = 423, .right = 635, .bottom = 1270};
constexpr double kQuarterInchPt = 18, kSixthInchPt = 12, kHalfInchPt = 36;

TEST(PageGeometryTest, CanvasOriginIsThePrintableCornerOfThePage) {
    struct TCase {
        const char* what;
        TSheet sheet;
        int orientation, xdpi, ydpi;
        double widthPt, heightPt;
        TPagePoint origin;     // where canvas (0, 0) lands
        TPagePoint inchAway;   // where canvas (xdpi, ydpi), one inch each way, lands
    };
    const TCase cases[] = {
        {"borderless portrait", {kA4W, kA4H, {}}, kPortrait, 300, 300, kA4W, kA4H, {0, 0}, {72, 72}},
        {"margins portrait", {kA4W, kA4H, kUneven}, kPortrait, 300, 300, kA4W, kA4H,
         {kQuarterInchPt, kSixthInchPt}, {kQuarterInchPt + 72, kSixthInchPt + 72}},
        // Turned a quarter: the sheet's bottom edge is the page's left.
        {"margins landscape", {kA4W, kA4H, kUneven}, kLandscape, 300, 300, kA4H, kA4W,
         {kHalfInchPt, kQuarterInchPt}, {kHalfInchPt + 72, kQuarterInchPt + 72}},
        // Half a turn: canvas (0, 0) is the far corner, and the canvas runs back.
        {"margins reverse portrait", {kA4W, kA4H, kUneven}, kReversePortrait, 300, 300, kA4W, kA4H,
         {kA4W - kQuarterInchPt, kA4H - kSixthInchPt}, {kA4W - kQuarterInchPt - 72, kA4H - kSixthInchPt - 72}},
        {"margins reverse landscape", {kA4W, kA4H, kUneven}, kReverseLandscape, 300, 300, kA4H, kA4W,
         {kA4H - kHalfInchPt, kA4W - kQuarterInchPt}, {kA4H - kHalfInchPt - 72, kA4W - kQuarterInchPt - 72}},
        {"unequal resolutions", {kA4W, kA4H, {}}, kPortrait, 600, 300, kA4W, kA4H, {0, 0}, {72, 72}},
        // A queue that names no size prints on A4 without margins.
        {"no size", {0, 0, kUneven}, kLandscape, 300, 300, kA4W, kA4H, {0, 0}, {72, 72}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TPageGeometry page = PageGeometry(c.sheet, c.orientation, c.xdpi, c.ydpi);
        EXPECT_DOUBLE_EQ(page.widthPt, c.widthPt);
        EXPECT_DOUBLE_EQ(page.heightPt, c.heightPt);
        const TPagePoint origin = Apply(page.canvasToPage, 0, 0);
        EXPECT_NEAR(origin.x, c.origin.x, 0.01);
        EXPECT_NEAR(origin.y, c.origin.y, 0.01);
        const TPagePoint inch = Apply(page.canvasToPage, c.xdpi, c.ydpi);
        EXPECT_NEAR(inch.x, c.inchAway.x, 0.01);
        EXPECT_NEAR(inch.y, c.inchAway.y, 0.01);
    }
}

TEST(PageGeometryTest, PrintableAreaInDotsTurnsWithThePage) {
    struct TCase {
        const char* what;
        std::int32_t width, length;  // hundredths of a millimetre
        TMargins margins;
        int orientation, xdpi, ydpi;
        TPaperRect rect;
    };
    const TCase cases[] = {
        {"A4 borderless at 600 dpi", 21000, 29700, {}, kPortrait, 600, 600,
         {{0, 0, 4961, 7016}, {0, 0, 4961, 7016}}},
        {"A4 with margins at 300 dpi", 21000, 29700, kUneven, kPortrait, 300, 300,
         {{0, 0, 2480, 3508}, {75, 50, 2480 - 75, 3508 - 150}}},
        {"A4 with margins, landscape", 21000, 29700, kUneven, kLandscape, 300, 300,
         {{0, 0, 3508, 2480}, {150, 75, 3508 - 50, 2480 - 75}}},
        {"reverse portrait keeps the margins' sides", 21000, 29700, kUneven, kReversePortrait, 300, 300,
         {{0, 0, 2480, 3508}, {75, 50, 2480 - 75, 3508 - 150}}},
        {"unequal resolutions", 2540, 2540, {}, kPortrait, 600, 300, {{0, 0, 600, 300}, {0, 0, 600, 300}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PaperRectInDots(c.width, c.length, c.margins, c.orientation, c.xdpi, c.ydpi), c.rect);
    }
}

TEST(PageGeometryTest, CanvasOriginIsTheReportedWorkRectangleCorner) {
    // Drawing at (0, 0) and at the work rectangle's size must hit the printable
    // area's corners, in the same whole dots the printer reports.
    const TMargins margins{.left = 500, .top = 700, .right = 900, .bottom = 1100};
    for (const int orientation : {kPortrait, kLandscape}) {
        SCOPED_TRACE(orientation);
        const TPaperRect rect = PaperRectInDots(21000, 29700, margins, orientation, 300, 300);
        const TPageGeometry page = PageGeometry({kA4W, kA4H, margins}, orientation, 300, 300);
        const TPagePoint origin = Apply(page.canvasToPage, 0, 0);
        EXPECT_NEAR(origin.x, rect.workRect.left * 72.0 / 300, 1e-9);
        EXPECT_NEAR(origin.y, rect.workRect.top * 72.0 / 300, 1e-9);
    }
}

}  // namespace
