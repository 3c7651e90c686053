/*
 * Converts a Bluetooth address between colon-separated text and a 48-bit number, and splits that
 * number into bytes. Parsing shifts the fields in from the right, so the first one ends up most
 * significant; formatting takes the byte split and prints it backwards. Parsing a text and
 * formatting the result gives one canonical spelling.
 */
#include "devices/BluetoothAddress.h"

#include <charconv>
#include <cstdio>

namespace kalv::devices {

namespace {

constexpr int kFields = 6;

// One field: at least one hexadecimal digit, at most FF.
bool ParseField(std::string_view field, std::uint64_t& value) {
    if (field.empty()) return false;
    unsigned long long parsed = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), parsed, 16);
    // from_chars stops at the first character that is no digit, so the end check refuses "1G";
    // "001A" passes as 1A.
    if (error != std::errc{} || end != field.data() + field.size() || parsed > 0xFF) return false;
    value = parsed;
    return true;
}

}  // namespace

std::uint64_t BtAddressFromText(std::string_view text) {
    std::uint64_t address = 0;
    for (int field = 0; field < kFields; ++field) {
        const bool last = field == kFields - 1;
        const auto colon = text.find(':');
        if (!last && colon == std::string_view::npos) return 0;
        std::uint64_t value = 0;
        // The last field takes all the text left, so a seventh field leaves a colon in it and
        // fails.
        if (!ParseField(last ? text : text.substr(0, colon), value)) return 0;
        address = (address << 8) | value;
        if (!last) text.remove_prefix(colon + 1);
    }
    return address;
}

std::string BtAddressToText(std::uint64_t address) {
    char text[18];
    const auto bytes = BtAddressBytes(address);
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[5], bytes[4], bytes[3], bytes[2],
                  bytes[1], bytes[0]);
    return text;
}

std::array<std::uint8_t, 6> BtAddressBytes(std::uint64_t address) {
    std::array<std::uint8_t, 6> bytes{};
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(address & 0xFF);
        address >>= 8;
    }
    return bytes;
}

}  // namespace kalv::devices
