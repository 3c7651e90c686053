// The bits of a WebSocket frame header that both the frames the server writes
// (ServerFrames.h) and those it reads itself (ClientFrames.h) use.
#pragma once

#include <cstdint>

namespace kalv::server::frame_bits {

inline constexpr std::uint8_t kFinalBit = 0x80;
inline constexpr std::uint8_t kOpcodeText = 0x1;
inline constexpr std::uint8_t kOpcodeBinary = 0x2;
inline constexpr std::uint8_t kLength16 = 126;  // the length follows in 2 bytes
inline constexpr std::uint8_t kLength64 = 127;  // the length follows in 8 bytes

}  // namespace kalv::server::frame_bits
