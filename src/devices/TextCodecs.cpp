/*
 * Turns UTF-8 text into single bytes for devices, and decodes UTF-8 that arrives in arbitrary
 * pieces. Both directions share one table of lead bytes. The stream decoder holds back an
 * unfinished last character and puts it in front of the next piece, so one instance must serve one
 * stream, in order.
 */
#include "devices/TextCodecs.h"

#include "core/AppUtils.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace kalv::devices {

namespace {

// The length of the sequence a lead byte starts; 0 for a byte that starts none.
std::size_t SequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Where a character cut by the end of the bytes begins; bytes.size() when none is.
std::size_t CutCharacterStart(std::string_view bytes) {
    // The longest sequence has four bytes, so a cut one shows at most three.
    const std::size_t lookBack = bytes.size() < 3 ? bytes.size() : 3;
    for (std::size_t back = 1; back <= lookBack; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t length = SequenceLength(byte);
        // For a piece ending in E2 82, the lead is found at back 2 and needs 3 bytes, so the cut
        // starts there. With E2 82 AC it is found at back 3, and nothing is held back.
        return length > back ? bytes.size() - back : bytes.size();
    }
    return bytes.size();
}

}  // namespace

std::string Utf8ToLatin1(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = SequenceLength(lead);
        if (length == 1) {
            bytes += static_cast<char>(lead);
            ++i;
            continue;
        }
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (valid && length == 2) {
            // C3 A9 gives (3 << 6) | 0x29 = 0xE9, one byte; C4 80 gives 0x100, which does not fit
            // and becomes "?".
            const std::uint32_t code = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            bytes += code <= 0xFF ? static_cast<char>(code) : '?';
        } else {
            bytes += '?';
        }
        // After an invalid byte only that byte is skipped, so a good character right behind it is
        // still read.
        i += valid ? length : 1;
    }
    return bytes;
}

std::string TUtf8Stream::Decode(std::string_view bytes) {
    std::string joined = tail_;
    joined.append(bytes);
    const std::size_t cut = CutCharacterStart(joined);
    tail_ = joined.substr(cut);
    joined.resize(cut);
    return DecodeUtf8(joined);
}

std::string TUtf8Stream::Flush() {
    // Emptied as it is taken, so a second call returns nothing.
    const std::string tail = std::exchange(tail_, {});
    return tail.empty() ? std::string() : DecodeUtf8(tail);
}

}  // namespace kalv::devices
