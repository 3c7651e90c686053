#include "server/MessageBuffer.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include <cstring>
#include <string>
#include <vector>

using kalv::server::TMessageBuffer;

namespace {

// Writes `text` into the buffer the way a reader does: prepare, fill, commit.
void Receive(TMessageBuffer& buffer, const std::string& text, std::size_t chunk) {
    for (std::size_t done = 0; done < text.size();) {
        const std::size_t n = std::min(chunk, text.size() - done);
        std::size_t copied = 0;
        for (const auto& part : buffer.prepare(n)) {
            std::memcpy(part.data(), text.data() + done + copied, part.size());
            copied += part.size();
        }
        EXPECT_EQ(copied, n);
        buffer.commit(n);
        done += n;
    }
}

std::string Pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

}  // namespace

TEST(MessageBuffer, MessagesComeOutWholeWhateverTheirSizeAndChunks) {
    struct TCase {
        std::size_t size;
        std::size_t chunk;
    };
    const TCase cases[] = {
        {0, 1},
        {5, 64 * 1024},
        {64 * 1024, 1000},
        {3 * 1024 * 1024 + 12345, 64 * 1024},  // grows step by step
        {2 * 1024 * 1024, 1024 * 1024 + 3},
    };
    TMessageBuffer buffer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string text = Pattern(c.size);
        Receive(buffer, text, c.chunk);
        EXPECT_EQ(buffer.size(), c.size);
        EXPECT_EQ(boost::asio::buffer_size(buffer.data()), c.size);
        EXPECT_EQ(buffer.Take().View(), text);
        EXPECT_EQ(buffer.size(), 0u);  // and the same buffer serves the next message
    }
}

