/*
 * Checks the steps from file bytes to placed lines: text becomes UTF-8, source lines and words, is
 * wrapped or justified into printed lines, counted into pages and set between the margins. Where
 * widths matter the tests pass in a measure of ten pixels a byte instead of a font, so the
 * expected breaks follow from counting ASCII letters. The tests share no changing state and can
 * run in any order. Colour texts are checked apart from the layout.
 */
#include "jobs/TextLayout.h"

#include "jobs/PrintColorUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace kalv {
namespace {

using TLines = std::vector<std::string>;

// Every character is 10 pixels wide at 96 DPI: widths are easy to count.
const TTextWidth kTenPerCharacter = [](const std::string& text) { return 10.0 * text.size(); };

// A carriage return with its line feed is one break, not two. A break ends a line without opening
// another, so a lone break gives one empty line, while empty text gives none.
TEST(TextLayoutTest, SourceLinesEndAtAnyLineBreak) {
    struct TCase {
        const char* text;
        TLines lines;
    };
    const TCase cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
        {"a\n", {"a"}},
        {"a\n\nb", {"a", "", "b"}},
        {"\r\n", {""}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SplitSourceLines(c.text), c.lines);
    }
}

TEST(TextLayoutTest, TextIsUtf8WhateverTheFileHeld) {
    EXPECT_EQ(TextAsUtf8("\xEF\xBB\xBFhello"), "hello");
    EXPECT_EQ(TextAsUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
    // Not UTF-8: each byte is its own Latin-1 character.
    EXPECT_EQ(TextAsUtf8("caf\xE9"), "caf\xC3\xA9");
}

TEST(TextLayoutTest, WordsSplitLikeDelimitedText) {
    struct TCase {
        const char* line;
        TLines words;
    };
    // Inside quotes blanks belong to the word and a doubled quote stands for one. The closing
    // quote ends the word even with no blank after it, so "ab"cd is two words.
    const TCase cases[] = {
        {"a   b", {"a", "b"}},
        {"\"x y\"", {"x y"}},
        {"  lead\ttab  trail  ", {"lead", "tab", "trail"}},
        {"say \"he said \"\"hi\"\"\" end", {"say", "he said \"hi\"", "end"}},
        {"\"ab\"cd", {"ab", "cd"}},
        {"", {}},
        {" \t ", {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(SplitTextWords(c.line), c.words);
    }
}

TEST(TextLayoutTest, LinesWrapToTheUsableWidth) {
    struct TCase {
        const char* what;
        const char* line;
        int alignment;
        double usableWidth;  // dots; at 96 DPI one pixel is one dot
        TLines printed;
    };
    // A line exactly as wide as the limit fits: "aa bb" is 5 x 10 = 50. In the first justified row
    // "a b c d" would need 70 of 60, so the break comes after c, and the 10 dots left over become
    // one more space in the first gap.
    const TCase cases[] = {
        {"fits", "aa bb", kAlignLeft, 50, {"aa bb"}},
        {"breaks before the word that does not fit", "aa bb cc", kAlignLeft, 50, {"aa bb", "cc"}},
        {"blanks collapse to one space", "a   b", kAlignLeft, 100, {"a b"}},
        {"quotes go", "\"x y\"", kAlignLeft, 100, {"x y"}},
        {"a long word stays whole on its own line", "a abcdefghij b", kAlignLeft, 50, {"a", "abcdefghij", "b"}},
        {"an empty line stays", "   ", kAlignLeft, 50, {""}},
        {"no wrapping keeps the line as it is", "aa   bb cc dd", kAlignNoWrap, 20, {"aa   bb cc dd"}},
        {"justified: broken lines fill the width, the last does not",
         "a b c d e f",
         kAlignJustify,
         60,
         {"a  b c", "d e f"}},
        {"justified: a line without spaces stays", "abcde fghij", kAlignJustify, 70, {"abcde", "fghij"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(WrapSourceLine(c.line, {c.alignment, c.usableWidth, 96}, kTenPerCharacter), c.printed);
    }
}

// A megabyte on one line, as one word or as a million short ones: no text
// measured is longer than a piece or a printed line, the measure is asked
// about each distinct piece once, and nothing is lost.
TEST(TextLayoutTest, ALongLineIsBrokenAndNeverMeasuredWhole) {
    const TWrapSettings settings{kAlignLeft, 1000, 96};  // 100 characters a line
    std::string word;
    for (int i = 0; word.size() < (1 << 20); ++i) word += static_cast<char>('a' + i % 26);
    std::string words;
    while (words.size() < (1 << 20)) words += "ab ";
    struct TCase {
        const char* what;
        std::string line;
        std::string joinedWith;  // what the source had where the printed lines break
    };
    const TCase cases[] = {{"one long word", word, ""}, {"many short words", words, " "}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        // These count only what gets past the cache. The long word fills at least 10,486 lines of
        // up to 100 letters, so staying under 100 calls depends on repeated pieces being
        // remembered.
        std::size_t calls = 0, longest = 0;
        const TTextWidth counted = CachedTextWidth([&](const std::string& text) {
            ++calls;
            longest = std::max(longest, text.size());
            return 10.0 * text.size();
        });
        const TLines lines = WrapSourceLine(c.line, settings, counted);
        EXPECT_LE(longest, kMaxMeasuredBytes);
        EXPECT_LT(calls, 100u);
        std::string joined;
        for (const std::string& line : lines) {
            EXPECT_LE(line.size(), 100u);
            joined += (joined.empty() ? "" : c.joinedWith) + line;
        }
        // The blank at a break is in no printed line, so joining puts it back. The source of short
        // words also ends in a blank, which is added here.
        EXPECT_EQ(joined + (c.joinedWith.empty() ? "" : " "), c.line);
    }
    // Unwrapped, a long line goes on in the next printed line.
    const TLines unwrapped = WrapSourceLine(word, {kAlignNoWrap, 1000, 96}, kTenPerCharacter);
    // Rounds up, so a shorter last piece counts as a line: 10 bytes in pieces of 4 would give (10
    // + 3) / 4 = 3. Stopping on a mismatch also keeps front() off an empty list.
    ASSERT_EQ(unwrapped.size(), (word.size() + kMaxUnwrappedLineBytes - 1) / kMaxUnwrappedLineBytes);
    EXPECT_EQ(unwrapped.front(), word.substr(0, kMaxUnwrappedLineBytes));
}

TEST(TextLayoutTest, PiecesAreCutBetweenCharacters) {
    const std::string text = "\u00E9\u00E9\u00E9";  // three two-byte characters
    // The limit is in bytes and may not be filled: of 3 bytes one stays unused, because half a
    // character would not be valid UTF-8.
    EXPECT_EQ(Utf8Pieces(text, 3), (std::vector<std::string_view>{"\u00E9", "\u00E9", "\u00E9"}));
    EXPECT_EQ(Utf8Pieces(text, 4), (std::vector<std::string_view>{"\u00E9\u00E9", "\u00E9"}));
    EXPECT_EQ(Utf8Pieces("abc", 64), (std::vector<std::string_view>{"abc"}));
}

TEST(TextLayoutTest, WidthsScaleFrom96DotsPerInchToThePrinter) {
    // At 600 DPI ten pixels are 62.5 dots: "aa bb" (50 px) is 312.5 dots, which rounds to 312.
    EXPECT_EQ(WrapSourceLine("aa bb", {kAlignLeft, 312, 600}, kTenPerCharacter), (TLines{"aa bb"}));
    EXPECT_EQ(WrapSourceLine("aa bb", {kAlignLeft, 311, 600}, kTenPerCharacter), (TLines{"aa", "bb"}));
}

TEST(TextLayoutTest, JustifyingSpreadsSpacesFromTheLeftAndRoundAgain) {
    struct TCase {
        const char* line;
        double usableWidth;
        const char* justified;
    };
    // Ten dots to spare buy one more space. At 80 there are 30 to spare, dealt to the first gap,
    // the second and the first again, which leaves three spaces and two.
    const TCase cases[] = {
        {"a b c", 50, "a b c"},
        {"a b c", 60, "a  b c"},
        {"a b c", 70, "a  b  c"},
        {"a b c", 80, "a   b  c"},
        // Round again from the first gap, and on two characters past each insertion.
        {"a b c", 90, "a    b  c"},
        {"abc", 90, "abc"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " in " + std::to_string(c.usableWidth));
        EXPECT_EQ(JustifyLine(c.line, {kAlignJustify, c.usableWidth, 96}, kTenPerCharacter), c.justified);
    }
}

TEST(TextLayoutTest, PagesOfEqualLineCount) {
    struct TCase {
        const char* what;
        std::size_t lines;
        double lineHeight, usableHeight;
        TTextPagination pagination;
    };
    // In the first row 95 / 10 is cut to 9 lines a page, and the tenth line needs a second page. A
    // negative height gives a negative count, -20 / 10 = -2, which LinesOfPage has to answer with
    // an empty span.
    const TCase cases[] = {
        {"ten lines, nine to a page", 10, 10, 95, {9, 2}},
        {"an empty file still has a page", 0, 10, 95, {9, 1}},
        {"exactly full", 18, 10, 90, {9, 2}},
        {"no line height", 5, 0.5, 95, {1, 1}},
        {"margins larger than the page", 5, 10, -20, {-2, 1}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PaginateLines(c.lines, c.lineHeight, c.usableHeight), c.pagination);
    }
    const TTextPagination nine{9, 2};
    EXPECT_EQ(LinesOfPage(2, nine, 10), (TLineSpan{9, 1}));  // the tenth line opens page 2
    EXPECT_EQ(LinesOfPage(1, nine, 10), (TLineSpan{0, 9}));
    EXPECT_EQ(LinesOfPage(3, nine, 10), (TLineSpan{}));  // past the end: an empty page
    EXPECT_EQ(LinesOfPage(1, {-2, 1}, 5), (TLineSpan{}));
}

TEST(TextLayoutTest, LinesAlignWithinTheMargins) {
    // After the alignment come left margin, usable width and line width: centred is 50 + (1000 -
    // 300) / 2 = 400, right is 50 + 1000 - 300 = 750.
    EXPECT_EQ(AlignedLineX(kAlignLeft, 50, 1000, 300), 50);
    EXPECT_EQ(AlignedLineX(kAlignCenter, 50, 1000, 300), 400);
    EXPECT_EQ(AlignedLineX(kAlignCenter, 50, 1000, 301), 400);  // 349.5 rounds to the even 350
    EXPECT_EQ(AlignedLineX(kAlignRight, 50, 1000, 300), 750);
    EXPECT_EQ(AlignedLineX(kAlignJustify, 50, 1000, 300), 50);
    EXPECT_EQ(AlignedLineX(kAlignNoWrap, 50, 1000, 300), 50);
}

TEST(TextLayoutTest, ColourTexts) {
    struct TCase {
        const char* text;
        TColorValue color;
        int digits;
    };
    const TColorValue fallback = 0x123456;
    // Red sits in the lowest byte of the value, so ff8000 becomes 0x0080FF. Of three digits each
    // is doubled: F80 means FF8800. The digit count also takes in characters that are not
    // hexadecimal, hence 8 for ff8000zz, and is reported for refused texts too.
    const TCase cases[] = {
        {"#ff8000", 0x0080FF, 6},
        {"ff8000", 0x0080FF, 6},
        {"#F80", 0x0088FF, 3},
        {"#F00", 0x0000FF, 3},
        {"#ff8000; more", 0x0080FF, 6},
        {"#ff8000 and words", 0x0080FF, 6},
        {"#ff80", fallback, 4},
        {"#gg0000", fallback, 6},
        {"#ff8000zz", fallback, 8},
        {"red", fallback, 3},
        {"", fallback, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.text);
        // No row expects -1, so a count left unset fails even for the empty text.
        int digits = -1;
        EXPECT_EQ(ParseColorText(c.text, digits, fallback), c.color);
        EXPECT_EQ(digits, c.digits);
    }
    EXPECT_EQ(ColorValueToRgb(0x0080FF), 0xFF8000u);
}

}  // namespace
}  // namespace kalv
