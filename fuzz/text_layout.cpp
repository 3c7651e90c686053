// A text file a page sends to print, laid out the way the text print file
// lays it out: read as UTF-8 (or Latin-1), split into lines, each line
// wrapped to a width in every alignment, with a measure that takes each byte
// as 7 pixels wide. The first byte picks the usable width; the rest is the file.
//
// Checked: nothing longer than a piece is measured, apart from a printed line
// being justified; a printed line is no wider than the usable width unless it
// is one piece; the words come out in order, none lost.
#include "support/FuzzSupport.h"

#include "jobs/TextLayout.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using namespace kalv;

constexpr double kPixelsPerByte = 7;

// The text without spaces and control characters, which wrapping may change.
std::string Letters(std::string_view text) {
    std::string letters;
    for (const char c : text)
        if (static_cast<unsigned char>(c) > ' ') letters += c;
    return letters;
}

// The line's words (quotes read) without spaces.
std::string WordLetters(std::string_view line) {
    std::string letters;
    ForEachTextWord(line, [&](std::string&& word) { letters += Letters(word); });
    return letters;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const double usableWidth = 7.0 * (1 + data[0]);
    const std::string text = TextAsUtf8(fuzz::AsText(data + 1, size - 1));
    for (const std::string& line : SplitSourceLines(text)) {
        for (int alignment : {kAlignLeft, kAlignCenter, kAlignRight, kAlignJustify, kAlignNoWrap}) {
            const TWrapSettings settings{alignment, usableWidth, 96};
            bool justifying = false;
            const TTextWidth width = [&](const std::string& measured) {
                if (measured.size() > kMaxMeasuredBytes && !justifying) fuzz::Fail("a long text was measured whole");
                return kPixelsPerByte * static_cast<double>(measured.size());
            };
            const TTextWidth justified = [&](const std::string& measured) {
                justifying = true;
                const double result = width(measured);
                justifying = false;
                return result;
            };
            std::string letters;
            WrapSourceLine(line, settings, alignment == kAlignJustify ? justified : width, [&](std::string&& printed) {
                if (alignment == kAlignNoWrap) {
                    if (printed.size() > kMaxUnwrappedLineBytes) fuzz::Fail("an unwrapped line was not broken");
                    letters += printed;
                    return true;
                }
                if (alignment != kAlignJustify && printed.size() * kPixelsPerByte > usableWidth &&
                    printed.size() > kMaxMeasuredBytes)
                    fuzz::Fail("a printed line is wider than the page");
                letters += Letters(printed);
                return true;
            });
            if (letters != (alignment == kAlignNoWrap ? line : WordLetters(line))) fuzz::Fail("words were lost or moved");
        }
    }
    return 0;
}
