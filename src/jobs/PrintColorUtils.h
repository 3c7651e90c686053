// Colour texts of the print-file options: "#RRGGBB" or "#RGB".
#pragma once

#include <cstdint>
#include <string_view>

namespace kalv {

// A colour as red + green * 256 + blue * 65536, the order pages and stored
// options have always used.
using TWindowsColor = std::uint32_t;

// Reads "#" (optional) + 3 or 6 hex digits. The text is cut at the first
// character that is not a letter, digit or underscore; digitCount receives the
// length of what was kept. Anything else gives `fallback`.
TWindowsColor ParseColorText(std::string_view text, int& digitCount, TWindowsColor fallback);

// The same colour as 0xRRGGBB, the order the canvas takes.
std::uint32_t WindowsColorToRgb(TWindowsColor color);

}  // namespace kalv
