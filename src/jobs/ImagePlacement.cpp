/*
 * Turns placement marks, page options and bitmap sizes into rectangles and matrices in printer
 * dots, with no state kept between calls. For image files the marks read from the name go into
 * ImageRect, which uses them or falls back to fitting. For TIFF pages TiffPageLayout picks an
 * angle and a rectangle. BitmapToRect then turns such an angle and rectangle into the matrix that
 * places the pixels.
 */
#include "jobs/ImagePlacement.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace kalv {

namespace {

// The run of digits with at most one "." right after the first `mark`.
std::optional<double> ReadMarkNumber(std::string_view name, std::string_view mark) {
    const std::size_t at = name.find(mark);
    if (at == std::string_view::npos) return std::nullopt;
    std::string digits;
    bool seenDot = false;
    for (std::size_t i = at + mark.size(); i < name.size(); ++i) {
        const char c = name[i];
        // A second dot ends the number, so "PW=4.25.png" reads 4.25 and "PW=4.png" reads "4.",
        // which is 4.
        if (c == '.' && !seenDot) {
            seenDot = true;
        } else if (c < '0' || c > '9') {
            break;
        }
        digits += c;
    }
    if (digits.empty() || digits == ".") return std::nullopt;
    // Digits and one "." read the same in every locale once "." is replaced by
    // nothing and the scale applied by hand.
    const std::size_t dot = digits.find('.');
    // "4.25" gathers value 425 and scale 100, hence 4.25.
    double value = 0;
    double scale = 1;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i == dot) continue;
        value = value * 10 + (digits[i] - '0');
        if (dot != std::string::npos && i > dot) scale *= 10;
    }
    return value / scale;
}

// Keeps marks in a folder's name from placing the image.
std::string_view LastPathComponent(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// nearbyint follows the current rounding mode; under the default one 2.5 gives 2 and 3.5 gives 4.
double RoundHalfEven(double value) { return std::nearbyint(value); }

double DotsPerInch(unsigned dotsPerMetre) {
    const double dpi = dotsPerMetre / 100.0 * 2.54;
    return dpi < kLowestImageDpi || dpi > kHighestImageDpi ? 72.0 : dpi;
}

// 600 pixels at 300 DPI on a 600 DPI printer make 1200 dots. The bitmap's own resolution is the
// divisor, so it must not be zero.
TAreaSize BitmapSizeInDots(const TBitmapSize& bitmap, int xdpi, int ydpi) {
    return {RoundHalfEven(bitmap.width * xdpi / bitmap.xdpi), RoundHalfEven(bitmap.height * ydpi / bitmap.ydpi)};
}

TImageMarks ReadPlacementMarks(std::string_view fileName) {
    const std::string_view name = LastPathComponent(fileName);
    TImageMarks marks;
    marks.width = ReadMarkNumber(name, "PW=");
    if (marks.width) marks.height = ReadMarkNumber(name, "PH=");
    marks.left = ReadMarkNumber(name, "PX=");
    marks.top = ReadMarkNumber(name, "PY=");
    const std::size_t turn = name.find("PO=");
    marks.turnLeft = turn != std::string_view::npos && turn + 3 < name.size() && name[turn + 3] == 'L';
    return marks;
}

TDrawRect ImageRect(const TImageMarks& marks, const TBitmapSize& bitmap, int xdpi, int ydpi, const TAreaSize& area) {
    const double width = RoundHalfEven(xdpi * marks.width.value_or(0));
    const double height = RoundHalfEven(ydpi * marks.height.value_or(0));
    // An absent mark counts as 0, so a width without a height ends up in the fitting below, where
    // PX and PY are not used.
    if (width >= 1 && height >= 1) {
        return {RoundHalfEven(xdpi * marks.left.value_or(0)), RoundHalfEven(ydpi * marks.top.value_or(0)), width,
                height};
    }
    // The turned bitmap is what is fitted: its pixels run the other way.
    TBitmapSize drawn = bitmap;
    if (marks.turnLeft) std::swap(drawn.width, drawn.height);
    const TAreaSize size = BitmapSizeInDots(drawn, xdpi, ydpi);
    if (size.width <= 0 || size.height <= 0) return {};
    // The tighter side decides: 1200 x 1800 dots in an area of 4800 x 6600 allow 4 and 3.667,
    // giving 4400 x 6600. Small images are enlarged too.
    const double scale = std::min(area.width / size.width, area.height / size.height);
    return {0, 0, RoundHalfEven(size.width * scale), RoundHalfEven(size.height * scale)};
}

TTiffPageLayout TiffPageLayout(const TTiffOptions& options, double pageWidth, double pageHeight,
                               const TAreaSize& area) {
    // Options count quarter turns clockwise while angles run counter-clockwise, so 1 becomes 270
    // and 3 becomes 90.
    static constexpr int kAngles[] = {0, 270, 180, 90};
    TTiffPageLayout layout;
    bool swapped = false;
    // A rotation asked for outright wins over automatic turning.
    if (options.autoRotate && options.rotation == 0) {
        swapped = pageWidth > pageHeight;
        layout.angle = swapped ? 90 : 0;
    } else {
        const int rotation = std::clamp(options.rotation, 0, 3);
        layout.angle = kAngles[rotation];
        swapped = rotation == 1 || rotation == 3;
    }
    const double width = swapped ? pageHeight : pageWidth;
    const double height = swapped ? pageWidth : pageHeight;
    TDrawRect& rect = layout.rect;
    if (options.sizing == 1) {
        const double scale = width > 0 && height > 0 ? std::min(area.width / width, area.height / height) : 0;
        rect.width = RoundHalfEven(width * scale);
        rect.height = RoundHalfEven(height * scale);
    } else {
        rect.width = width;
        rect.height = height;
    }
    // Fitted pages are centred even without autoCenter. A real-size page wider than the area gets
    // a negative x: 5000 dots on 4800 start at -100.
    if (options.sizing == 1 || options.autoCenter) {
        rect.x = RoundHalfEven((area.width - rect.width) * 0.5);
        rect.y = RoundHalfEven((area.height - rect.height) * 0.5);
    }
    return layout;
}

TAffine BitmapToRect(int angle, double width, double height, const TDrawRect& rect) {
    // The % operator keeps the sign, so -90 needs the added 360 to become 270.
    angle = ((angle % 360) + 360) % 360;
    const bool quarter = angle == 90 || angle == 270;
    // After a quarter turn the bitmap's height runs along the rectangle's width. With 200 x 100
    // pixels at 90 degrees in a 50 x 100 rectangle both scales are 0.5, and pixel (0, 0) lands at
    // the bottom left. Neither bitmap side may be zero.
    const double sx = rect.width / (quarter ? height : width);
    const double sy = rect.height / (quarter ? width : height);
    // Pixel (u, v), v growing downwards, lands at rect + scale * turned (u, v).
    switch (angle) {
        case 90:  // the top edge becomes the left edge: (u, v) -> (v, width - u)
            return {0, -sy, sx, 0, rect.x, rect.y + width * sy};
        case 180:  // (u, v) -> (width - u, height - v)
            return {-sx, 0, 0, -sy, rect.x + width * sx, rect.y + height * sy};
        case 270:  // the top edge becomes the right edge: (u, v) -> (height - v, u)
            return {0, sy, -sx, 0, rect.x + height * sx, rect.y};
        default: return {sx, 0, 0, sy, rect.x, rect.y};
    }
}

}  // namespace kalv
