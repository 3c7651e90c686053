/*
 * Holds the unread bytes as the range [begin_, end_) of one string and counts what Beast is still
 * owed of its frame. Each stream read is bracketed by Room and Commit; bytes then leave from the
 * front, whether used, given to Beast or skipped. ForBeast parses a new header only when
 * frameLeft_ is zero.
 */
#include "server/ReadAhead.h"

#include <algorithm>
#include <cstring>

#include "server/ClientFrames.h"

namespace kalv::server {
namespace {

constexpr std::size_t kRoom = kLargestOwnMessage + kLongestFrameHeader;

}  // namespace

boost::asio::mutable_buffer TReadAhead::Room() {
    if (begin_ > 0) {
        // What is left is at most a frame's beginning: moved to the front.
        std::memmove(bytes_.data(), bytes_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (bytes_.size() < end_ + kRoom) {
        bytes_.resize(end_ + kRoom);
    }
    return boost::asio::buffer(bytes_.data() + end_, bytes_.size() - end_);
}

void TReadAhead::Commit(std::size_t bytes) {
    end_ = std::min(end_ + bytes, bytes_.size());
    DropSkipped();
}

void TReadAhead::Consume(std::size_t bytes) {
    begin_ = std::min(begin_ + bytes, end_);
    if (begin_ == end_) {
        begin_ = end_ = 0;
    }
}

std::size_t TReadAhead::ForBeast() {
    if (frameLeft_ == 0) {
        const auto header = ParseClientFrameHeader(Bytes());
        if (!header) {
            return 0;
        }
        frameLeft_ = header->FrameSize();
    }
    // With 1000 bytes of the frame left and 300 here, Beast gets 300; the other 700 then become
    // the DirectReadLimit.
    return static_cast<std::size_t>(std::min<std::uint64_t>(frameLeft_, end_ - begin_));
}

std::size_t TReadAhead::DirectReadLimit() const {
    // Zero at a frame boundary too: the next header has to arrive here to be parsed.
    return Empty() ? static_cast<std::size_t>(std::min<std::uint64_t>(frameLeft_, SIZE_MAX)) : 0;
}

void TReadAhead::Skip(std::uint64_t bytes) {
    skipLeft_ += bytes;
    DropSkipped();
}

void TReadAhead::DropSkipped() {
    // Skip(500) with 200 bytes here drops 200 and leaves 300 for later Commits.
    const auto dropped = static_cast<std::size_t>(std::min<std::uint64_t>(skipLeft_, end_ - begin_));
    skipLeft_ -= dropped;
    Consume(dropped);
}

void TReadAhead::TakenByBeast(std::size_t bytes) {
    frameLeft_ -= bytes;
    Consume(bytes);
}

}  // namespace kalv::server
