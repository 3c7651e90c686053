// The product's identity: names, maker and default port, as the build wrote them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kalv {

std::string ProductName();
std::string InternalName();
std::string CompanyName();
std::string ShortCompanyName();
std::string CompanyCountry();
std::string Website();
std::uint16_t DefaultPort();

// A build that did not fill a value in leaves its "{...}" placeholder; such a
// value is replaced by the fallback, a filled-in value is kept as it is.
std::string ResolveIdentityValue(std::string_view value, std::string_view placeholder,
                                 std::string_view fallback);

// The port number in the text; kFallbackPort when the text holds no number
// from 1 to 65535.
inline constexpr std::uint16_t kFallbackPort = 29443;
std::uint16_t ParsePortText(std::string_view text);

}  // namespace kalv
