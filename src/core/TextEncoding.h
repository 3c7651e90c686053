// Text between the encodings pages and devices use.
#pragma once

#include <string>
#include <string_view>

namespace kalv {

// ISO-8859-1 bytes as UTF-8: every byte is the character of the same number.
std::string Latin1ToUtf8(std::string_view bytes);

}  // namespace kalv
