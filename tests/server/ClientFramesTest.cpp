/*
 * Checks how the first bytes of a client's WebSocket frame are judged and how its payload is
 * unmasked, mostly by running tables of frames through one function. MaskedFrame builds the frames
 * a client would send, and Frame puts together those whose header bytes must break a rule.
 * ParseClientFrameHeader describes a complete header even when it is unmasked or wasteful in
 * length, while TakeSmallMessage and OwnBinaryFrame give an empty optional for a frame they do not
 * take. Unmask is tested apart from them, on plain bytes. The tests share no state.
 */
#include "server/ClientFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "RawWebSocketClient.h"

namespace kalv::server {
namespace {

using kalv::test::MaskedFrame;
using kalv::test::TOpcode;

// A frame header by hand: the first byte, then the length byte and what follows it.
std::string Frame(std::uint8_t first, std::string rest) { return static_cast<char>(first) + rest; }

TEST(ClientFramesTest, HeaderOfEachLengthFormAndWhereItEnds) {
    struct TCase {
        std::string bytes;
        std::uint64_t payloadSize;
        std::size_t headerSize;
        bool shortestLength;
    };
    // A header is 2 bytes, plus 0, 2 or 8 bytes of extended length, plus 4 bytes of key if masked:
    // 125 bytes give 2 + 4 = 6, 126 give 2 + 2 + 4 = 8, and 65536, the first size past 16 bits,
    // gives 2 + 8 + 4 = 14. The handmade strings carry an explicit count because they contain zero
    // bytes, and "abcd" is a separate literal because its letters would otherwise be read as part
    // of the hex escape.
    const TCase cases[] = {
        {MaskedFrame(TOpcode::Text, std::string(125, 'a')), 125, 6, true},
        {MaskedFrame(TOpcode::Text, std::string(126, 'a')), 126, 8, true},
        {MaskedFrame(TOpcode::Binary, std::string(65536, 'a')), 65536, 14, true},
        {Frame(0x81, std::string("\xfe\x00\x05" "abcd", 7)), 5, 8, false},  // 5 in the 16-bit form
        {Frame(0x82, std::string("\xff\x00\x00\x00\x00\x00\x00\x01\x00" "abcd", 13)), 256, 14, false},
        {Frame(0x81, std::string("\x05" "hello", 6)), 5, 2, true},  // unmasked: no key
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.payloadSize);
        // The header must be found without its payload: the two handmade masked cases end right
        // after the key, though they announce 5 and 256 bytes.
        const auto header = ParseClientFrameHeader(c.bytes);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->payloadSize, c.payloadSize);
        EXPECT_EQ(header->headerSize, c.headerSize);
        EXPECT_EQ(header->shortestLength, c.shortestLength);
        EXPECT_EQ(header->FrameSize(), c.headerSize + c.payloadSize);
        // One byte short of the header is already too little, so a caller can simply retry when
        // more has arrived.
        for (std::size_t cut = 0; cut < c.headerSize; ++cut) {
            EXPECT_FALSE(ParseClientFrameHeader(std::string_view(c.bytes).substr(0, cut))) << "cut at " << cut;
        }
    }
}

TEST(ClientFramesTest, OnlySmallWholeMaskedDataFramesAreTakenWithoutBeast) {
    constexpr std::uint64_t kLimit = 1000;
    struct TCase {
        const char* name;
        std::string bytes;
        bool taken;
    };
    // UTF-8 is checked for text only, so the same kind of stray bytes passes in a binary frame.
    // 0xc1 is the 0x81 of a final text frame with the reserved bit 0x40 added. In the invalid text
    // 0x28 cannot follow 0xc3, and the truncated one has two of the three bytes of a character.
    const TCase cases[] = {
        {"text", MaskedFrame(TOpcode::Text, "{\"id\":1}"), true},
        {"text in UTF-8", MaskedFrame(TOpcode::Text, "caf\xc3\xa9 \xe2\x82\xac"), true},
        {"binary, any bytes", MaskedFrame(TOpcode::Binary, std::string("\xff\x00\xc3", 3)), true},
        {"empty text", MaskedFrame(TOpcode::Text, ""), true},
        {"at the limit", MaskedFrame(TOpcode::Binary, std::string(kLimit, 'b')), true},
        {"over the limit", MaskedFrame(TOpcode::Binary, std::string(kLimit + 1, 'b')), false},
        {"first fragment", MaskedFrame(TOpcode::Text, "part", false), false},
        {"continuation", MaskedFrame(TOpcode::Continuation, "part"), false},
        {"ping", MaskedFrame(TOpcode::Ping, "p"), false},
        {"close", MaskedFrame(TOpcode::Close, "\x03\xe8"), false},
        {"reserved opcode", MaskedFrame(static_cast<TOpcode>(3), "x"), false},
        {"reserved bit", Frame(0xc1, MaskedFrame(TOpcode::Text, "x").substr(1)), false},
        {"unmasked", Frame(0x81, std::string("\x01x", 2)), false},
        {"length not in its shortest form", Frame(0x81, std::string("\xfe\x00\x01" "abcd" "x", 8)), false},
        {"invalid UTF-8 text", MaskedFrame(TOpcode::Text, "bad \xc3\x28"), false},
        {"truncated UTF-8 text", MaskedFrame(TOpcode::Text, "cut \xe2\x82"), false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Bytes of a following frame are already in the buffer, so the end must come from the
        // header; frameSize then tells how much to consume and leaves "next frame" behind.
        const auto message = TakeSmallMessage(c.bytes + "next frame", kLimit);
        EXPECT_EQ(message.has_value(), c.taken);
        if (message) {
            EXPECT_EQ(message->frameSize, c.bytes.size());
        }
    }
}

TEST(ClientFramesTest, AMessageIsTakenOnlyOnceWholeAndUnmasked) {
    const std::string payload = "{\"id\":\"7\",\"type\":\"ping\"}";
    const std::string frame = MaskedFrame(TOpcode::Text, payload);
    // Unlike OwnBinaryFrame, which is content with the header, this needs the payload to its last
    // byte.
    for (std::size_t cut = 0; cut < frame.size(); ++cut) {
        EXPECT_FALSE(TakeSmallMessage(std::string_view(frame).substr(0, cut), kLargestOwnMessage)) << "cut at " << cut;
    }
    const auto message = TakeSmallMessage(frame, kLargestOwnMessage);
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->text);
    EXPECT_EQ(message->payload, payload);

    // The limit of 1u << 30 is far above the payload, so only kLargestOwnMessage can decide:
    // exactly that size is taken, and one byte more is refused below.
    const auto largest = TakeSmallMessage(MaskedFrame(TOpcode::Binary, std::string(kLargestOwnMessage, 'L')), 1u << 30);
    ASSERT_TRUE(largest);
    EXPECT_FALSE(largest->text);
    EXPECT_EQ(largest->payload, std::string(kLargestOwnMessage, 'L'));
    EXPECT_FALSE(TakeSmallMessage(MaskedFrame(TOpcode::Binary, std::string(kLargestOwnMessage + 1, 'L')), 1u << 30));
}

