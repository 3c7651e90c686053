// Paper sizes that a page names itself, such as "Custom.100x150mm" or
// "Custom.4x6" (inches when no unit is given).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace kalv {

inline constexpr std::string_view kInvalidCustomPaperFormat = "Invalid custom paper format";
inline constexpr std::string_view kCustomPaperOutOfRange = "Custom paper size is out of range";

class ECustomPaperSize : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The numbers are the ones the unit has always been stored with.
enum class TPaperUnit : std::int32_t { Millimetres = 0, Centimetres = 1, Inches = 2 };

// What printers are given: whole tenths of a millimetre.
struct TPaperTenthsOfMm {
    std::int32_t width;
    std::int32_t height;
};

class TCustomPaperSize {
public:
    // "Custom." + width + "x" + height + an optional "mm", "cm" or "in", where
    // each dimension is digits with an optional "." and more digits. Matched
    // exactly: case-sensitive, nothing before or after.
    static bool IsCustomPaperName(std::string_view name);

    // Throws ECustomPaperSize (kInvalidCustomPaperFormat) for any other name,
    // and for dimensions with too many digits for a double.
    explicit TCustomPaperSize(std::string_view name);

    double Width() const { return width_; }
    double Height() const { return height_; }
    TPaperUnit Unit() const { return unit_; }

    // Converts both dimensions and takes the target as the unit. A target that
    // is none of the three units changes nothing.
    void ConvertUnit(TPaperUnit target);

    // The size in millimetres, times 10, rounded to the nearest integer; this
    // object keeps its unit. Throws ECustomPaperSize (kCustomPaperOutOfRange)
    // when a value does not fit 32 bits.
    TPaperTenthsOfMm InTenthsOfMm() const;

private:
    double width_ = 0;
    double height_ = 0;
    TPaperUnit unit_ = TPaperUnit::Inches;
};

}  // namespace kalv
