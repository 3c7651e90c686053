// Where the image and TIFF print files put a bitmap on the page, as plain
// arithmetic in printer dots: the placement marks of an image file's name, the
// fit into the printable area, and the quarter turns and centring of TIFF
// pages. Canvas (0, 0) is the printable area's top-left corner.
#pragma once

#include "printer/PageGeometry.h"

#include <optional>
#include <string_view>

namespace kalv {

// The nearest integer, halves to the even neighbour.
double RoundHalfEven(double value);

// A rectangle in dots: top-left corner and size.
struct TDrawRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const TDrawRect&) const = default;
};

// The printable area in dots.
struct TAreaSize {
    double width = 0, height = 0;
};

// A bitmap as its file states it: pixels and resolution in dots per inch.
struct TBitmapSize {
    int width = 0, height = 0;
    double xdpi = 72, ydpi = 72;
};

// The resolutions an image file may state; one outside them is crafted or
// broken, and would size the image to nothing or to miles.
inline constexpr double kLowestImageDpi = 1;
inline constexpr double kHighestImageDpi = 100000;

// Resolution in dots per inch from dots per metre; a file that states none
// (0), or one outside the range above, is taken as 72 DPI, so it is neither
// refused nor drawn a hundred times over (or to nothing).
double DotsPerInch(unsigned dotsPerMetre);

// The bitmap's size in printer dots at its own resolution.
TAreaSize BitmapSizeInDots(const TBitmapSize& bitmap, int xdpi, int ydpi);

// --- Image files ---

// Marks in an image file's name that place it, in inches: "PW=", "PH=" (read
// only after a "PW=" number), "PX=", "PY=", and "PO=L" for a quarter turn
// counter-clockwise. A number is digits with at most one ".", read whatever
// the locale; an empty one counts as absent.
struct TImageMarks {
    std::optional<double> width, height, left, top;
    bool turnLeft = false;
    bool operator==(const TImageMarks&) const = default;
};

TImageMarks ReadPlacementMarks(std::string_view fileName);

// Where an image goes: the marks' rectangle when width and height make at
// least one dot each, else the bitmap (turned as the marks say) fitted into
// the area at the top-left corner, keeping its proportions.
TDrawRect ImageRect(const TImageMarks& marks, const TBitmapSize& bitmap, int xdpi, int ydpi, const TAreaSize& area);

// --- TIFF pages ---

struct TTiffOptions {
    bool autoRotate = false;
    bool autoCenter = false;
    int rotation = 0;  // 0 none, 1 quarter turn clockwise, 2 half turn, 3 quarter turn counter-clockwise
    int sizing = 0;    // 0 real size, 1 fit
};

struct TTiffPageLayout {
    int angle = 0;  // degrees counter-clockwise: 0, 90, 180 or 270
    TDrawRect rect;
    bool operator==(const TTiffPageLayout&) const = default;
};

// A page of `pageWidth` x `pageHeight` dots laid out on the area.
TTiffPageLayout TiffPageLayout(const TTiffOptions& options, double pageWidth, double pageHeight, const TAreaSize& area);

// --- Drawing ---

// Maps a bitmap's pixels (top row first) turned `angle` degrees
// counter-clockwise (a multiple of 90) onto `rect`, stretching to fill it.
TAffine BitmapToRect(int angle, double width, double height, const TDrawRect& rect);

}  // namespace kalv
