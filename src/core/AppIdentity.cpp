/*
 * Turns the text values of the build information into the product's identity, afresh on each call.
 * The names pass through ResolveIdentityValue, each with its own placeholder and fallback. The
 * port goes through ParsePortText, which needs no placeholder because text that is not a number
 * already gives the fallback.
 */
#include "core/AppIdentity.h"

#include "core/BuildInfo.h"

#include <charconv>

namespace kalv {

std::string ResolveIdentityValue(std::string_view value, std::string_view placeholder,
                                 std::string_view fallback) {
    return std::string(value == placeholder ? fallback : value);
}

std::uint16_t ParsePortText(std::string_view text) {
    unsigned long number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The number must fill the whole text: "8443" gives 8443, but "8443 " stops at the blank and
    // "70000" is above 65535, so both give 29443.
    if (ec != std::errc() || end != text.data() + text.size() || number == 0 || number > 65535) {
        return kFallbackPort;
    }
    return static_cast<std::uint16_t>(number);
}

std::string ProductName() {
    return ResolveIdentityValue(build::kProductName, "{product_name}", "KALV DEBUG MODE");
}

std::string InternalName() {
    return ResolveIdentityValue(build::kInternalName, "{internal_name}", "kalvdebug");
}

std::string CompanyName() {
    return ResolveIdentityValue(build::kCompanyName, "{company_name}", "COMPANY");
}

std::string ShortCompanyName() {
    return ResolveIdentityValue(build::kShortCompanyName, "{short_company_name}", "SHORTCOMPANY");
}

std::string CompanyCountry() {
    return ResolveIdentityValue(build::kCompanyCountry, "{company_country}", "AR");
}

std::string Website() {
    return ResolveIdentityValue(build::kWebsite, "{website}", "https://www.example.com");
}

std::uint16_t DefaultPort() {
    return ParsePortText(build::kDefaultPort);
}

}  // namespace kalv
