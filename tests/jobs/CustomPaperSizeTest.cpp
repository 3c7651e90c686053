/*
 * Checks how a custom paper name becomes a size: the form a name must have, the unit it carries,
 * conversion to another unit and the whole tenths of a millimetre handed to printers. The static
 * name check judges the form alone, and the constructor also throws when a number is too large for
 * a double. Conversion changes the object in place, while the tenths are computed from it and
 * leave its unit as it was. Tables drive most tests, and each row builds its own size, so rounding
 * in one row cannot reach the next.
 */
#include "jobs/CustomPaperSize.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

namespace kalv {
namespace {

struct TNameCase {
    const char* name;
    double width;
    double height;
    TPaperUnit unit;
};

// A name without a unit is in inches, so 4x6 and 4x6in are the same size. Leading and trailing
// zeros are harmless (007 is 7 and 08.250 is 8.25), and a size of zero is accepted.
const TNameCase kValidNames[] = {
    {"Custom.100x150mm", 100, 150, TPaperUnit::Millimetres},
    {"Custom.4x6", 4, 6, TPaperUnit::Inches},
    {"Custom.4x6in", 4, 6, TPaperUnit::Inches},
    {"Custom.10.5x29.7cm", 10.5, 29.7, TPaperUnit::Centimetres},
    {"Custom.0x0", 0, 0, TPaperUnit::Inches},
    {"Custom.007x08.250mm", 7, 8.25, TPaperUnit::Millimetres},
};

// Each name breaks the form in one place: letter case, a missing dot or number, a point without
// digits on both sides, a comma, a sign, an exponent, a space, a third number, or an unknown or
// doubled unit.
const char* const kInvalidNames[] = {
    "custom.4x6",   "Custom.4X6",    "Custom.4x6pt",  "Custom.4,5x6",  "Custom.x6",
    "Custom.4x",    "Custom.4.x6",   "Custom.4x6.",   "Custom..5x6",   "Custom.4x6MM",
    " Custom.4x6",  "Custom.4x6 ",   "Custom.4x6mmx", "Custom.-4x6",   "Custom.4x6x8",
    "Custom.",      "",              "Custom4x6",     "Custom.4x6cmm", "Custom.1e3x6",
};

TEST(CustomPaperSize, ReadsWidthHeightAndUnitFromTheName) {
    for (const auto& c : kValidNames) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(TCustomPaperSize::IsCustomPaperName(c.name));
        const TCustomPaperSize size(c.name);
        EXPECT_DOUBLE_EQ(size.Width(), c.width);
        EXPECT_DOUBLE_EQ(size.Height(), c.height);
        EXPECT_EQ(size.Unit(), c.unit);
    }
}

// The static check and the constructor must agree on these names, so that a caller who tests a
// name first gets the same verdict as one who catches the exception.
TEST(CustomPaperSize, RefusesNamesOfAnyOtherForm) {
    for (const char* name : kInvalidNames) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(TCustomPaperSize::IsCustomPaperName(name));
        try {
            TCustomPaperSize size(name);
            ADD_FAILURE() << "accepted";
        } catch (const ECustomPaperSize& error) {
            EXPECT_EQ(std::string(error.what()), kInvalidCustomPaperFormat);
        }
    }
}

TEST(CustomPaperSize, LongInputsAreRefusedOrReadWithoutTrouble) {
    // The digits alone lack the x and a height, so this name fails on its form. Its length would
    // expose a matcher that recurses once per character.
    const std::string digits(100000, '9');
    EXPECT_FALSE(TCustomPaperSize::IsCustomPaperName("Custom." + digits));
    // Well formed, but no double holds the width.
    const std::string huge = "Custom." + digits + "x1";
    EXPECT_TRUE(TCustomPaperSize::IsCustomPaperName(huge));
    // A true answer from the name check is therefore no promise that the constructor succeeds;
    // callers still have to handle the exception.
    EXPECT_THROW(TCustomPaperSize{huge}, ECustomPaperSize);
}

