/*
 * Reads the front of a client's bytes as a WebSocket frame header and decides whether the frame
 * can be taken without Beast. ParseClientFrameHeader extracts the fields without judging them, and
 * IsOwnDataFrame applies the rules both takers share. TakeSmallMessage needs the whole frame and
 * returns an unmasked copy, while OwnBinaryFrame needs only the header. No state is kept between
 * calls, and nullopt does not tell an incomplete frame from a declined one.
 */
#include "server/ClientFrames.h"

#include "server/FrameBits.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/beast/websocket/detail/utf8_checker.hpp>

namespace kalv::server {
namespace {

using namespace frame_bits;

constexpr std::uint8_t kReservedBits = 0x70;
constexpr std::uint8_t kOpcodeBits = 0x0f;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::uint8_t kLengthBits = 0x7f;
constexpr std::size_t kMaskSize = 4;

// The cast matters where char is signed: a byte of 0x80 or more would otherwise widen to a
// negative number and spoil the OR in BigEndian.
std::uint8_t Byte(std::string_view bytes, std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); }

// The caller makes sure that count bytes are there; up to 8 fit the result. The bytes 0x01 0x2c
// give 300.
std::uint64_t BigEndian(std::string_view bytes, std::size_t at, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        value = (value << 8) | Byte(bytes, at + i);
    }
    return value;
}

// The rules every frame the connection takes itself keeps, of any length.
bool IsOwnDataFrame(const TClientFrameHeader& header, std::uint64_t maxPayload) {
    return header.final && header.reserved == 0 && header.masked && header.shortestLength &&
           (header.opcode == kOpcodeText || header.opcode == kOpcodeBinary) && header.payloadSize <= maxPayload;
}

}  // namespace

std::uint64_t TClientFrameHeader::FrameSize() const {
    // Compares against the room left instead of adding first, since the sum could wrap to a small
    // size that looks complete.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - headerSize;
    return payloadSize > room ? std::numeric_limits<std::uint64_t>::max() : headerSize + payloadSize;
}

std::optional<TClientFrameHeader> ParseClientFrameHeader(std::string_view bytes) {
    if (bytes.size() < 2) {
        return std::nullopt;
    }
    TClientFrameHeader header;
    header.final = (Byte(bytes, 0) & kFinalBit) != 0;
    header.reserved = Byte(bytes, 0) & kReservedBits;
    header.opcode = Byte(bytes, 0) & kOpcodeBits;
    header.masked = (Byte(bytes, 1) & kMaskBit) != 0;
    const std::uint8_t length = Byte(bytes, 1) & kLengthBits;
    const std::size_t lengthBytes = length == kLength16 ? 2 : length == kLength64 ? 8 : 0;
    // A masked frame of 300 bytes has a header of 2 + 2 + 4 = 8 bytes.
    header.headerSize = 2 + lengthBytes + (header.masked ? kMaskSize : 0);
    // The first two bytes tell how long the header is; this check covers the extended length and
    // the key read below.
    if (bytes.size() < header.headerSize) {
        return std::nullopt;
    }
    header.payloadSize = lengthBytes == 0 ? length : BigEndian(bytes, 2, lengthBytes);
    // A payload of 125 sent in the 2-byte form fails, and so does 65535 in the 8-byte form, where
    // 65536 passes.
    header.shortestLength = (length == kLength16 && header.payloadSize >= kLength16) ||
                            (length == kLength64 && header.payloadSize > 0xffff) || lengthBytes == 0;
    if (header.masked) {
        std::copy_n(bytes.data() + 2 + lengthBytes, kMaskSize, header.mask.begin());
    }
    return header;
}

std::optional<TSmallMessage> TakeSmallMessage(std::string_view bytes, std::uint64_t maxPayload) {
    const auto header = ParseClientFrameHeader(bytes);
    // The order counts: the header is dereferenced only once it exists, and the payload is capped
    // before its size is used.
    if (!header || !IsOwnDataFrame(*header, std::min<std::uint64_t>(maxPayload, kLargestOwnMessage)) ||
        bytes.size() < header->FrameSize()) {
        return std::nullopt;
    }
    TSmallMessage message;
    message.text = header->opcode == kOpcodeText;
    message.frameSize = static_cast<std::size_t>(header->FrameSize());
    message.payload.assign(bytes.data() + header->headerSize, static_cast<std::size_t>(header->payloadSize));
    // Must come before the UTF-8 check, which needs the real text.
    Unmask(message.payload.data(), message.payload.size(), header->mask, 0);
    if (message.text &&
        !boost::beast::websocket::detail::check_utf8(message.payload.data(), message.payload.size())) {
        return std::nullopt;
    }
    return message;
}

std::optional<TClientFrameHeader> OwnBinaryFrame(std::string_view bytes, std::uint64_t maxPayload) {
    const auto header = ParseClientFrameHeader(bytes);
    if (!header || header->opcode != kOpcodeBinary || !IsOwnDataFrame(*header, maxPayload)) {
        return std::nullopt;
    }
    return header;
}

void Unmask(char* bytes, std::size_t size, const std::array<char, 4>& mask, std::uint64_t offset) {
    std::array<char, kMaskSize> key;  // key[i % 4] applies to bytes[i]
    for (std::size_t i = 0; i < kMaskSize; ++i) {
        // Turns the key to where this piece starts: at offset 5 it becomes mask bytes 1, 2, 3, 0.
        key[i] = mask[(offset + i) % kMaskSize];
    }
    std::size_t at = 0;
    // Long runs a block at a time, the key repeated over it: the compiler
    // turns that into vector operations, several times as fast as a byte (or
    // a key) at a time.
    constexpr std::size_t kBlock = 32;
    if (size >= kBlock) {
        std::array<char, kBlock> repeated;
        for (std::size_t i = 0; i < kBlock; i += kMaskSize) {
            std::memcpy(repeated.data() + i, key.data(), kMaskSize);
        }
        // at never passes size, so the subtraction cannot wrap. For 70 bytes this runs twice and
        // leaves 6.
        for (; size - at >= kBlock; at += kBlock) {
            for (std::size_t i = 0; i < kBlock; ++i) {
                bytes[at + i] = static_cast<char>(bytes[at + i] ^ repeated[i]);
            }
        }
    }
    // at is 0 or a multiple of 32 here, so at % kMaskSize still meets the right key byte.
    for (; at < size; ++at) {
        bytes[at] = static_cast<char>(bytes[at] ^ key[at % kMaskSize]);
    }
}

}  // namespace kalv::server
