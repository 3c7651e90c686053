// Where a PDF page lands on the printable area, as numbers: at 72 dots per inch
// a point is a dot, so every expected box can be worked out by hand.
#include "jobs/JobFileInfoFactory.h"
#include "jobs/PdfPageLayout.h"
#include "printer/PdfComposer.h"

#include <gtest/gtest.h>

#include <string>

namespace kalv {
namespace {

// A 600 x 800 sheet whose printable area starts 10 dots in and 20 down: 580 x 760.
TPrintableArea SheetArea() {
    TPrintableArea area;
    area.xdpi = area.ydpi = 72;
    area.physicalRect = {0, 0, 600, 800};
    area.workRect = {10, 20, 590, 780};
    area.width = 580;
    area.height = 760;
    return area;
}

TPdfLayoutOptions Fit() { return {.sizing = kSizingFit}; }
TPdfLayoutOptions Real() { return {.sizing = kSizingRealSize}; }
TPdfLayoutOptions With(TPdfLayoutOptions options, auto change) {
    change(options);
    return options;
}

struct TLayoutCase {
    std::string name;
    double widthPt, heightPt;
    TPdfLayoutOptions options;
    TPdfPageLayout expected;
};

TEST(PdfPageLayoutTest, BoxesOfTheSizingRotationCentringAndScaleOptions) {
    const TLayoutCase cases[] = {
        {"fit: the printable area's shape fills it exactly", 290, 380, Fit(), {0, 0, 580, 760, 0}},
        {"fit: centred across the spare height, half to even (162.5 -> 162)", 400, 300, Fit(), {0, 162, 580, 435, 0}},
        {"fit + auto rotate: a landscape page turns counter-clockwise and fits swapped", 400, 300,
         With(Fit(), [](auto& o) { o.autoRotate = true; }), {5, 0, 570, 760, 3}},
        {"fit + auto rotate: a portrait page stays", 290, 380, With(Fit(), [](auto& o) { o.autoRotate = true; }),
         {0, 0, 580, 760, 0}},
        {"fit: a fixed quarter turn swaps the sides", 300, 400, With(Fit(), [](auto& o) { o.rotation = 1; }),
         {0, 162, 580, 435, 1}},
        {"fit: auto rotate gives way to a fixed turn", 400, 300,
         With(Fit(), [](auto& o) { o.autoRotate = true; o.rotation = 2; }), {0, 162, 580, 435, 2}},
        {"fit: scale plays no part", 290, 380, With(Fit(), [](auto& o) { o.scale = 50; }), {0, 0, 580, 760, 0}},
        {"real size: at the printable origin", 100, 200, Real(), {0, 0, 100, 200, 0}},
        {"real size: centring needs its master switch", 100, 200,
         With(Real(), [](auto& o) { o.autoCenterHorizontally = o.autoCenterVertically = true; }), {0, 0, 100, 200, 0}},
        {"real size: centred across only, stays at the top", 100, 200,
         With(Real(), [](auto& o) { o.autoCenter = o.autoCenterHorizontally = true; }), {240, 0, 100, 200, 0}},
        {"real size: centred down only, stays at the left", 100, 200,
         With(Real(), [](auto& o) { o.autoCenter = o.autoCenterVertically = true; }), {0, 280, 100, 200, 0}},
        {"real size: scale 50 halves the box around its centre", 100, 200,
         With(Real(), [](auto& o) { o.scale = 50; }), {25, 50, 50, 100, 0}},
        {"real size: scale 50 of a centred page", 100, 200,
         With(Real(), [](auto& o) { o.autoCenter = o.autoCenterHorizontally = o.autoCenterVertically = true; o.scale = 50; }),
         {265, 330, 50, 100, 0}},
        {"real size + auto rotate: a landscape page on a portrait area turns", 400, 300,
         With(Real(), [](auto& o) { o.autoRotate = true; }), {0, 0, 300, 400, 3}},
        {"real size + auto rotate: a portrait page on a portrait area stays", 100, 200,
         With(Real(), [](auto& o) { o.autoRotate = true; }), {0, 0, 100, 200, 0}},
        {"real size: a fixed quarter turn swaps the sides", 100, 200, With(Real(), [](auto& o) { o.rotation = 3; }),
         {0, 0, 200, 100, 3}},
        {"real size: a page the size of the sheet lines up with its edges, not the printable area", 600, 800,
         With(Real(), [](auto& o) { o.autoCenter = o.autoCenterHorizontally = o.autoCenterVertically = true; }),
         {-10, -20, 600, 800, 0}},
        {"real size: the sheet's size crosswise lines up too", 800, 600, Real(), {-10, -20, 800, 600, 0}},
        {"real size: within 3 mm (9 dots) of the sheet counts as the sheet", 595, 795, Real(), {-10, -20, 595, 795, 0}},
        {"real size: 10 dots short of the sheet does not", 590, 790, Real(), {0, 0, 590, 790, 0}},
    };
    for (const TLayoutCase& c : cases) {
        const TPdfPageLayout got = LayOutPdfPage(c.widthPt, c.heightPt, SheetArea(), c.options);
        EXPECT_EQ(got, c.expected) << c.name << ": got {" << got.x << ", " << got.y << ", " << got.width << ", "
                                   << got.height << ", " << got.rotation << "}";
    }
}

// A crafted page size or a printer without a resolution gives a box no whole
// number of dots holds: refused, never turned into a wild placing matrix.
TEST(PdfPageLayoutTest, BoxesBeyondWhatDotsCanCountAreRefused) {
    TPrintableArea noResolution = SheetArea();
    noResolution.xdpi = noResolution.ydpi = 0;
    struct TCase {
        std::string name;
        double widthPt, heightPt;
        TPdfLayoutOptions options;
        TPrintableArea area;
    };
    const TCase cases[] = {
        {"a page of 1e30 points", 1e30, 1e30, Real(), SheetArea()},
        {"fitting on a printer without a resolution", 290, 380, Fit(), noResolution},
        {"a scale no sheet holds", 290, 380, With(Real(), [](auto& o) { o.scale = 2147483647; }), SheetArea()},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            LayOutPdfPage(c.widthPt, c.heightPt, c.area, c.options);
            ADD_FAILURE() << "laid out";
        } catch (const EJobFile& error) {
            EXPECT_EQ(error.what(), std::string(kScaleOutOfRange));
        }
    }
    // The largest scale a page may ask for still lays out.
    const TPdfPageLayout large = LayOutPdfPage(290, 380, SheetArea(), With(Real(), [](auto& o) { o.scale = 10000; }));
    EXPECT_EQ(large.width, 29000);
}

TEST(PdfPageLayoutTest, DotsFollowThePrintersResolution) {
    // An A4 page fitted on A4 at 300 dpi with 50-dot margins: s = min(2380/2480.3, 3408/3507.9).
    TPrintableArea area;
    area.xdpi = area.ydpi = 300;
    area.physicalRect = {0, 0, 2480, 3508};
    area.workRect = {50, 50, 2430, 3458};
    area.width = 2380;
    area.height = 3408;
    EXPECT_EQ(LayOutPdfPage(595.276, 841.89, area, Fit()), (TPdfPageLayout{0, 21, 2380, 3366, 0}));
    EXPECT_EQ(LayOutPdfPage(595.276, 841.89, area, Real()), (TPdfPageLayout{-50, -50, 2480, 3508, 0}));
}

struct TCornerCase {
    std::string name;
    TPdfPageBox page;
    int turns;
    // Where the page's top left corner (as a viewer shows the page) lands.
    TPagePoint topLeft;
};

TEST(PdfPageLayoutTest, ThePlacingMatrixTurnsThePageClockwiseIntoItsBox) {
    // The box is 40 x 20 dots at (100, 50); the page is 200 x 100 points.
    const TCornerCase cases[] = {
        {"no turn: top left to top left", {0, 0, 200, 100, 0}, 0, {100, 50}},
        {"a quarter clockwise: top left to top right", {0, 0, 200, 100, 0}, 1, {140, 50}},
        {"half a turn: top left to bottom right", {0, 0, 200, 100, 0}, 2, {140, 70}},
        {"a quarter counter-clockwise: top left to bottom left", {0, 0, 200, 100, 0}, 3, {100, 70}},
        {"a crop box away from the origin", {50, 30, 250, 130, 0}, 0, {100, 50}},
    };
    for (const TCornerCase& c : cases) {
        const TAffine m = PdfPageToBox(c.page, c.turns, 100, 50, 40, 20);
        const TPagePoint got = Apply(m, c.page.left, c.page.top);
        EXPECT_NEAR(got.x, c.topLeft.x, 1e-9) << c.name;
        EXPECT_NEAR(got.y, c.topLeft.y, 1e-9) << c.name;
        // The opposite corner lands on the opposite corner of the box.
        const TPagePoint far = Apply(m, c.page.right, c.page.bottom);
        EXPECT_NEAR(far.x, 240 - c.topLeft.x, 1e-9) << c.name;
        EXPECT_NEAR(far.y, 120 - c.topLeft.y, 1e-9) << c.name;
    }
    // A page stored with /Rotate 90 and turned back a quarter counter-clockwise
    // prints as it is stored: its stored top left at the box's top left.
    const TPdfPageBox stored{0, 0, 100, 200, 1};
    const TAffine back = PdfPageToBox(stored, 3, 0, 0, 100, 200);
    const TPagePoint storedTopLeft = Apply(back, 0, 200);
    EXPECT_NEAR(storedTopLeft.x, 0, 1e-9);
    EXPECT_NEAR(storedTopLeft.y, 0, 1e-9);
}

}  // namespace
}  // namespace kalv
