#include "server/ReadAhead.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "RawWebSocketClient.h"

namespace kalv::server {
namespace {

using kalv::test::MaskedFrame;
using kalv::test::TOpcode;

void Read(TReadAhead& readAhead, const std::string& bytes) {
    const auto room = readAhead.Room();
    ASSERT_GE(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    readAhead.Commit(bytes.size());
}

// What Beast gets from one read of `size` bytes at most.
std::string GiveToBeast(TReadAhead& readAhead, std::size_t size) {
    std::string into(size, '\0');
    into.resize(readAhead.GiveToBeast(boost::asio::buffer(into)));
    return into;
}

// Beast never gets a byte of the frame after the one it is in, however large
// its reads, so once it has a whole message the rest is still here.
TEST(ReadAheadTest, BeastIsGivenOneFrameAtATime) {
    const std::string ping = MaskedFrame(TOpcode::Ping, "p");
    const std::string request = MaskedFrame(TOpcode::Text, "echo:after");
    TReadAhead readAhead;
    Read(readAhead, ping + request);
    EXPECT_EQ(GiveToBeast(readAhead, 1536), ping);
    EXPECT_TRUE(readAhead.AtFrameBoundary());
    EXPECT_EQ(readAhead.Bytes(), request);

    EXPECT_EQ(GiveToBeast(readAhead, 4), request.substr(0, 4));  // Beast's read was smaller
    EXPECT_FALSE(readAhead.AtFrameBoundary());
    EXPECT_EQ(GiveToBeast(readAhead, 1536), request.substr(4));
    EXPECT_TRUE(readAhead.AtFrameBoundary());
    EXPECT_TRUE(readAhead.Empty());
}

TEST(ReadAheadTest, NothingIsGivenUntilTheNextHeaderIsWhole) {
    const std::string frame = MaskedFrame(TOpcode::Binary, std::string(300, 'x'));  // a 8-byte header
    TReadAhead readAhead;
    Read(readAhead, frame.substr(0, 3));
    EXPECT_EQ(readAhead.ForBeast(), 0u);
    EXPECT_EQ(readAhead.DirectReadLimit(), 0u);  // read more into the read-ahead first
    Read(readAhead, frame.substr(3, 7));
    EXPECT_EQ(GiveToBeast(readAhead, 1536), frame.substr(0, 10));
    // The rest of the frame may go straight into Beast's buffer, no further.
    EXPECT_EQ(readAhead.DirectReadLimit(), frame.size() - 10);
    readAhead.ReadByBeast(frame.size() - 10);
    EXPECT_TRUE(readAhead.AtFrameBoundary());
    EXPECT_EQ(readAhead.DirectReadLimit(), 0u);
}

TEST(ReadAheadTest, FramesTakenWithoutBeastLeaveTheRestForLater) {
    const std::string first = MaskedFrame(TOpcode::Text, "one");
    const std::string second = MaskedFrame(TOpcode::Text, "two");
    TReadAhead readAhead;
    Read(readAhead, first + second.substr(0, 2));
    readAhead.Consume(first.size());
    EXPECT_EQ(readAhead.Bytes(), second.substr(0, 2));
    Read(readAhead, second.substr(2));  // the beginning is kept in front of the new bytes
    EXPECT_EQ(readAhead.Bytes(), second);
    readAhead.Consume(second.size());
    EXPECT_TRUE(readAhead.Empty());
}

// The rest of a frame given up is dropped however it arrives: in the bytes
// already here, over several reads, or together with the next frame, which
// Beast then gets whole from its header on.
TEST(ReadAheadTest, TheRestOfAFrameGivenUpIsDroppedBeforeBeastReadsOn) {
    const std::string rest(3000, 'r');
    const std::string next = MaskedFrame(TOpcode::Close, "\x03\xe8");
    struct TCase {
        const char* name;
        std::size_t alreadyHere;           // of the rest, before Skip
        std::vector<std::size_t> reads;    // what each later read brings of rest + next
    };
    const TCase cases[] = {
        {"all here", rest.size(), {next.size()}},
        {"none here, one read", 0, {rest.size() + next.size()}},
        {"some here, several reads", 1000, {500, 1499, 1, next.size()}},
        {"the next header cut", 2999, {1 + 1, next.size() - 1}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = rest + next;
        TReadAhead readAhead;
        Read(readAhead, bytes.substr(0, c.alreadyHere));
        readAhead.Skip(rest.size());
        std::size_t at = c.alreadyHere;
        std::string given;
        for (const std::size_t size : c.reads) {
            Read(readAhead, bytes.substr(at, size));
            at += size;
            given += GiveToBeast(readAhead, 1536);
        }
        EXPECT_EQ(at, bytes.size());
        EXPECT_EQ(given, next);
        EXPECT_TRUE(readAhead.Empty());
        EXPECT_TRUE(readAhead.AtFrameBoundary());
    }
}

}  // namespace
}  // namespace kalv::server
