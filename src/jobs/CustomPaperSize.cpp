#include "jobs/CustomPaperSize.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace kalv {

namespace {

constexpr std::string_view kPrefix = "Custom.";

struct TNameParts {
    std::string_view width;
    std::string_view height;
    std::string_view unit;
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Length of the "digits[.digits]" that text starts with; 0 when it starts with none.
std::size_t NumberLength(std::string_view text) {
    std::size_t length = 0;
    while (length < text.size() && IsDigit(text[length])) {
        ++length;
    }
    if (length > 0 && length + 1 < text.size() && text[length] == '.' && IsDigit(text[length + 1])) {
        length += 2;
        while (length < text.size() && IsDigit(text[length])) {
            ++length;
        }
    }
    return length;
}

// Written out by hand rather than with std::regex: names come from web pages,
// and libstdc++'s regex recurses once per character of a long input.
std::optional<TNameParts> SplitName(std::string_view name) {
    if (!name.starts_with(kPrefix)) {
        return std::nullopt;
    }
    std::string_view rest = name.substr(kPrefix.size());
    const std::size_t widthLength = NumberLength(rest);
    if (widthLength == 0 || widthLength == rest.size() || rest[widthLength] != 'x') {
        return std::nullopt;
    }
    TNameParts parts;
    parts.width = rest.substr(0, widthLength);
    rest.remove_prefix(widthLength + 1);
    const std::size_t heightLength = NumberLength(rest);
    if (heightLength == 0) {
        return std::nullopt;
    }
    parts.height = rest.substr(0, heightLength);
    parts.unit = rest.substr(heightLength);
    if (!parts.unit.empty() && parts.unit != "mm" && parts.unit != "cm" && parts.unit != "in") {
        return std::nullopt;
    }
    return parts;
}

[[noreturn]] void ThrowInvalidFormat() {
    throw ECustomPaperSize(std::string(kInvalidCustomPaperFormat));
}

// from_chars reads "." as the decimal separator whatever the process's locale.
double ParseDimension(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        ThrowInvalidFormat();
    }
    return value;
}

// How a length in the row's unit becomes one in the column's unit, in the
// order of TPaperUnit's values. Each is one multiplication or division by the
// exact factor, never a detour through a third unit.
struct TConversion {
    double factor;
    bool divide;
};
constexpr TConversion kConversions[3][3] = {
    {{1, false}, {10, true}, {25.4, true}},
    {{10, false}, {1, false}, {2.54, true}},
    {{25.4, false}, {2.54, false}, {1, false}},
};

double Convert(double value, TConversion conversion) {
    return conversion.divide ? value / conversion.factor : value * conversion.factor;
}

bool IsKnownUnit(TPaperUnit unit) {
    return unit == TPaperUnit::Millimetres || unit == TPaperUnit::Centimetres ||
           unit == TPaperUnit::Inches;
}

std::int32_t ToTenths(double millimetres) {
    const double tenths = std::round(millimetres * 10);
    if (!(tenths >= std::numeric_limits<std::int32_t>::min() &&
          tenths <= std::numeric_limits<std::int32_t>::max())) {
        throw ECustomPaperSize(std::string(kCustomPaperOutOfRange));
    }
    return static_cast<std::int32_t>(tenths);
}

}  // namespace

bool TCustomPaperSize::IsCustomPaperName(std::string_view name) {
    return SplitName(name).has_value();
}

TCustomPaperSize::TCustomPaperSize(std::string_view name) {
    const std::optional<TNameParts> parts = SplitName(name);
    if (!parts) {
        ThrowInvalidFormat();
    }
    width_ = ParseDimension(parts->width);
    height_ = ParseDimension(parts->height);
    if (parts->unit == "mm") {
        unit_ = TPaperUnit::Millimetres;
    } else if (parts->unit == "cm") {
        unit_ = TPaperUnit::Centimetres;
    }
}

void TCustomPaperSize::ConvertUnit(TPaperUnit target) {
    if (!IsKnownUnit(target) || target == unit_) {
        return;
    }
    const TConversion conversion =
        kConversions[static_cast<std::size_t>(unit_)][static_cast<std::size_t>(target)];
    width_ = Convert(width_, conversion);
    height_ = Convert(height_, conversion);
    unit_ = target;
}

TPaperTenthsOfMm TCustomPaperSize::InTenthsOfMm() const {
    TCustomPaperSize inMillimetres = *this;
    inMillimetres.ConvertUnit(TPaperUnit::Millimetres);
    return {ToTenths(inMillimetres.width_), ToTenths(inMillimetres.height_)};
}

}  // namespace kalv
