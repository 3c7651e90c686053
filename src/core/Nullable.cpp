/*
 * Writes optional values into a JSON object under a given name. A single value that is absent
 * becomes an explicit null, so the member is there either way, while absent elements of an array
 * are left out. Every path ends in one helper that stores the member and returns its position in
 * the object.
 */
#include "core/Nullable.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace kalv {

namespace {

// An existing member of that name is overwritten in place and keeps its position; a new one goes
// to the end. The first member has index 0.
std::size_t SetMember(boost::json::object& obj, std::string_view name, boost::json::value value) {
    const auto result = obj.insert_or_assign(name, std::move(value));
    return static_cast<std::size_t>(result.first - obj.begin());
}

}  // namespace

std::size_t AddNullableString(boost::json::object& obj, std::string_view name,
                              const TNullable<std::string>& value) {
    if (!value.HasValue()) return SetMember(obj, name, nullptr);
    return SetMember(obj, name, boost::json::string(value.GetValue()));
}

std::size_t AddNullableBoolean(boost::json::object& obj, std::string_view name,
                               const TNullable<bool>& value) {
    if (!value.HasValue()) return SetMember(obj, name, nullptr);
    return SetMember(obj, name, value.GetValue());
}

// Widened to 64 bits unsigned, so 4294967295 stays a positive number in the JSON.
std::size_t AddNullableLongWord(boost::json::object& obj, std::string_view name,
                                const TNullable<std::uint32_t>& value) {
    if (!value.HasValue()) return SetMember(obj, name, nullptr);
    return SetMember(obj, name, std::uint64_t{value.GetValue()});
}

// Absent elements shift the later ones down: "a", absent, "b" gives ["a","b"]. With no values at
// all the member is an empty array, not null.
std::size_t AddNullableStringArray(boost::json::object& obj, std::string_view name,
                                   const TNullableStringArray& values) {
    boost::json::array array;
    for (const auto& value : values)
        if (value.HasValue()) array.emplace_back(boost::json::string(value.GetValue()));
    return SetMember(obj, name, std::move(array));
}

std::size_t AddNullableUInt16Array(boost::json::object& obj, std::string_view name,
                                   const TNullableUInt16Array& values) {
    boost::json::array array;
    for (const auto& value : values)
        if (value.HasValue()) array.emplace_back(std::uint64_t{value.GetValue()});
    return SetMember(obj, name, std::move(array));
}

}  // namespace kalv
