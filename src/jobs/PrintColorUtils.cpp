/*
 * Reads hex colour text into a value with red in the lowest byte, and reorders such a value so
 * that blue is lowest.
 */
#include "jobs/PrintColorUtils.h"

namespace kalv {

namespace {

bool IsWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

TColorValue ParseColorText(std::string_view text, std::int32_t& length, TColorValue fallback) {
    length = 0;
    if (!text.empty() && text.front() == '#') text.remove_prefix(1);
    std::size_t run = 0;
    while (run < text.size() && IsWordCharacter(text[run])) ++run;
    text = text.substr(0, run);
    // Set before the checks below, so the caller gets the run's length even with the fallback; a
    // leading # is not counted, so "#12345;" gives 5.
    length = static_cast<std::int32_t>(run);
    if (run != 3 && run != 6) return fallback;
    int digits[6] = {};
    for (std::size_t i = 0; i < run; ++i) {
        digits[i] = HexDigit(text[i]);
        if (digits[i] < 0) return fallback;
    }
    // Three digits stand for six: "f80" is "ff8800".
    const auto component = [&](int index) {
        return run == 6 ? digits[2 * index] * 16 + digits[2 * index + 1] : digits[index] * 17;
    };
    // Red goes lowest: "f80" gives 255 + 136 * 256 + 0, which is 0x0088FF.
    return static_cast<TColorValue>(component(0)) + static_cast<TColorValue>(component(1)) * 256 +
           static_cast<TColorValue>(component(2)) * 65536;
}

std::uint32_t ColorValueToRgb(TColorValue color) {
    // Swaps the outer bytes around green, so 0x0088FF becomes 0xFF8800; bits above the low 24 are
    // dropped.
    return ((color & 0xFF) << 16) | (color & 0xFF00) | ((color >> 16) & 0xFF);
}

std::int32_t FlattenPageObjectColors(const TPdfSourceDocument& /*document*/, int /*pageIndex*/) {
    return kColorFlatteningMissing;
}

}  // namespace kalv