TEST(MessageBuffer, OnlyCommittedBytesCountAndConsumeDropsFromTheFront) {
    TMessageBuffer buffer;
    const std::string text = Pattern(64 * 1024 + 100);
    Receive(buffer, text, 4096);
    buffer.prepare(500);
    buffer.commit(0);  // a read that brought nothing
    EXPECT_EQ(buffer.size(), text.size());

    buffer.consume(64 * 1024 + 10);
    EXPECT_EQ(buffer.Take().View(), text.substr(64 * 1024 + 10));
    Receive(buffer, "next", 2);
    buffer.consume(100);
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(MessageBuffer, AnnouncedBytesAreRoomMadeOnceSoTheMessageNeverMoves) {
    TMessageBuffer buffer;
    const std::string text = Pattern(5 * 1024 * 1024);
    Receive(buffer, text.substr(0, 1000), 1000);
    buffer.ExpectMore(text.size() - 1000);
    const char* const start = static_cast<const char*>(buffer.data()[0].data());
    Receive(buffer, text.substr(1000), 64 * 1024);
    EXPECT_EQ(buffer.data()[0].data(), start);  // no reallocation after the announcement
    const kalv::TSharedBytes message = buffer.Take();
    EXPECT_EQ(message.data(), start);           // and none when it is handed on
    EXPECT_EQ(message.View(), text);
}

// A message in many frames (a browser sends a long one in pieces) announces
// each frame as it comes: the block grows by half again, so the message is
// moved a few times in all, not once per frame.
TEST(MessageBuffer, AMessageInManyFramesIsMovedAFewTimesNotOncePerFrame) {
    TMessageBuffer buffer;
    constexpr std::size_t kFrame = 64 * 1024;
    constexpr std::size_t kFrames = 400;
    const std::string frame = Pattern(kFrame);
    std::size_t moves = 0;
    const void* block = nullptr;
    for (std::size_t i = 0; i < kFrames; ++i) {
        buffer.ExpectMore(kFrame);
        Receive(buffer, frame, 16 * 1024);
        if (buffer.data()[0].data() != block) {
            ++moves;
            block = buffer.data()[0].data();
        }
    }
    EXPECT_LE(moves, 20u);
    EXPECT_LE(buffer.capacity(), kFrame * kFrames * 3 / 2);
    const kalv::TSharedBytes message = buffer.Take();
    ASSERT_EQ(message.size(), kFrame * kFrames);
    EXPECT_EQ(message.View().substr(kFrame * (kFrames - 1)), frame);
}

// Sequences of the calls a reader makes, against a string that models the
// content: whatever the sizes and order, the buffer holds what was committed,
// less what was consumed, and Take hands it all over and empties the buffer.
TEST(MessageBuffer, EverySequenceOfCallsKeepsWhatWasCommitted) {
    enum class TCall { Prepare, Commit, Consume, ExpectMore, Take };
    struct TStep {
        TCall call;
        std::size_t n;  // bytes to prepare (filled), commit, consume or expect
    };
    struct TCase {
        const char* name;
        std::vector<TStep> steps;
    };
    const TCase cases[] = {
        {"nothing", {{TCall::Take, 0}}},
        {"a commit of nothing", {{TCall::Prepare, 10}, {TCall::Commit, 0}, {TCall::Take, 0}}},
        {"a commit of less than prepared", {{TCall::Prepare, 100}, {TCall::Commit, 40}, {TCall::Take, 0}}},
        {"a commit of more than prepared counts what was prepared",
         {{TCall::Prepare, 10}, {TCall::Commit, 50}, {TCall::Take, 0}}},
        {"a second commit counts nothing",
         {{TCall::Prepare, 10}, {TCall::Commit, 5}, {TCall::Commit, 5}, {TCall::Take, 0}}},
        {"growing by small reads", {{TCall::Prepare, 1}, {TCall::Commit, 1}, {TCall::Prepare, 7}, {TCall::Commit, 7},
                                    {TCall::Prepare, 5000}, {TCall::Commit, 4999}, {TCall::Take, 0}}},
        {"announced, then read in pieces", {{TCall::Prepare, 14}, {TCall::Commit, 14}, {TCall::ExpectMore, 300000},
                                            {TCall::Prepare, 100000}, {TCall::Commit, 100000},
                                            {TCall::Prepare, 200000}, {TCall::Commit, 200000}, {TCall::Take, 0}}},
        {"a large message read in pieces of every size",
         {{TCall::Prepare, 14}, {TCall::Commit, 14}, {TCall::ExpectMore, 3 * 1024 * 1024},
          {TCall::Prepare, 1024 * 1024}, {TCall::Commit, 16 * 1024 + 5}, {TCall::Prepare, 1024 * 1024},
          {TCall::Commit, 700000}, {TCall::Prepare, 1024 * 1024}, {TCall::Commit, 1024 * 1024},
          {TCall::Prepare, 2 * 1024 * 1024}, {TCall::Commit, 100}, {TCall::Take, 0}}},
        {"a large message growing without a hint",
         {{TCall::Prepare, 600000}, {TCall::Commit, 600000}, {TCall::Prepare, 600000}, {TCall::Commit, 599999},
          {TCall::Prepare, 900000}, {TCall::Commit, 900000}, {TCall::Take, 0}}},
        {"announced less than comes",
         {{TCall::ExpectMore, 10}, {TCall::Prepare, 30}, {TCall::Commit, 30}, {TCall::Take, 0}}},
        {"consumed in part, all, and more than there is",
         {{TCall::Prepare, 100}, {TCall::Commit, 100}, {TCall::Consume, 30}, {TCall::Prepare, 10}, {TCall::Commit, 10},
          {TCall::Consume, 80}, {TCall::Consume, 5}, {TCall::Prepare, 3}, {TCall::Commit, 3}, {TCall::Take, 0}}},
        {"used again after Take",
         {{TCall::Prepare, 64}, {TCall::Commit, 64}, {TCall::Take, 0}, {TCall::ExpectMore, 1000}, {TCall::Prepare, 999},
          {TCall::Commit, 999}, {TCall::Take, 0}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TMessageBuffer buffer;
        std::string model;
        std::string prepared;    // what the last prepare was filled with
        std::size_t filled = 0;  // bytes written into prepared room so far: each gets the next letter
        for (const TStep& step : c.steps) {
            switch (step.call) {
                case TCall::Prepare: {
                    const auto room = buffer.prepare(step.n)[0];
                    ASSERT_EQ(room.size(), step.n);
                    prepared.clear();
                    for (std::size_t i = 0; i < step.n; ++i) prepared += static_cast<char>('a' + filled++ % 26);
                    std::memcpy(room.data(), prepared.data(), step.n);
                    break;
                }
                case TCall::Commit:
                    buffer.commit(step.n);
                    model += prepared.substr(0, step.n);
                    prepared.clear();
                    break;
                case TCall::Consume:
                    buffer.consume(step.n);
                    model.erase(0, step.n);
                    break;
                case TCall::ExpectMore:
                    buffer.ExpectMore(step.n);
                    EXPECT_GE(buffer.capacity(), model.size() + step.n);
                    break;
                case TCall::Take:
                    EXPECT_EQ(buffer.Take().View(), model);
                    model.clear();
                    EXPECT_EQ(buffer.size(), 0u);
                    break;
            }
            EXPECT_EQ(buffer.size(), model.size());
            const auto data = buffer.data()[0];
            EXPECT_EQ(std::string(static_cast<const char*>(data.data()), data.size()), model);
        }
    }
}

// What was taken stays whole while its holders keep it, whatever the buffer
// does next.
TEST(MessageBuffer, ATakenMessageOutlivesTheBuffersNextUse) {
    TMessageBuffer buffer;
    const std::string first = Pattern(200000);
    Receive(buffer, first, 4096);
    const kalv::TSharedBytes taken = buffer.Take();
    Receive(buffer, Pattern(300000), 65536);
    buffer.consume(1000);
    EXPECT_EQ(taken.View(), first);
    EXPECT_EQ(taken.size(), first.size());
}
