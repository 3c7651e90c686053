// Names pages see for the IPP keywords of papers, trays and media types, and
// the numeric codes we give them. Well-known entries keep the numbers pages
// written for Windows printers already know (paper 9 is A4, tray 4 manual feed);
// everything else is numbered from kFirstOwnCode on, per printer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kalv {

// The paper code of the entry that stands for a size of the page's choosing.
inline constexpr std::int32_t kCustomPaperCode = 256;
// The first code given to papers, trays and media types without a known number.
inline constexpr std::int32_t kFirstOwnCode = 257;

// "iso_a4_210x297mm" -> "A4". Other keywords show their name part
// ("iso_b6_125x176mm" -> "B6", "oe_square-photo_5x5in" -> "Square photo").
std::string FriendlyPaperName(std::string_view pwgName);
// "manual" -> "Manual Feed"; unknown keywords are spelled out ("tray-3" -> "Tray 3").
std::string FriendlyTrayName(std::string_view keyword);
// "stationery" -> "Plain Paper"; unknown keywords are spelled out.
std::string FriendlyMediaTypeName(std::string_view keyword);

// The well-known codes; 0 when the keyword has none.
std::int32_t KnownPaperCode(std::string_view pwgName);
std::int32_t KnownTrayCode(std::string_view keyword);
std::int32_t KnownMediaTypeCode(std::string_view keyword);

// A PPD choice keyword as the IPP keyword it was made from:
// "PhotographicGlossy" -> "photographic-glossy", "Main" -> "main".
std::string PpdKeywordToIpp(std::string_view keyword);

}  // namespace kalv
