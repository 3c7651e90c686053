// How a text file becomes printed lines and pages, as plain functions over a
// width measure, so every rule is testable without fonts: lines split at any
// line break, words split the way delimited text is read, lines wrapped and
// justified to the usable width, and pages of equal line count.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kalv {

// Alignment numbers of the "alignment" option.
inline constexpr int kAlignLeft = 0;
inline constexpr int kAlignCenter = 1;
inline constexpr int kAlignRight = 2;
inline constexpr int kAlignJustify = 3;
inline constexpr int kAlignNoWrap = 4;

// The width of a text in pixels at 96 dots per inch.
using TTextWidth = std::function<double(const std::string& text)>;

// The file's text as UTF-8: a byte-order mark dropped, and a file that is not
// UTF-8 read as Latin-1 (each byte its own character), so that every file prints.
std::string TextAsUtf8(std::string_view bytes);

// Lines ended by CR LF, LF or CR; a last line break adds no empty line.
std::vector<std::string> SplitSourceLines(std::string_view text);

// Words separated by runs of spaces and control characters; a word that starts
// with a double quote runs to the closing one and loses both ("" inside stands
// for one).
std::vector<std::string> SplitTextWords(std::string_view line);

// The same words one at a time, so that a long line is never held as a list.
void ForEachTextWord(std::string_view line, const std::function<void(std::string&&)>& word);

// Bytes of text measured at once: a longer word is measured (and may be
// broken) in pieces of at most this many bytes, cut between characters, so
// that no text is ever measured whole whatever its length.
inline constexpr std::size_t kMaxMeasuredBytes = 64;
// Bytes of a line kept unwrapped (alignment 4) on one printed line; a longer
// one goes on in the next. Far wider than any sheet.
inline constexpr std::size_t kMaxUnwrappedLineBytes = 4096;

// `text` in pieces of at most `bytes` bytes, cut between UTF-8 characters.
std::vector<std::string_view> Utf8Pieces(std::string_view text, std::size_t bytes);

// The width measure, remembering the widths of the texts it measured (words
// come back again and again); it forgets them all past a bound.
TTextWidth CachedTextWidth(TTextWidth width);

// What the wrapping needs to know.
struct TWrapSettings {
    int alignment = kAlignLeft;
    double usableWidth = 0;  // printer dots
    int xdpi = 96;
};

// The printed lines of one source line: words joined by one space while the
// line fits the usable width (a word wider than it stands alone, one longer
// than kMaxMeasuredBytes breaks between its pieces); a line that was broken
// is justified when asked, the last one never. Alignment 4 keeps the source
// line unchanged (in kMaxUnwrappedLineBytes pieces). A line's width is the sum
// of its words' and spaces' widths, so a line is wrapped in time linear in
// its length.
std::vector<std::string> WrapSourceLine(std::string_view line, const TWrapSettings& settings, const TTextWidth& width);

// The same, each printed line handed to `emit` as it is made; wrapping stops
// when `emit` answers false.
void WrapSourceLine(std::string_view line, const TWrapSettings& settings, const TTextWidth& width,
                    const std::function<bool(std::string&&)>& emit);

// Spreads the room left on the line over its gaps, one space at a time, left
// to right and round again. A line without a space stays as it is.
std::string JustifyLine(const std::string& line, const TWrapSettings& settings, const TTextWidth& width);

struct TTextPagination {
    std::int32_t linesPerPage = 1;
    std::int32_t pageCount = 1;
    bool operator==(const TTextPagination&) const = default;
};

// Pages of equal line count; at least one page, even for no lines or no room.
TTextPagination PaginateLines(std::size_t lineCount, double lineHeight, double usableHeight);

// The printed lines of 1-based `page`, as indexes into the line list; empty
// past the last page.
struct TLineSpan {
    std::size_t first = 0, count = 0;
    bool operator==(const TLineSpan&) const = default;
};
TLineSpan LinesOfPage(std::int64_t page, const TTextPagination& pagination, std::size_t lineCount);

// The left edge of a line of `width` dots within the margins.
double AlignedLineX(int alignment, double left, double usableWidth, double width);

}  // namespace kalv
