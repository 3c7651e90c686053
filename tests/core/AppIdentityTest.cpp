/*
 * Pins the built-in identity values and the two rules that guard build-time text: a value still
 * equal to its placeholder gives way to a fallback, and port text that is not a usable number
 * gives the default port.
 */
#include "core/AppIdentity.h"

#include <gtest/gtest.h>

namespace kalv {
namespace {

TEST(AppIdentity, BuildDefaultsGiveTheProductIdentity) {
    EXPECT_EQ(ProductName(), "Calvane");
    EXPECT_EQ(InternalName(), "kalv");
    EXPECT_EQ(CompanyName(), "Ostervane SRL");
    EXPECT_EQ(ShortCompanyName(), "Ostervane");
    EXPECT_EQ(CompanyCountry(), "AR");
    EXPECT_EQ(DefaultPort(), 29443);
}

TEST(AppIdentity, WebsiteLeftAtItsPlaceholderFallsBack) {
    EXPECT_EQ(Website(), "https://www.example.com");
}

TEST(AppIdentity, OnlyTheExactPlaceholderIsReplaced) {
    EXPECT_EQ(ResolveIdentityValue("{product_name}", "{product_name}", "KALV DEBUG MODE"),
              "KALV DEBUG MODE");
    // The comparison is case-sensitive, and an empty value below is kept as it is.
    EXPECT_EQ(ResolveIdentityValue("{Product_Name}", "{product_name}", "KALV DEBUG MODE"),
              "{Product_Name}");
    EXPECT_EQ(ResolveIdentityValue("Calvane", "{product_name}", "KALV DEBUG MODE"), "Calvane");
    EXPECT_EQ(ResolveIdentityValue("", "{product_name}", "KALV DEBUG MODE"), "");
}

TEST(AppIdentity, PortTextWithoutAUsableNumberGivesTheFallbackPort) {
    // The whole text must be a number from 1 to 65535: "12ab" is not read as 12, and 65536, which
    // would wrap to 0 in 16 bits, falls back.
    const struct {
        const char* text;
        std::uint16_t port;
    } cases[] = {
        {"29443", 29443}, {"8080", 8080}, {"65535", 65535}, {"0", 29443},
        {"", 29443},      {"abc", 29443}, {"65536", 29443}, {"12ab", 29443},
        {"-1", 29443},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParsePortText(c.text), c.port);
    }
}

}  // namespace
}  // namespace kalv