// A binary frame of any length is read by the connection itself, as long as
// its header keeps every rule; its payload need not be here yet.
TEST(ClientFramesTest, BinaryFramesOfAnyLengthAreReadWithoutBeastWhenTheyKeepTheRules) {
    constexpr std::uint64_t kLimit = 200 * 1024;
    const std::string large(100 * 1024, 'b');
    struct TCase {
        const char* name;
        std::string bytes;
        bool taken;
    };
    // 100 * 1024 bytes need the 64-bit length, hence a 14-byte header: cutting at 14 leaves it
    // whole, cutting at 13 does not. The small frame is 2 + 4 + 6 = 12 bytes, so 9 of them hold
    // the header and half the payload. The two limit cases keep only 20 bytes, which shows that
    // the announced length is compared with the limit, not the bytes received.
    const TCase cases[] = {
        {"large, whole", MaskedFrame(TOpcode::Binary, large), true},
        {"large, header only", MaskedFrame(TOpcode::Binary, large).substr(0, 14), true},
        {"small, payload cut", MaskedFrame(TOpcode::Binary, "abcdef").substr(0, 9), true},
        {"at the limit", MaskedFrame(TOpcode::Binary, std::string(kLimit, 'b')).substr(0, 20), true},
        {"over the limit", MaskedFrame(TOpcode::Binary, std::string(kLimit + 1, 'b')).substr(0, 20), false},
        {"header cut", MaskedFrame(TOpcode::Binary, large).substr(0, 13), false},
        {"text", MaskedFrame(TOpcode::Text, large), false},
        {"first fragment", MaskedFrame(TOpcode::Binary, large, false), false},
        {"continuation", MaskedFrame(TOpcode::Continuation, large), false},
        {"ping", MaskedFrame(TOpcode::Ping, "p"), false},
        {"reserved bit", Frame(0xc2, MaskedFrame(TOpcode::Binary, large).substr(1)), false},
        {"unmasked", Frame(0x82, std::string("\x7e\x01\x00", 3) + std::string(256, 'u')), false},
        {"length not in its shortest form",
         Frame(0x82, std::string("\xff\x00\x00\x00\x00\x00\x00\x01\x00" "abcd", 13) + std::string(256, 'x')), false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto header = OwnBinaryFrame(c.bytes, kLimit);
        EXPECT_EQ(header.has_value(), c.taken);
        if (header) {
            EXPECT_EQ(header->opcode, 2);
            // Two bytes and the 4-byte key are the least a masked header can have.
            EXPECT_GE(header->headerSize, 6u);
        }
    }
}

// Unmasking a payload in pieces, wherever they begin and however long they
// are, gives what unmasking it byte by byte does.
TEST(ClientFramesTest, UnmaskingInPiecesGivesThePayload) {
    const std::array<char, 4> mask = {'\x11', '\x8f', '\x00', '\xe4'};
    std::string payload(1000, '\0');
    // The i / 7 term keeps the bytes from repeating every 256, as i * 37 alone would, so a
    // misplaced piece shows up in the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 37 + i / 7);
    std::string masked = payload;
    for (std::size_t i = 0; i < masked.size(); ++i) masked[i] = static_cast<char>(masked[i] ^ mask[i % 4]);

    for (const std::size_t piece : {1, 3, 4, 5, 31, 32, 33, 64, 100, 1000}) {
        for (const std::size_t first : {0, 1, 2, 3, 30}) {  // a first piece of another length shifts the rest
            SCOPED_TRACE("pieces of " + std::to_string(piece) + " after " + std::to_string(first));
            std::string bytes = masked;
            Unmask(bytes.data(), first, mask, 0);
            // The last argument is the piece's offset in the whole payload, which picks the key
            // byte to begin with (offset % 4). With a first piece of 3 and pieces of 5, they begin
            // at 3, 8 and 13, so at key bytes 3, 0 and 1. The std::min shortens the last piece:
            // 970 bytes in pieces of 64 end with one of 10.
            for (std::size_t at = first; at < bytes.size(); at += piece) {
                Unmask(bytes.data() + at, std::min(piece, bytes.size() - at), mask, at);
            }
            EXPECT_EQ(bytes, payload);
        }
    }
    // Zero length must touch nothing, even with an offset in the middle of the key.
    std::string none;
    Unmask(none.data(), 0, mask, 3);
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace kalv::server
