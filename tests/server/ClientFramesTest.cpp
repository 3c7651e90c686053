#include "server/ClientFrames.h"

#include <gtest/gtest.h>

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
        const auto header = ParseClientFrameHeader(c.bytes);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->payloadSize, c.payloadSize);
        EXPECT_EQ(header->headerSize, c.headerSize);
        EXPECT_EQ(header->shortestLength, c.shortestLength);
        EXPECT_EQ(header->FrameSize(), c.headerSize + c.payloadSize);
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
    for (std::size_t cut = 0; cut < frame.size(); ++cut) {
        EXPECT_FALSE(TakeSmallMessage(std::string_view(frame).substr(0, cut), kLargestOwnMessage)) << "cut at " << cut;
    }
    const auto message = TakeSmallMessage(frame, kLargestOwnMessage);
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->text);
    EXPECT_EQ(message->payload, payload);

    const auto largest = TakeSmallMessage(MaskedFrame(TOpcode::Binary, std::string(kLargestOwnMessage, 'L')), 1u << 30);
    ASSERT_TRUE(largest);
    EXPECT_FALSE(largest->text);
    EXPECT_EQ(largest->payload, std::string(kLargestOwnMessage, 'L'));
    EXPECT_FALSE(TakeSmallMessage(MaskedFrame(TOpcode::Binary, std::string(kLargestOwnMessage + 1, 'L')), 1u << 30));
}

}  // namespace
}  // namespace kalv::server
