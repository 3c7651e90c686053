// Values that may be absent, and the writers that put them into JSON objects.
//
// Printer and job records are filled bit by bit from spooler data, so each
// field carries whether it was ever set. Five value types are used: text,
// Boolean, date-time, unsigned 32-bit and unsigned 16-bit.
#pragma once

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalv {

// Days since 1899-12-30, with the time of day as the fraction. Pages receive
// printer dates in this form, so the records keep it.
using TDateTime = double;

inline constexpr std::string_view kNoValueMessage = "Variable has no value";

template <typename T>
class TNullable {
public:
    TNullable() = default;
    explicit TNullable(T value) : value_(std::move(value)) {}

    static TNullable CreateValue(T value) { return TNullable(std::move(value)); }

    bool HasValue() const { return value_.has_value(); }

    // Reading an absent value is a fault in the caller: readers test HasValue first.
    const T& GetValue() const {
        if (!value_) throw std::runtime_error(std::string(kNoValueMessage));
        return *value_;
    }

    void SetValue(T value) { value_ = std::move(value); }
    void Clear() { value_.reset(); }

    bool operator==(const TNullable&) const = default;

private:
    std::optional<T> value_;
};

using TNullableStringArray = std::vector<TNullable<std::string>>;
using TNullableUInt16Array = std::vector<TNullable<std::uint16_t>>;

inline void FreeNullableStringArray(TNullableStringArray& array) { array.clear(); }
inline void FreeNullableUInt16Array(TNullableUInt16Array& array) { array.clear(); }

// Each writer adds (or replaces) one member and returns its index in the object.
// An absent single value is written as JSON null.
std::size_t AddNullableString(boost::json::object& obj, std::string_view name,
                              const TNullable<std::string>& value);
std::size_t AddNullableBoolean(boost::json::object& obj, std::string_view name,
                               const TNullable<bool>& value);
// Always non-negative: 4294967295 stays 4294967295.
std::size_t AddNullableLongWord(boost::json::object& obj, std::string_view name,
                                const TNullable<std::uint32_t>& value);

// The arrays are always added, even when empty; elements without a value are
// skipped, so the JSON array may be shorter than the source.
std::size_t AddNullableStringArray(boost::json::object& obj, std::string_view name,
                                   const TNullableStringArray& values);
std::size_t AddNullableUInt16Array(boost::json::object& obj, std::string_view name,
                                   const TNullableUInt16Array& values);

}  // namespace kalv
