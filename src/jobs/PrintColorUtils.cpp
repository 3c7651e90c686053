#include "jobs/PrintColorUtils.h"

#include <cctype>

namespace kalv {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsWordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

}  // namespace

TWindowsColor ParseColorText(std::string_view text, int& digitCount, TWindowsColor fallback) {
    digitCount = 0;
    if (!text.empty() && text.front() == '#') text.remove_prefix(1);
    std::size_t length = 0;
    while (length < text.size() && IsWordCharacter(text[length])) ++length;
    text = text.substr(0, length);
    digitCount = static_cast<int>(length);
    if (length != 3 && length != 6) return fallback;
    int digits[6];
    for (std::size_t i = 0; i < 6; ++i) {
        // Three digits stand for six: "abc" reads as "aabbcc".
        digits[i] = HexValue(length == 3 ? text[i / 2] : text[i]);
        if (digits[i] < 0) return fallback;
    }
    const TWindowsColor red = static_cast<TWindowsColor>(digits[0] * 16 + digits[1]);
    const TWindowsColor green = static_cast<TWindowsColor>(digits[2] * 16 + digits[3]);
    const TWindowsColor blue = static_cast<TWindowsColor>(digits[4] * 16 + digits[5]);
    return red + green * 256 + blue * 65536;
}

std::uint32_t WindowsColorToRgb(TWindowsColor color) {
    return ((color & 0xFF) << 16) | (color & 0xFF00) | ((color >> 16) & 0xFF);
}

}  // namespace kalv
