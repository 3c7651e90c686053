// The texts a device session relays: serial devices speak ISO-8859-1 (one
// character a byte), TCP peers UTF-8 that may arrive cut anywhere.
#pragma once

#include "core/TextEncoding.h"

#include <string>
#include <string_view>

namespace kalv::devices {

// From the device: kalv::Latin1ToUtf8 (core/TextEncoding.h).
// Each character of the UTF-8 text as one byte; a character above U+00FF,
// and a byte that is not valid UTF-8, becomes "?".
std::string Utf8ToLatin1(std::string_view text);

// Decodes UTF-8 that arrives in pieces: a character cut at the end of one
// piece is completed by the next; whatever is not valid UTF-8 becomes U+FFFD.
class TUtf8Stream {
public:
    std::string Decode(std::string_view bytes);
    // What is left of a cut character at the end, as U+FFFD; empty when nothing is.
    std::string Flush();

private:
    std::string tail_;
};

}  // namespace kalv::devices
