/*
 * Gives media keywords a readable name and a Windows number. Papers, trays and media types each
 * have a constant table, and the Friendly and Known functions look a keyword up there through
 * Find. On a miss the name is derived from the keyword's own spelling, while the number becomes 0.
 * PpdKeywordToIpp rewrites a capitalised PPD keyword into the lower-case hyphenated form the
 * tables use, so it has to run before a lookup when the keyword comes from a PPD.
 */
#include "printer/PwgMediaNames.h"

#include <array>
#include <cctype>

namespace kalv {

namespace {

// One table row. The views refer to string literals, so rows stay valid for the whole run.
struct TKnownName {
    std::string_view keyword;
    std::string_view name;
    std::int32_t code;  // the Windows number, 0 when there is none
};

constexpr std::array kPapers{
    TKnownName{"na_letter_8.5x11in", "Letter", 1},
    TKnownName{"na_ledger_11x17in", "Tabloid", 3},
    TKnownName{"na_legal_8.5x14in", "Legal", 5},
    TKnownName{"na_invoice_5.5x8.5in", "Statement", 6},
    TKnownName{"na_executive_7.25x10.5in", "Executive", 7},
    TKnownName{"iso_a3_297x420mm", "A3", 8},
    TKnownName{"iso_a4_210x297mm", "A4", 9},
    TKnownName{"iso_a5_148x210mm", "A5", 11},
    TKnownName{"jis_b4_257x364mm", "B4 (JIS)", 12},
    TKnownName{"jis_b5_182x257mm", "B5 (JIS)", 13},
    TKnownName{"na_foolscap_8.5x13in", "Folio", 14},
    TKnownName{"na_number-10_4.125x9.5in", "Envelope #10", 20},
    TKnownName{"iso_dl_110x220mm", "Envelope DL", 27},
    TKnownName{"iso_c5_162x229mm", "Envelope C5", 28},
    TKnownName{"iso_c4_229x324mm", "Envelope C4", 30},
    TKnownName{"iso_c6_114x162mm", "Envelope C6", 31},
    TKnownName{"iso_b5_176x250mm", "Envelope B5", 34},
    TKnownName{"na_monarch_3.875x7.5in", "Envelope Monarch", 37},
    TKnownName{"iso_a6_105x148mm", "A6", 70},
    TKnownName{"na_index-3x5_3x5in", "Index Card 3x5", 0},
    TKnownName{"na_index-4x6_4x6in", "Photo 4x6", 0},
    TKnownName{"na_5x7_5x7in", "Photo 5x7", 0},
    TKnownName{"oe_photo-l_3.5x5in", "Photo L (3.5x5)", 0},
};

// Numbers are not unique here: "top" and "main" both have 1, so a number cannot be turned back
// into one keyword.
constexpr std::array kTrays{
    TKnownName{"top", "Top Tray", 1},
    TKnownName{"main", "Main Tray", 1},
    TKnownName{"bottom", "Bottom Tray", 2},
    TKnownName{"middle", "Middle Tray", 3},
    TKnownName{"manual", "Manual Feed", 4},
    TKnownName{"envelope", "Envelope Feeder", 5},
    TKnownName{"auto", "Automatic", 7},
    TKnownName{"large-capacity", "Large Capacity Tray", 11},
    TKnownName{"by-pass-tray", "Bypass Tray", 0},
    TKnownName{"photo", "Photo Tray", 0},
    TKnownName{"side", "Side Tray", 0},
    TKnownName{"alternate", "Alternate Tray", 0},
    TKnownName{"disc", "Disc Tray", 0},
};

// Kept apart from the trays because keywords overlap: "envelope" is the feeder with number 5
// there, but a paper type without a number here.
constexpr std::array kMediaTypes{
    TKnownName{"stationery", "Plain Paper", 1},
    TKnownName{"transparency", "Transparency", 2},
    TKnownName{"photographic-glossy", "Glossy Photo Paper", 3},
    TKnownName{"auto", "Automatic", 0},
    TKnownName{"stationery-letterhead", "Letterhead", 0},
    TKnownName{"photographic", "Photo Paper", 0},
    TKnownName{"photographic-high-gloss", "High Gloss Photo Paper", 0},
    TKnownName{"photographic-matte", "Matte Photo Paper", 0},
    TKnownName{"photographic-satin", "Satin Photo Paper", 0},
    TKnownName{"photographic-semi-gloss", "Semi-Gloss Photo Paper", 0},
    TKnownName{"envelope", "Envelope", 0},
    TKnownName{"labels", "Labels", 0},
    TKnownName{"cardstock", "Card Stock", 0},
    TKnownName{"other", "Other", 0},
};

// Linear search for an exact, case-sensitive match; the first row wins. N lets one function serve
// tables of different lengths. The result points into the table passed in, so that table must
// outlive it.
template <std::size_t N>
const TKnownName* Find(const std::array<TKnownName, N>& table, std::string_view keyword) {
    for (const auto& entry : table)
        if (entry.keyword == keyword) return &entry;
    return nullptr;
}

// "tray-3" -> "Tray 3", "by-pass" -> "By pass".
std::string SpellOut(std::string_view keyword) {
    // Works on a copy, as the view's characters cannot be changed. Only the first letter is
    // raised; later words keep their case.
    std::string name(keyword);
    for (char& c : name)
        if (c == '-' || c == '_') c = ' ';
    if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return name;
}

}  // namespace

std::string FriendlyPaperName(std::string_view pwgName) {
    if (const auto* known = Find(kPapers, pwgName)) return std::string(known->name);
    // A self-describing name is class_name_size: show its name part.
    const auto first = pwgName.find('_'), last = pwgName.rfind('_');
    // With no underscore, or just one, there is no middle part to cut out, so the whole keyword is
    // spelled out.
    if (first == std::string_view::npos || first == last) return SpellOut(pwgName);
    // Cutting between the first and the last underscore keeps underscores inside the name.
    // "na_super-b_13x19in" has them at 2 and 10, so 7 characters from position 3 give "super-b",
    // shown as "Super b".
    const std::string_view name = pwgName.substr(first + 1, last - first - 1);
    // "b6", "c7", "ra4": a series letter and a number read best in capitals.
    const bool seriesName = name.size() <= 4 && std::isalpha(static_cast<unsigned char>(name[0])) &&
                            std::isdigit(static_cast<unsigned char>(name.back()));
    if (!seriesName) return SpellOut(name);
    // "iso_b6_125x176mm" has no row, so its middle part "b6" arrives here and becomes "B6".
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

std::string FriendlyTrayName(std::string_view keyword) {
    // The table comes first because its wording can differ from the spelling: "by-pass-tray" is
    // "Bypass Tray", where SpellOut would give "By pass tray".
    if (const auto* known = Find(kTrays, keyword)) return std::string(known->name);
    return SpellOut(keyword);
}

std::string FriendlyMediaTypeName(std::string_view keyword) {
    if (const auto* known = Find(kMediaTypes, keyword)) return std::string(known->name);
    return SpellOut(keyword);
}

std::int32_t KnownPaperCode(std::string_view pwgName) {
    const auto* known = Find(kPapers, pwgName);
    // 0 stands both for a paper that is not in the table and for a listed one without a Windows
    // number, such as "na_5x7_5x7in"; callers cannot tell the two apart.
    return known ? known->code : 0;
}

std::int32_t KnownTrayCode(std::string_view keyword) {
    const auto* known = Find(kTrays, keyword);
    return known ? known->code : 0;
}

std::int32_t KnownMediaTypeCode(std::string_view keyword) {
    const auto* known = Find(kMediaTypes, keyword);
    return known ? known->code : 0;
}

std::string PpdKeywordToIpp(std::string_view keyword) {
    std::string ipp;
    for (std::size_t i = 0; i < keyword.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(keyword[i]);
        // A hyphen goes before a capital that does not follow another capital, and not at the
        // start. "ByPassTray" becomes "by-pass-tray", while a run of capitals stays together:
        // "PDFTray" becomes "pdftray". Digits add no hyphen, so "Tray3" becomes "tray3".
        if (std::isupper(c) && i > 0 && !std::isupper(static_cast<unsigned char>(keyword[i - 1]))) ipp += '-';
        ipp += static_cast<char>(std::tolower(c));
    }
    return ipp;
}

}  // namespace kalv
