// Colours of print files: the colour texts pages write ("#ff8000", "#f80"), and
// the flattening of semi-transparent colours on PDF pages, which this system
// has no step for: PDF pages are composed as they are, never re-drawn.
#pragma once

#include <cstdint>
#include <string_view>

namespace kalv {

class TPdfSourceDocument;

// A colour as red + green x 256 + blue x 65536.
using TColorValue = std::uint32_t;

// The answer of FlattenPageObjectColors where the colours cannot be reached.
inline constexpr std::int32_t kColorFlatteningMissing = -1;

// Reads "#" (optional) and 3 or 6 hexadecimal digits; the text is cut at the
// first character that is not a letter, digit or underscore. `length` receives
// the length of the kept run. Anything else gives `fallback`.
TColorValue ParseColorText(std::string_view text, std::int32_t& length, TColorValue fallback);

// The same colour as 0xRRGGBB, the order the canvas takes.
std::uint32_t ColorValueToRgb(TColorValue color);

// How many semi-transparent colours of the page were made opaque; always
// kColorFlatteningMissing here, since page objects are never rewritten.
std::int32_t FlattenPageObjectColors(const TPdfSourceDocument& document, int pageIndex);

}  // namespace kalv