TEST(CustomPaperSize, DecimalPointDoesNotDependOnTheLocale) {
    // Machines often carry no locale with a decimal comma: build one.
    test::TTempDir locales;
    const std::string command = "localedef -i de_DE -f UTF-8 '" +
                                (locales / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        GTEST_SKIP() << "localedef cannot build de_DE.UTF-8 here";
    }
    // The C library looks in LOCPATH for compiled locales, so this has to be set before setlocale
    // asks for the one just built.
    test::TEnvGuard localePath("LOCPATH", locales.Path().string());
    // Copied into a string because a later setlocale call may overwrite the text the returned
    // pointer refers to.
    const std::string old = std::setlocale(LC_NUMERIC, nullptr);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    // Both readings happen while the decimal comma is in force, and their results are checked
    // after the old locale is back.
    const TCustomPaperSize size("Custom.10.5x29.7cm");
    const bool acceptsComma = TCustomPaperSize::IsCustomPaperName("Custom.10,5x29,7cm");
    std::setlocale(LC_NUMERIC, old.c_str());
    EXPECT_DOUBLE_EQ(size.Width(), 10.5);
    EXPECT_DOUBLE_EQ(size.Height(), 29.7);
    EXPECT_FALSE(acceptsComma);
}

TEST(CustomPaperSize, ConvertsBetweenEveryPairOfUnits) {
    // The expected values follow from 25.4 mm to the inch: 4 inches are 101.6 mm, and 100 mm are
    // 100 / 25.4 inches, about 3.937.
    const struct {
        const char* name;
        TPaperUnit target;
        double width;
        double height;
    } cases[] = {
        {"Custom.100x150mm", TPaperUnit::Millimetres, 100, 150},
        {"Custom.100x150mm", TPaperUnit::Centimetres, 10, 15},
        {"Custom.100x150mm", TPaperUnit::Inches, 100 / 25.4, 150 / 25.4},
        {"Custom.10.5x29.7cm", TPaperUnit::Millimetres, 105, 297},
        {"Custom.10.5x29.7cm", TPaperUnit::Inches, 10.5 / 2.54, 29.7 / 2.54},
        {"Custom.4x6", TPaperUnit::Millimetres, 101.6, 152.4},
        {"Custom.4x6", TPaperUnit::Centimetres, 10.16, 15.24},
        {"Custom.4x6", TPaperUnit::Inches, 4, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " to unit " << static_cast<int>(c.target));
        TCustomPaperSize size(c.name);
        size.ConvertUnit(c.target);
        EXPECT_DOUBLE_EQ(size.Width(), c.width);
        EXPECT_DOUBLE_EQ(size.Height(), c.height);
        EXPECT_EQ(size.Unit(), c.target);
    }
    TCustomPaperSize millimetres("Custom.100x150mm");
    millimetres.ConvertUnit(TPaperUnit::Inches);
    EXPECT_NEAR(millimetres.Width(), 3.937, 0.0005);
    EXPECT_NEAR(millimetres.Height(), 5.906, 0.0005);
}

TEST(CustomPaperSize, UnknownTargetUnitChangesNothing) {
    TCustomPaperSize size("Custom.4x6");
    // The value 3 names no unit, so the call must return quietly and leave both the numbers and
    // the unit alone.
    size.ConvertUnit(static_cast<TPaperUnit>(3));
    EXPECT_DOUBLE_EQ(size.Width(), 4);
    EXPECT_EQ(size.Unit(), TPaperUnit::Inches);
}

TEST(CustomPaperSize, GivesPrintersWholeTenthsOfAMillimetre) {
    // Values are rounded to the nearest tenth, not cut off: 3.14159 inches times 254 is 797.96,
    // which gives 798, and 2.71828 inches is 690.44, which gives 690. The last row lands exactly
    // on the largest 32-bit integer.
    const struct {
        const char* name;
        std::int32_t width;
        std::int32_t height;
    } cases[] = {
        {"Custom.4x6", 1016, 1524},
        {"Custom.100x150mm", 1000, 1500},
        {"Custom.10.5x29.7cm", 1050, 2970},
        {"Custom.3.14159x2.71828", 798, 690},
        {"Custom.0x0", 0, 0},
        {"Custom.214748364.7x0mm", 2147483647, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TCustomPaperSize size(c.name);
        const TPaperTenthsOfMm tenths = size.InTenthsOfMm();
        EXPECT_EQ(tenths.width, c.width);
        EXPECT_EQ(tenths.height, c.height);
        EXPECT_EQ(size.Unit(), TCustomPaperSize(c.name).Unit()) << "the unit is kept";
    }
    // 214748364.8 mm is 2147483648 tenths, one more than a signed 32-bit integer holds. It must
    // throw and not wrap to a negative size.
    EXPECT_THROW(TCustomPaperSize("Custom.214748364.8x1mm").InTenthsOfMm(), ECustomPaperSize);
    EXPECT_THROW(TCustomPaperSize("Custom.99999999999x1").InTenthsOfMm(), ECustomPaperSize);
}

}  // namespace
}  // namespace kalv
