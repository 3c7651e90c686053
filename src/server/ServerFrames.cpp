/*
 * Builds a frame in wire order: the type byte, the length in the shortest of three forms, then the
 * payload unchanged. Everything is appended, so a caller can gather several messages in one
 * buffer.
 */
#include "server/ServerFrames.h"

#include "server/FrameBits.h"

#include <cstdint>

namespace kalv::server {
namespace {

using namespace frame_bits;

constexpr std::uint64_t kLargestShortLength = 125;

// The length in `bytes` bytes, most significant first.
void AppendBigEndian(std::string& out, std::uint64_t value, int bytes) {
    // For 300 in two bytes the shift is 8, then 0, giving 0x01 and 0x2c.
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xff);
    }
}

}  // namespace

void AppendServerFrame(std::string& out, bool text, std::string_view payload) {
    out += static_cast<char>(kFinalBit | (text ? kOpcodeText : kOpcodeBinary));
    const std::uint64_t size = payload.size();
    if (size <= kLargestShortLength) {
        out += static_cast<char>(size);
    } else if (size <= 0xffff) {
        out += static_cast<char>(kLength16);
        AppendBigEndian(out, size, 2);
    } else {
        out += static_cast<char>(kLength64);
        AppendBigEndian(out, size, 8);
    }
    out += payload;
}

}  // namespace kalv::server
