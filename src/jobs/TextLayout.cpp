/*
 * Turns the bytes of a text file into positioned lines in stages: decode to UTF-8, split at line
 * breaks, wrap each source line, then count pages and pick the lines of one. Widths come from a
 * caller's measure in pixels at 96 dots per inch, while the usable width is in printer dots, so
 * the two are compared only after Dots has converted the first. The functions keep no state
 * between calls except the width cache, which lives inside the function object it returns.
 */
#include "jobs/TextLayout.h"

#include "core/TextEncoding.h"
#include "jobs/ImagePlacement.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>

namespace kalv {

namespace {

bool IsValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The high bits of the first byte give the sequence length: 0xC3 shifted right by 5 is 6,
        // so two bytes. A stray continuation byte gets 0 and fails the text, as does a sequence
        // cut off by its end.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

// The cast matters where char is signed: bytes of 0x80 and above would be negative there, and
// UTF-8 letters would split words.
bool IsSeparator(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Reads a quoted word from the opening quote at `at`; `at` ends after the closing one.
std::string ReadQuotedWord(std::string_view line, std::size_t& at) {
    std::string word;
    ++at;
    while (at < line.size()) {
        if (line[at] == '"') {
            // A doubled quote is tested before a closing one, so "a""b" reads as a"b. Without a
            // closing quote the word runs to the end of the line.
            if (at + 1 < line.size() && line[at + 1] == '"') {
                word += '"';
                at += 2;
                continue;
            }
            ++at;
            break;
        }
        word += line[at++];
    }
    return word;
}

// For example, 48 pixels at 600 dpi are 300 dots.
double Dots(int dpi, double pixels96) { return dpi * pixels96 / 96.0; }

}  // namespace

std::string TextAsUtf8(std::string_view bytes) {
    // The mark goes first, so it is dropped whichever encoding is then chosen. One invalid
    // sequence anywhere makes the whole text Latin-1.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    if (IsValidUtf8(bytes)) return std::string(bytes);
    return Latin1ToUtf8(bytes);
}

std::vector<std::string> SplitSourceLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        lines.emplace_back(text.substr(start, i - start));
        // Skipping the LF makes CR LF one break; otherwise each such line would be followed by an
        // empty one.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

void ForEachTextWord(std::string_view line, const std::function<void(std::string&&)>& word) {
    std::size_t at = 0;
    while (at < line.size() && IsSeparator(line[at])) ++at;
    while (at < line.size()) {
        // A quote opens a quoted word only at the word's start: ab"c d" gives ab"c and d". An
        // empty pair of quotes still yields an empty word.
        if (line[at] == '"') {
            word(ReadQuotedWord(line, at));
        } else {
            const std::size_t start = at;
            while (at < line.size() && !IsSeparator(line[at])) ++at;
            word(std::string(line.substr(start, at - start)));
        }
        while (at < line.size() && IsSeparator(line[at])) ++at;
    }
}

std::vector<std::string> SplitTextWords(std::string_view line) {
    std::vector<std::string> words;
    ForEachTextWord(line, [&](std::string&& word) { words.push_back(std::move(word)); });
    return words;
}

// The pieces are views into `text`, which must outlive them. Empty text gives one empty piece, so
// a blank unwrapped line still prints. `bytes` must be above zero, or the loop would not advance.
std::vector<std::string_view> Utf8Pieces(std::string_view text, std::size_t bytes) {
    std::vector<std::string_view> pieces;
    while (text.size() > bytes) {
        std::size_t cut = bytes;
        // Back to the start of a character (continuation bytes are 10xxxxxx).
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        // No character starts within the limit except at 0, so the cut falls inside one to keep
        // the loop moving.
        if (cut == 0) cut = bytes;
        pieces.push_back(text.substr(0, cut));
        text.remove_prefix(cut);
    }
    pieces.push_back(text);
    return pieces;
}

TTextWidth CachedTextWidth(TTextWidth width) {
    constexpr std::size_t kMaxRemembered = 1 << 16;
    // Shared, so that copies of the returned function use one map. Nothing locks it: the function
    // and its copies belong to one thread at a time.
    auto widths = std::make_shared<std::unordered_map<std::string, double>>();
    return [width = std::move(width), widths](const std::string& text) {
        if (const auto found = widths->find(text); found != widths->end()) return found->second;
        if (widths->size() >= kMaxRemembered) widths->clear();
        const double measured = width(text);
        widths->emplace(text, measured);
        return measured;
    };
}

void WrapSourceLine(std::string_view line, const TWrapSettings& settings, const TTextWidth& width,
                    const std::function<bool(std::string&&)>& emit) {
    if (settings.alignment == kAlignNoWrap) {
        for (std::string_view piece : Utf8Pieces(line, kMaxUnwrappedLineBytes))
            if (!emit(std::string(piece))) return;
        return;
    }
    const double space = width(" ");
    std::string current;
    double currentWidth = 0;  // pixels at 96 dots per inch
    bool stopped = false, any = false;
    auto take = [&](std::string_view piece, bool afterSpace) {
        // ForEachTextWord cannot be stopped, so after a refusal the remaining words are still read
        // but no longer measured or emitted.
        if (stopped) return;
        const double pieceWidth = width(std::string(piece));
        const double gap = afterSpace ? space : 0;
        // The first piece is taken without a check, so a word that is too wide cannot cause an
        // empty line before it. At 96 dpi and a usable width of 100, a line of 60, a space of 5
        // and a word of 35 just fit; a word of 36 breaks the line.
        if (any && RoundHalfEven(Dots(settings.xdpi, currentWidth + gap + pieceWidth)) > settings.usableWidth) {
            stopped = !emit(settings.alignment == kAlignJustify ? JustifyLine(current, settings, width)
                                                                 : std::move(current));
            current.assign(piece);
            currentWidth = pieceWidth;
            return;
        }
        if (any && afterSpace) current += ' ';
        current += piece;
        currentWidth += (any ? gap : 0) + pieceWidth;
        any = true;
    };
    ForEachTextWord(line, [&](std::string&& word) {
        bool first = true;
        for (std::string_view piece : Utf8Pieces(word, kMaxMeasuredBytes)) {
            // Only a word's first piece is preceded by a space; its later pieces join on directly,
            // or start the next line.
            take(piece, first);
            first = false;
        }
    });
    // The last line goes out unjustified. A source line without words arrives here empty and still
    // prints as a blank line.
    if (!stopped) emit(std::move(current));
}

std::vector<std::string> WrapSourceLine(std::string_view line, const TWrapSettings& settings, const TTextWidth& width) {
    std::vector<std::string> printed;
    WrapSourceLine(line, settings, width, [&](std::string&& text) {
        printed.push_back(std::move(text));
        return true;
    });
    return printed;
}

std::string JustifyLine(const std::string& line, const TWrapSettings& settings, const TTextWidth& width) {
    if (line.find(' ') == std::string::npos) return line;
    const double space = Dots(settings.xdpi, width(" "));
    if (space <= 0) return line;
    const double room = settings.usableWidth - Dots(settings.xdpi, width(line));
    // With 25 dots left and a space of 10, two spaces are added. A line wider than the room gives
    // a negative count and stays as it is.
    const auto extra = static_cast<std::int64_t>(std::floor(room / space));
    std::string justified = line;
    std::size_t from = 1;
    for (std::int64_t n = 0; n < extra; ++n) {
        std::size_t gap = justified.find(' ', from);
        // Past the last gap the search starts again from the left: "a b c" takes its first two
        // spaces in its two gaps, and a third returns to the first gap.
        if (gap == std::string::npos) gap = justified.find(' ');
        justified.insert(gap, 1, ' ');
        from = gap + 2;
    }
    return justified;
}

TTextPagination PaginateLines(std::size_t lineCount, double lineHeight, double usableHeight) {
    if (lineHeight < 1) return {1, 1};
    const auto linesPerPage = static_cast<std::int32_t>(std::floor(usableHeight / lineHeight));
    // Returned before the division below, which would otherwise divide by zero. LinesOfPage
    // answers such a pagination with an empty span.
    if (linesPerPage < 1) return {linesPerPage, 1};
    // Rounds up: a usable height of 700 and lines of 12 give 58 per page, so 100 lines need 157 /
    // 58 = 2 pages.
    const auto pages = static_cast<std::int32_t>((lineCount + linesPerPage - 1) / linesPerPage);
    return {linesPerPage, std::max(pages, 1)};
}

TLineSpan LinesOfPage(std::int64_t page, const TTextPagination& pagination, std::size_t lineCount) {
    if (page < 1 || pagination.linesPerPage < 1) return {};
    // Multiplied in 64 bits, as the product can exceed 32. With 58 lines per page, page 2 of 100
    // lines starts at index 58 and holds the remaining 42.
    const auto first = static_cast<std::uint64_t>(page - 1) * static_cast<std::uint64_t>(pagination.linesPerPage);
    if (first >= lineCount) return {};
    return {static_cast<std::size_t>(first),
            std::min<std::size_t>(static_cast<std::size_t>(pagination.linesPerPage), lineCount - first)};
}

// Justified and unwrapped lines start at the left margin like left-aligned ones. Centered or
// right-aligned lines wider than the usable width start to the left of it.
double AlignedLineX(int alignment, double left, double usableWidth, double width) {
    if (alignment == kAlignCenter) return left + RoundHalfEven((usableWidth - width) * 0.5);
    if (alignment == kAlignRight) return left + usableWidth - width;
    return left;
}

}  // namespace kalv
