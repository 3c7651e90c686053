#include "server/MessageBuffer.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include <cstring>
#include <string>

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
        EXPECT_EQ(buffer.Take(), text);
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
    EXPECT_EQ(buffer.Take(), text.substr(64 * 1024 + 10));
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
    const std::string message = buffer.Take();
    EXPECT_EQ(message.data(), start);           // and none when it is handed on
    EXPECT_EQ(message, text);
}
