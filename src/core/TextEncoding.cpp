/*
 * Turns single-byte text into UTF-8, at most two bytes for each byte read.
 */
#include "core/TextEncoding.h"

namespace kalv {

std::string Latin1ToUtf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text += c;
        } else {
            // 0xE9 becomes 0xC3 0xA9: the top two bits go into the first byte, the low six into
            // the second.
            text += static_cast<char>(0xC0 | (byte >> 6));
            text += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return text;
}

}  // namespace kalv
