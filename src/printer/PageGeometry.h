// Page geometry as plain arithmetic: which size a drawn page is emitted at,
// where the printable area lies on it, and how canvas dots map onto the page.
// Nothing here asks the print system or draws, so every case is testable with
// numbers alone.
#pragma once

#include <cstdint>

namespace kalv {

// Orientation numbers: 0 portrait, 1 landscape, 2 reverse landscape, 3 reverse portrait.
inline constexpr int kPortrait = 0;
inline constexpr int kLandscape = 1;
inline constexpr int kReverseLandscape = 2;
inline constexpr int kReversePortrait = 3;

// The long side runs across the page.
bool IsLandscape(int orientation);
// The page is drawn turned half a turn on its sheet.
bool IsUpsideDown(int orientation);

struct TRect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const TRect&) const = default;
};

// The two rectangles of a paper in printer dots: the whole sheet (left and top
// 0) and the printable area inside it.
struct TPaperRect {
    TRect physicalRect;
    TRect workRect;
    bool operator==(const TPaperRect&) const = default;
};

// The unprintable edges of a paper in hundredths of a millimetre, as IPP gives them.
struct TMargins {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const TMargins&) const = default;
};

// A length in hundredths of a millimetre as whole dots, halves to even.
std::int32_t HundredthsMmToDots(std::int32_t value, int dpi);

// The margins as seen on a page of `orientation`: a landscape page has the
// sheet turned a quarter, so the sheet's bottom edge becomes the page's left.
TMargins MarginsOnPage(const TMargins& sheetMargins, int orientation);

// The physical and work rectangles in dots of a sheet of `width` x `length`
// (hundredths of a millimetre, portrait) printed in `orientation`.
TPaperRect PaperRectInDots(std::int32_t width, std::int32_t length, const TMargins& sheetMargins, int orientation,
                           int xdpi, int ydpi);

// An affine map in cairo's matrix order: x' = xx*x + xy*y + x0, y' = yx*x + yy*y + y0.
struct TAffine {
    double xx = 1, yx = 0, xy = 0, yy = 1, x0 = 0, y0 = 0;
};

struct TPagePoint {
    double x = 0, y = 0;
};

TPagePoint Apply(const TAffine& map, double x, double y);

// A sheet as the queue states it, portrait.
struct TSheet {
    double widthPt = 0, lengthPt = 0;  // 0 when the queue names no size
    TMargins margins;
};

// The sheet used when the queue names no size: A4.
inline constexpr double kFallbackWidthPt = 595;
inline constexpr double kFallbackLengthPt = 842;

struct TPageGeometry {
    // The page as emitted, in points: turned for landscape.
    double widthPt = 0, heightPt = 0;
    // Canvas dots to page points. Canvas (0, 0) is the printable area's top
    // left corner, as on a printer device whose origin is its first printable
    // dot, so a page that draws at (0, 0) is never cut by the margins.
    TAffine canvasToPage;
};

TPageGeometry PageGeometry(const TSheet& sheet, int orientation, int xdpi, int ydpi);

}  // namespace kalv
