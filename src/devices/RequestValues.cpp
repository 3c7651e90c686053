/*
 * Reads typed values out of a JSON object without throwing for a missing or mistyped member: each
 * reader looks the member up, checks its type and otherwise gives the fallback or false.
 */
#include "devices/RequestValues.h"

#include <cmath>
#include <limits>

namespace kalv::devices {

std::int32_t ReadInt(const boost::json::object& data, std::string_view name, std::int32_t fallback) {
    const auto* value = data.if_contains(name);
    if (!value) return fallback;
    constexpr auto kLow = std::numeric_limits<std::int32_t>::min();
    constexpr auto kHigh = std::numeric_limits<std::int32_t>::max();
    // The range is tested before the cast, so a value such as 3000000000 gives the fallback and
    // not a wrapped number.
    if (const auto* number = value->if_int64(); number && *number >= kLow && *number <= kHigh)
        return static_cast<std::int32_t>(*number);
    if (const auto* number = value->if_uint64(); number && *number <= static_cast<std::uint64_t>(kHigh))
        return static_cast<std::int32_t>(*number);
    // 9600.0 gives 9600, while 9600.5 gives the fallback. NaN fails the trunc comparison and
    // infinity the range, so neither reaches the cast.
    if (const auto* number = value->if_double();
        number && std::trunc(*number) == *number && *number >= kLow && *number <= kHigh)
        return static_cast<std::int32_t>(*number);
    return fallback;
}

std::string ReadString(const boost::json::object& data, std::string_view name, std::string_view fallback) {
    const auto* value = data.if_contains(name);
    // An empty string that is present is returned as it is; the fallback does not replace it.
    return value && value->is_string() ? std::string(value->get_string()) : std::string(fallback);
}

bool IsTrue(const boost::json::object& data, std::string_view name) {
    const auto* value = data.if_contains(name);
    // The number 1 and the text "true" are both false here.
    return value && value->is_bool() && value->get_bool();
}

}  // namespace kalv::devices
