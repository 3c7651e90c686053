// The receive buffer of one WebSocket connection.
//
// A message is received straight into the block that is handed on, so a
// complete message moves out without a copy. A flat buffer would grow by
// reallocation (holding the old and the new copy at once) and then be copied
// out a third time; here the connection tells the buffer how much more the
// current frame holds, and the block is sized for it once; a message in many
// frames grows in place where it can (a large block is moved by remapping its
// pages, never copied). The room handed to
// the reader is left as it is, never filled first: the reader overwrites it.
// In a large block, the pages just ahead of the reader are brought in a batch
// at a time rather than one page fault each.
#pragma once

#include <boost/asio/buffer.hpp>

#include <array>
#include <cstddef>
#include <memory>

#include "core/SharedBytes.h"

namespace kalv::server {

// A dynamic buffer (Asio's first version of the concept, which Beast reads into).
class TMessageBuffer {
public:
    using const_buffers_type = std::array<boost::asio::const_buffer, 1>;
    using mutable_buffers_type = std::array<boost::asio::mutable_buffer, 1>;

    std::size_t size() const { return size_; }
    std::size_t max_size() const;
    std::size_t capacity() const { return capacity_; }
    const_buffers_type data() const { return {boost::asio::const_buffer(block_.get(), size_)}; }
    mutable_buffers_type prepare(std::size_t n);
    void commit(std::size_t n);
    void consume(std::size_t n);

    // The reader knows `bytes` more are coming for this message: make room for
    // them at once instead of growing step by step.
    void ExpectMore(std::size_t bytes);

    // The whole content; the buffer is empty afterwards.
    TSharedBytes Take();

private:
    // Moves the committed bytes into a block of `capacity` bytes.
    void Reallocate(std::size_t capacity);
    // Brings in the pages of the next batch of the room that ends at roomEnd.
    void PopulateAhead(std::size_t roomEnd);

    struct TFree {
        void operator()(char* block) const;
    };
    std::unique_ptr<char[], TFree> block_;  // committed bytes first, then room
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;       // committed bytes
    std::size_t prepared_ = 0;   // prepared, not yet committed
    std::size_t populated_ = 0;  // the pages up to this offset are in memory: written, or brought in
};

}  // namespace kalv::server
