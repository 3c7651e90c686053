// Bluetooth device addresses as pages write them: six hexadecimal fields
// separated by colons, the most significant byte first.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kalv::devices {

// 48 bits in the low part; 0 when the text is no address (a field missing or
// extra, empty, not hexadecimal or above FF).
std::uint64_t BtAddressFromText(std::string_view text);
// Two upper-case digits a field: "00:1A:7D:DA:71:13".
std::string BtAddressToText(std::uint64_t address);
// The six bytes least significant first, as the Bluetooth socket address holds them.
std::array<std::uint8_t, 6> BtAddressBytes(std::uint64_t address);

}  // namespace kalv::devices
