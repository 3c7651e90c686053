/*
 * Runs ParseColorText over a table of texts and checks both results, the colour and the length it
 * reports; a text that is no colour must give back the caller's fallback.
 */
#include "jobs/PrintColorUtils.h"

#include <gtest/gtest.h>

#include <string>

namespace kalv {
namespace {

constexpr TColorValue kFallback = 0x123456;
// Red is the lowest byte: Rgb(255, 128, 0) is 255 + 128 * 256 = 33023.
constexpr TColorValue Rgb(TColorValue r, TColorValue g, TColorValue b) { return r + g * 256 + b * 65536; }

TEST(PrintColorUtilsTest, ColourTexts) {
    struct TCase {
        std::string text;
        TColorValue expected;
        std::int32_t length;
    };
    const TCase cases[] = {
        {"#ff8000", Rgb(255, 128, 0), 6},
        {"ff8000", Rgb(255, 128, 0), 6},
        {"#F80", Rgb(255, 136, 0), 3},
        {"#FF8800", Rgb(255, 136, 0), 6},
        {"#ff8000;", Rgb(255, 128, 0), 6},
        {"#ff8000 and more words", Rgb(255, 128, 0), 6},
        {"#ff80", kFallback, 4},
        {"#gg0000", kFallback, 6},
        {"", kFallback, 0},
        {"#ff8000zz", kFallback, 8},
    };
    for (const TCase& c : cases) {
        // No row expects -1, so a length left unset fails.
        std::int32_t length = -1;
        EXPECT_EQ(ParseColorText(c.text, length, kFallback), c.expected) << c.text;
        EXPECT_EQ(length, c.length) << c.text;
    }
}

}  // namespace
}  // namespace kalv
