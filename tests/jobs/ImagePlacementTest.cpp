/*
 * Checks the placement arithmetic with tables of cases and no printer. Marks read from a file name
 * go, together with the bitmap's size, the resolution and the area, into ImageRect, which answers
 * a rectangle in device dots. TIFF pages take their own route: options and page size give an angle
 * and a rectangle, and BitmapToRect turns such a pair into the transform that draws the bitmap.
 * The cases share no state, so a row can be added or moved freely.
 */
#include "jobs/ImagePlacement.h"

#include <gtest/gtest.h>

#include <string>

namespace kalv {
namespace {

// Gives failure messages a readable rectangle, such as "150,300 2400x1500". It is only streamed
// into expectations, so it runs only when one fails.
std::string Describe(const TDrawRect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

TEST(ImagePlacementTest, MarksReadFromTheFileName) {
    struct TCase {
        const char* name;
        // Order of the values: PW, PH, PX, PY, then whether PO=L was read. Empty braces stand for
        // a mark that was not read.
        TImageMarks marks;
    };
    // A number ends at the first character that cannot continue it, so "4.5.1" reads as 4.5, and
    // ".5.png" reads as 0.5 without taking the extension's dot. An empty "PW=" also disables the
    // "PH=2" behind it. Mark names and the L are case-sensitive.
    const TCase cases[] = {
        {"label_PW=4_PH=2.5_PX=0.25_PY=0.5.png", {4.0, 2.5, 0.25, 0.5, false}},
        {"a_PW=4.5.1_PH=.5.png", {4.5, 0.5, {}, {}, false}},
        // "PH=" counts only after a "PW=" number.
        {"a_PH=2_PX=1.png", {{}, {}, 1.0, {}, false}},
        {"a_PW=_PH=2.png", {}},
        {"a_PW=3.png", {3.0, {}, {}, {}, false}},
        {"a_PO=L.png", {{}, {}, {}, {}, true}},
        {"a_PO=l.png", {}},
        {"a_PO=.png", {}},
        // The first occurrence counts, and only the last path component.
        {"/tmp/PW=9/a_PW=1_PH=2_PW=5.png", {1.0, 2.0, {}, {}, false}},
        {"pw=1_ph=2.png", {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadPlacementMarks(c.name), c.marks);
    }
}

TEST(ImagePlacementTest, ImageRectangleFromMarksOrFittedAtTheCorner) {
    struct TCase {
        const char* what;
        const char* name;
        TBitmapSize bitmap;
        int dpi;
        TAreaSize area;
        TDrawRect rect;
    };
    // Marks are inches times DPI: 4 x 600 = 2400 wide, 0.25 x 600 = 150 from the left. A width of
    // 0.0008 gives 0.48 dots, less than one, so the image is fitted instead. Fitting starts from
    // the real size: 1200 pixels at 300 DPI are 2400 dots at 600 DPI, and the smaller of 4800/2400
    // and 6600/1200 scales by 2. It also shrinks: 720 pixels at 72 DPI would be 6000 dots and end
    // as 1200. A fitted image stays at the corner.
    const TCase cases[] = {
        {"marks at 600 DPI", "label_PW=4_PH=2.5_PX=0.25_PY=0.5.png",
         {100, 50, 72, 72}, 600, {4800, 6600}, {150, 300, 2400, 1500}},
        {"marks without a position start at the corner", "a_PW=1_PH=1.png",
         {10, 10, 72, 72}, 300, {2400, 3300}, {0, 0, 300, 300}},
        {"a width without a height fits", "a_PW=4.png",
         {1200, 600, 300, 300}, 600, {4800, 6600}, {0, 0, 4800, 2400}},
        {"a height without a width fits", "a_PH=4_PX=1.png",
         {1200, 600, 300, 300}, 600, {4800, 6600}, {0, 0, 4800, 2400}},
        {"a size under one dot fits", "a_PW=0.0008_PH=2.png",
         {1200, 600, 300, 300}, 600, {4800, 6600}, {0, 0, 4800, 2400}},
        {"fit: 300-DPI image on a 600-DPI area doubles", "photo.png",
         {1200, 600, 300, 300}, 600, {4800, 6600}, {0, 0, 4800, 2400}},
        {"fit: a tall image is bound by the height", "tall.png",
         {100, 400, 72, 72}, 300, {2400, 3300}, {0, 0, 825, 3300}},
        {"fit: a turned image swaps its sides", "wide_PO=L.png",
         {1200, 600, 300, 300}, 600, {4800, 6600}, {0, 0, 3300, 6600}},
        {"no resolution in the file reads as 72 DPI", "noresolution.png",
         {720, 72, DotsPerInch(0), DotsPerInch(0)}, 600, {1200, 1200}, {0, 0, 1200, 120}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        const TDrawRect rect = ImageRect(ReadPlacementMarks(c.name), c.bitmap, c.dpi, c.dpi, c.area);
        EXPECT_EQ(rect, c.rect) << Describe(rect);
    }
}

TEST(ImagePlacementTest, ResolutionFromDotsPerMetre) {
    EXPECT_DOUBLE_EQ(DotsPerInch(0), 72);
    // One inch is 0.0254 m, so 11811 dots per metre come to 299.9994 DPI; whole dots per metre
    // cannot hit 300 exactly, hence the tolerance.
    EXPECT_NEAR(DotsPerInch(11811), 300, 0.01);
    EXPECT_NEAR(DotsPerInch(2835), 72, 0.01);
    // A crafted resolution would size the image to miles or to nothing.
    EXPECT_DOUBLE_EQ(DotsPerInch(1), 72);
    // Converted plainly, this would be 101,600,000 DPI, and the 1 above 0.0254 DPI; both fall back
    // to 72.
    EXPECT_DOUBLE_EQ(DotsPerInch(4000000000u), 72);
}

TEST(ImagePlacementTest, TiffPagesTurnedSizedAndCentred) {
    struct TCase {
        const char* what;
        // Order of the values: auto rotate, auto centre, rotation, sizing, where sizing 1 fits the
        // page to the area.
        TTiffOptions options;
        double width, height;
        TTiffPageLayout layout;
    };
    const TAreaSize area{2400, 3300};  // Letter-like portrait area at 300 DPI
    // Angles count counter-clockwise, so a clockwise quarter turn is 270. Centring halves the
    // space left over: (2400 - 600) / 2 = 900. For the wide page the sides swap first, 3000 x 2000
    // to 2000 x 3000; then the smaller of 2400/2000 and 3300/3000 scales by 1.1 to 2200 x 3300,
    // leaving 100 on each side.
    const TCase cases[] = {
        {"real size at the corner", {false, false, 0, 0}, 600, 900, {0, {0, 0, 600, 900}}},
        {"real size centred", {false, true, 0, 0}, 600, 900, {0, {900, 1200, 600, 900}}},
        {"rotation 1 is a quarter turn clockwise: sides swap", {false, false, 1, 0}, 600, 900, {270, {0, 0, 900, 600}}},
        {"rotation 2 turns upside down at the same size", {false, false, 2, 0}, 600, 900, {180, {0, 0, 600, 900}}},
        {"rotation 3 is a quarter turn counter-clockwise", {false, false, 3, 0}, 600, 900, {90, {0, 0, 900, 600}}},
        {"fit is always centred", {false, false, 0, 1}, 1200, 1200, {0, {0, 450, 2400, 2400}}},
        {"auto rotate turns a wide page counter-clockwise", {true, false, 0, 1}, 3000, 2000, {90, {100, 0, 2200, 3300}}},
        {"auto rotate leaves a tall page upright", {true, false, 0, 1}, 2000, 3000, {0, {100, 0, 2200, 3300}}},
        {"auto rotate gives way to a chosen rotation", {true, false, 2, 1}, 3000, 2000, {180, {0, 850, 2400, 1600}}},
        {"fit with rotation 1 swaps the fit", {false, false, 1, 1}, 3000, 2000, {270, {100, 0, 2200, 3300}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        const TTiffPageLayout layout = TiffPageLayout(c.options, c.width, c.height, area);
        EXPECT_EQ(layout.angle, c.layout.angle);
        EXPECT_EQ(layout.rect, c.layout.rect) << Describe(layout.rect);
    }
}

TEST(ImagePlacementTest, QuarterTurnsMapTheBitmapCornersOntoTheRectangle) {
    // A 40 x 20 bitmap: where its top-left, top-right and bottom-right corners land.
    struct TCase {
        int angle;
        TDrawRect rect;
        TPagePoint topLeft, topRight, bottomRight;
    };
    // Y grows downwards. At 90 degrees the 40-pixel top edge spans the 80-dot height, from
    // (10,100) up to (10,20), so the rectangle must already have its sides swapped.
    const TCase cases[] = {
        {0, {10, 20, 80, 40}, {10, 20}, {90, 20}, {90, 60}},
        // Counter-clockwise: the top edge becomes the left edge, read upwards.
        {90, {10, 20, 40, 80}, {10, 100}, {10, 20}, {50, 20}},
        {180, {10, 20, 80, 40}, {90, 60}, {10, 60}, {10, 20}},
        // Clockwise: the top edge becomes the right edge, read downwards.
        {270, {10, 20, 40, 80}, {50, 20}, {50, 100}, {10, 100}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.angle);
        const TAffine m = BitmapToRect(c.angle, 40, 20, c.rect);
        // Three corners not on one line fix an affine transform completely, so the fourth needs no
        // row.
        for (const auto& [pixel, expected] : {std::pair{TPagePoint{0, 0}, c.topLeft},
                                              {TPagePoint{40, 0}, c.topRight},
                                              {TPagePoint{40, 20}, c.bottomRight}}) {
            const TPagePoint p = Apply(m, pixel.x, pixel.y);
            EXPECT_DOUBLE_EQ(p.x, expected.x) << pixel.x << "," << pixel.y;
            EXPECT_DOUBLE_EQ(p.y, expected.y) << pixel.x << "," << pixel.y;
        }
    }
}

}  // namespace
}  // namespace kalv
