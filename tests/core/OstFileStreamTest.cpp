/*
 * Checks a stream over a shared byte buffer and a window that shows part of another stream as a
 * stream of its own. The window is given a start and an end offset, the end not included, and its
 * position is the inner stream's position minus the start. It keeps no position of its own, so
 * windows over one inner stream move together, and a test has to set the position before it reads.
 * The test bytes equal their offsets, which lets the values read prove the place they came from.
 */
#include "core/OstFileStream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace kalv {
namespace {

// Byte i of the stream holds the value i, so a byte read tells where it came from.
std::shared_ptr<TSharedBufferStream> CountingStream(std::size_t size) {
    // Offsets equal values up to 255 and would repeat after that; the streams made here have 30
    // bytes at most.
    auto bytes = std::make_shared<std::string>(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        (*bytes)[i] = static_cast<char>(i);
    }
    return std::make_shared<TSharedBufferStream>(std::move(bytes));
}

// Returns just the bytes the stream reports as read, so a short read shows up as a shorter vector.
// The 0xEE filler matches no byte of the streams used here: a stream that reports more than it
// wrote is caught by the comparison.
std::vector<int> ReadValues(TStream& stream, std::size_t count) {
    std::vector<unsigned char> buffer(count, 0xEE);
    const std::size_t got = stream.Read(buffer.data(), count);
    return std::vector<int>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
}

// Seeking -2 from the end of 10 bytes gives 8. The read of 5 then returns the two bytes that
// remain and leaves the position at 10, not at 13.
TEST(SharedBufferStream, ReadsSeeksAndStopsAtTheEnd) {
    auto stream = CountingStream(10);
    EXPECT_EQ(stream->Size(), 10);
    EXPECT_EQ(stream->Position(), 0);
    EXPECT_EQ(ReadValues(*stream, 3), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(stream->Seek(-2, TSeekOrigin::End), 8);
    EXPECT_EQ(ReadValues(*stream, 5), (std::vector<int>{8, 9}));
    EXPECT_EQ(stream->Position(), 10);
    // Past the end is a valid position with nothing to read.
    EXPECT_EQ(stream->Seek(5, TSeekOrigin::Current), 15);
    EXPECT_TRUE(ReadValues(*stream, 1).empty());
}

TEST(SharedBufferStream, MessageWithoutBytesIsEmpty) {
    // A null buffer is accepted and acts as a stream of length 0.
    TSharedBufferStream stream(nullptr);
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_TRUE(ReadValues(stream, 4).empty());
}

TEST(StreamWindow, SmallestFrameGivesAOneBytePayload) {
    auto frame = CountingStream(15);
    // The end is 15 - 10 = 5, so the window from 4 to 5 holds the single byte at offset 4, even
    // when 8 are asked for.
    TOstFileStream payload(frame, 4, 15 - 10);
    EXPECT_EQ(payload.Size(), 1);
    payload.SetPosition(0);
    EXPECT_EQ(ReadValues(payload, 8), (std::vector<int>{4}));
}

// GoogleTest builds a new object of this class for each test, so positions do not carry over from
// one test to the next.
class StreamWindowOverThirtyBytes : public ::testing::Test {
protected:
    // Must stay above window_: members are initialized in the order they are declared, and the
    // window is built from this pointer.
    std::shared_ptr<TSharedBufferStream> inner_ = CountingStream(30);
    // Shows the inner bytes 4 to 19, which makes its size 20 - 4 = 16. Ten more inner bytes
    // follow, so a read that ignores the window's end would be noticed.
    TOstFileStream window_{inner_, 4, 20};
};

TEST_F(StreamWindowOverThirtyBytes, MapsPositionZeroToTheStartOffset) {
    EXPECT_EQ(window_.Size(), 16);
    window_.SetPosition(0);
    EXPECT_EQ(inner_->Position(), 4);
    EXPECT_EQ(ReadValues(window_, 3), (std::vector<int>{4, 5, 6}));
    EXPECT_EQ(window_.Position(), 3);
}

TEST_F(StreamWindowOverThirtyBytes, SeeksFromEachOrigin) {
    // Each row gives the position before the seek, the seek itself, and the position expected
    // afterwards in both streams. Inner is window + 4 throughout: from 10, a seek by -2 gives 8 in
    // the window and 12 in the inner stream.
    const struct {
        std::int64_t from;
        std::int64_t offset;
        TSeekOrigin origin;
        std::int64_t window;
        std::int64_t inner;
    } cases[] = {
        {0, 7, TSeekOrigin::Beginning, 7, 11},
        {10, -2, TSeekOrigin::Current, 8, 12},
        {10, 3, TSeekOrigin::Current, 13, 17},
        {0, 0, TSeekOrigin::End, 16, 20},
        {0, -1, TSeekOrigin::End, 15, 19},
        {0, 4, TSeekOrigin::End, 20, 24},  // past the end, like any stream
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.from << " by " << c.offset);
        window_.SetPosition(c.from);
        EXPECT_EQ(window_.Seek(c.offset, c.origin), c.window);
        EXPECT_EQ(inner_->Position(), c.inner);
    }
}

TEST_F(StreamWindowOverThirtyBytes, ReadsStopAtTheWindowsEnd) {
    // Position 16 - 4 = 12 is inner offset 16. Ten bytes are asked for and the inner stream could
    // supply them, but four come back and the inner position stops at 20.
    window_.SetPosition(window_.Size() - 4);
    EXPECT_EQ(ReadValues(window_, 10), (std::vector<int>{16, 17, 18, 19}));
    EXPECT_EQ(window_.Position(), 16);
    EXPECT_TRUE(ReadValues(window_, 10).empty());
    EXPECT_EQ(inner_->Position(), 20);
}

TEST_F(StreamWindowOverThirtyBytes, ReadBufferRefusesToRunPastTheEnd) {
    // Position 14 leaves two bytes, 18 and 19. Where Read would return fewer, ReadBuffer has to
    // fill the whole request or throw, so asking for three fails.
    window_.SetPosition(14);
    unsigned char two[2] = {};
    window_.ReadBuffer(two, 2);
    EXPECT_EQ(two[1], 19);
    window_.SetPosition(14);
    unsigned char three[3] = {};
    EXPECT_THROW(window_.ReadBuffer(three, 3), EStreamError);
}

// The first two targets both come to -1, as 2 - 3 and as 16 - 17. The third adds 16 to the largest
// 64-bit number, which must be refused and not wrap around. After all three the position is still
// 2.
TEST_F(StreamWindowOverThirtyBytes, SeekBeforeTheStartFailsWithoutMoving) {
    window_.SetPosition(2);
    EXPECT_THROW(window_.Seek(-3, TSeekOrigin::Current), EStreamError);
    EXPECT_THROW(window_.Seek(-17, TSeekOrigin::End), EStreamError);
    EXPECT_THROW(window_.Seek(std::numeric_limits<std::int64_t>::max(), TSeekOrigin::End), EStreamError);
    EXPECT_EQ(window_.Position(), 2);
}

TEST_F(StreamWindowOverThirtyBytes, SharesItsPositionWithTheInnerStream) {
    // A second window over the same inner stream sees the move made through the first. Inner
    // position 25 then reads as 25 - 4 = 21, past the window's end at 16, though the inner stream
    // still has bytes there.
    TOstFileStream twin(inner_, 4, 20);
    window_.SetPosition(5);
    EXPECT_EQ(twin.Position(), 5);
    inner_->SetPosition(25);
    EXPECT_EQ(window_.Position(), 21);
    EXPECT_TRUE(ReadValues(window_, 1).empty());
    // Moved before the window by another user: reported, and nothing to read.
    inner_->SetPosition(1);
    EXPECT_EQ(window_.Position(), -3);
    EXPECT_TRUE(ReadValues(window_, 4).empty());
    EXPECT_EQ(inner_->Position(), 1);
}

// Offsets add up: position 0 of the nested window is 3 in the outer one and 4 + 3 = 7 in the inner
// stream. Its last byte, at 5, is therefore inner byte 12.
TEST_F(StreamWindowOverThirtyBytes, NestedWindowComposesOffsets) {
    auto outer = std::make_shared<TOstFileStream>(inner_, 4, 20);
    TOstFileStream nested(outer, 3, 9);
    EXPECT_EQ(nested.Size(), 6);
    nested.SetPosition(0);
    EXPECT_EQ(inner_->Position(), 7);
    EXPECT_EQ(outer->Position(), 3);
    EXPECT_EQ(nested.Seek(-1, TSeekOrigin::End), 5);
    EXPECT_EQ(ReadValues(nested, 4), (std::vector<int>{12}));
}

TEST(StreamWindow, NestedWindowCannotReachPastItsOuterWindow) {
    auto inner = CountingStream(30);
    auto outer = std::make_shared<TOstFileStream>(inner, 4, 10);
    // The outer window is 6 bytes long, so an end of 9 is refused although the inner stream has 30
    // bytes. Bounds are measured against the stream directly underneath.
    EXPECT_THROW(TOstFileStream(outer, 3, 9), EStreamError);
    TOstFileStream nested(outer, 3, 6);
    nested.SetPosition(0);
    EXPECT_EQ(ReadValues(nested, 8), (std::vector<int>{7, 8, 9}));
}

// An end of 0 together with a start of 0 stands for the full length, not for an empty window.
TEST(StreamWindow, StartAndEndZeroIsTheWholeInnerStream) {
    auto inner = CountingStream(12);
    TOstFileStream whole(inner, 0, 0);
    EXPECT_EQ(whole.Size(), 12);
    EXPECT_EQ(whole.Seek(-3, TSeekOrigin::End), 9);
    EXPECT_EQ(inner->Position(), 9);
    EXPECT_EQ(ReadValues(whole, 10), (std::vector<int>{9, 10, 11}));
    whole.SetPosition(2);
    EXPECT_EQ(ReadValues(whole, 2), (std::vector<int>{2, 3}));
}

TEST(StreamWindow, RefusesBoundsOutsideTheInnerStream) {
    const struct {
        std::int64_t start;
        std::int64_t end;
    } cases[] = {{-1, 5}, {6, 5}, {4, 31}, {5, 0}, {31, 31}};
    auto inner = CountingStream(30);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
        EXPECT_THROW(TOstFileStream(inner, c.start, c.end), EStreamError);
    }
    EXPECT_THROW(TOstFileStream(nullptr, 0, 0), EStreamError);
    EXPECT_EQ(TOstFileStream(inner, 30, 30).Size(), 0);
}

// Neither building nor destroying a window seeks, so another user of the inner stream can go on
// reading. The window starts out at 13 - 10 = 3 and not at 0, which is why its users call
// SetPosition first.
TEST(StreamWindow, CreatingAndFreeingLeavesTheInnerStreamWhereItWas) {
    auto inner = CountingStream(30);
    inner->SetPosition(13);
    {
        TOstFileStream window(inner, 10, 20);
        EXPECT_EQ(window.Position(), 3);
    }
    EXPECT_EQ(inner->Position(), 13);
    EXPECT_EQ(ReadValues(*inner, 2), (std::vector<int>{13, 14}));
}

TEST(StreamWindow, PositionsBeyondFourGigabytesStayExact) {
    auto inner = CountingStream(30);
    TOstFileStream window(inner, 4, 20);
    // The low 32 bits of this number are all zero. Cut to 32 bits it would become position 0, and
    // the read below would return a byte.
    const std::int64_t far = std::int64_t{5} << 32;
    EXPECT_EQ(window.Seek(far, TSeekOrigin::Beginning), far);
    EXPECT_EQ(inner->Position(), far + 4);
    EXPECT_TRUE(ReadValues(window, 1).empty());
}

}  // namespace
}  // namespace kalv
