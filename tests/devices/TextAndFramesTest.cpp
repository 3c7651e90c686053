// The texts a session relays and the frames serial bytes are gathered into.
#include "devices/SerialFrames.h"
#include "devices/TextCodecs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kalv::devices {
namespace {

// Each row is checked in both directions, so it may hold only characters up to U+00FF, which
// survive the round trip. The lossy case stands apart below because a question mark cannot be
// turned back.
TEST(TextCodecs, SerialTextIsOneByteACharacterBothWays) {
    struct TCase {
        std::string utf8;
        std::string bytes;
    };
    // In the second row the two bytes C3 A9 encode U+00E9 and become the single byte E9. The third
    // row takes U+0080 and U+00FF, the ends of the two-byte range that fits. The last gives its
    // length because a plain literal would stop at the zero byte.
    const TCase cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xE9"},
        {"\xC2\x80\xC3\xBF", "\x80\xFF"},
        {std::string("\0\x7F", 2), std::string("\0\x7F", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(Utf8ToLatin1(c.utf8), c.bytes);
        EXPECT_EQ(Latin1ToUtf8(c.bytes), c.utf8);
    }
    // Above U+00FF there is no byte: a question mark goes instead.
    EXPECT_EQ(Utf8ToLatin1("1\xE2\x82\xAC 2\xF0\x9F\x98\x80"), "1? 2?");
}

TEST(TextCodecs, TcpTextCutAnywhereIsJoinedAndInvalidBytesBecomeReplacements) {
    const std::string euro = "\xE2\x82\xAC";
    struct TCase {
        std::vector<std::string> pieces;
        std::string decoded;
    };
    // A lead byte waits for the next piece: C3 followed by "(" proves broken, so it is replaced
    // and the "(" is kept. The unfinished pair E2 82 gives one replacement, not two.
    const TCase cases[] = {
        {{"a" + euro.substr(0, 1), euro.substr(1) + "b"}, "a" + euro + "b"},
        {{euro.substr(0, 2), euro.substr(2)}, euro},
        {{"x\xFFy"}, "x\xEF\xBF\xBDy"},
        {{"\xC3", "("}, "\xEF\xBF\xBD("},
        {{"ok\xE2\x82"}, "ok\xEF\xBF\xBD"},  // cut at the very end: replaced when flushed
    };
    for (const auto& c : cases) {
        // The stream carries unfinished bytes from one call to the next, so each case needs its
        // own.
        TUtf8Stream stream;
        std::string decoded;
        for (const auto& piece : c.pieces) decoded += stream.Decode(piece);
        decoded += stream.Flush();
        EXPECT_EQ(decoded, c.decoded);
    }
}

// Each arrival, and the frame it completes (nullopt: none yet).
struct TArrival {
    std::string bytes;
    std::optional<std::string> frame;
};

TEST(SerialFrames, FramesEndWithTheTerminatorAndItsTrailer) {
    struct TCase {
        const char* name;
        std::string terminator;
        std::size_t trailer;
        std::vector<TArrival> arrivals;
    };
    const TCase cases[] = {
        {"two arrivals make one frame", "\r\n", 0, {{"AB", std::nullopt}, {"C\r\n", "ABC\r\n"}}},
        {"a terminator inside waits for one at the end", "\r\n", 0,
         {{"A\r\nB", std::nullopt}, {"C", std::nullopt}, {"\r\n", "A\r\nBC\r\n"}}},
        {"the trailer follows in a later arrival", "\r\n", 2, {{"X\r\n", std::nullopt}, {"12", "X\r\n12"}}},
        {"bytes beyond the trailer go with the frame", "\r\n", 2, {{"X\r\n123", "X\r\n123"}}},
        {"a terminator cut between arrivals", "\r\n", 0, {{"Q\r", std::nullopt}, {"\n", "Q\r\n"}}},
        {"each frame starts afresh", "#", 0, {{"a#", "a#"}, {"b", std::nullopt}, {"#", "b#"}}},
        {"bytes of any value", "\xFF", 0, {{std::string("\0\x80\xFF", 3), std::string("\0\x80\xFF", 3)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit of 1024 is far above any row, so only terminator and trailer can complete a
        // frame here.
        TSerialFrames frames(c.terminator, c.trailer, 1024);
        for (const auto& arrival : c.arrivals) EXPECT_EQ(frames.Add(arrival.bytes), arrival.frame) << arrival.bytes;
    }
}

TEST(SerialFrames, ADeviceThatNeverEndsAFrameCannotGrowTheBuffer) {
    // Eight bytes just fit the limit of 8. The ninth exceeds it, and all nine are handed over
    // without a terminator, which leaves the buffer empty for the lone "\r\n" that follows.
    TSerialFrames frames("\r\n", 0, 8);
    EXPECT_EQ(frames.Add("12345678"), std::nullopt);
    EXPECT_EQ(frames.Add("9"), "123456789");
    EXPECT_EQ(frames.Add("\r\n"), "\r\n");
}

}  // namespace
}  // namespace kalv::devices
