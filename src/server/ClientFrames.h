// WebSocket frames as a client sends them (RFC 6455, section 5.2), read far
// enough for the connection to take the common messages itself: one small,
// whole, masked text or binary frame, and one binary frame of any length that
// the connection reads on its own. Every other frame, and every frame that
// breaks a rule, is left to Beast, which answers it as it always has.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kalv::server {

// The largest message the connection takes without Beast, and the longest
// header a frame can have (2 bytes, a 64-bit length, the masking key).
inline constexpr std::size_t kLargestOwnMessage = 64 * 1024;
inline constexpr std::size_t kLongestFrameHeader = 14;

struct TClientFrameHeader {
    bool final = false;
    std::uint8_t reserved = 0;  // RSV1 to RSV3, as the first byte carries them
    std::uint8_t opcode = 0;
    bool masked = false;
    bool shortestLength = true;  // the length in the fewest bytes, as RFC 6455 requires
    std::uint64_t payloadSize = 0;
    std::size_t headerSize = 0;  // the masking key included
    std::array<char, 4> mask{};

    // Header and payload; saturates rather than wrapping for absurd lengths.
    std::uint64_t FrameSize() const;
};

// The header at the front of bytes; nullopt while bytes hold only part of it.
std::optional<TClientFrameHeader> ParseClientFrameHeader(std::string_view bytes);

struct TSmallMessage {
    bool text = false;
    std::string payload;  // unmasked
    std::size_t frameSize = 0;  // what it took of the bytes
};

// The message at the front of bytes, when it is one the connection takes
// itself: a final text or binary frame, masked, no reserved bits, the length in
// its shortest form, whole in bytes, at most maxPayload bytes (and at most
// kLargestOwnMessage), a text in valid UTF-8. Anything else is nullopt.
std::optional<TSmallMessage> TakeSmallMessage(std::string_view bytes, std::uint64_t maxPayload);

// The header at the front of bytes when its frame is a binary message the
// connection reads itself, whatever its length: final, masked, no reserved
// bits, the length in its shortest form, at most maxPayload bytes. Its payload
// may still be on its way. Text is left to Beast, which checks its UTF-8 as it
// arrives.
std::optional<TClientFrameHeader> OwnBinaryFrame(std::string_view bytes, std::uint64_t maxPayload);

// Unmasks size bytes in place; offset tells where they lie in the payload.
void Unmask(char* bytes, std::size_t size, const std::array<char, 4>& mask, std::uint64_t offset);

}  // namespace kalv::server
