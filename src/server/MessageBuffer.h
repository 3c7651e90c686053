// The receive buffer of one WebSocket connection.
//
// A message is received straight into the string that is handed on, so a
// complete message moves out without a copy. A flat buffer would grow by
// reallocation (holding the old and the new copy at once) and then be copied
// into a string a third time; here the connection tells the buffer how much
// more the current frame holds, and the string is sized for it once.
#pragma once

#include <boost/asio/buffer.hpp>

#include <array>
#include <cstddef>
#include <string>

namespace kalv::server {

// A dynamic buffer (Asio's first version of the concept, which Beast reads into).
class TMessageBuffer {
public:
    using const_buffers_type = std::array<boost::asio::const_buffer, 1>;
    using mutable_buffers_type = std::array<boost::asio::mutable_buffer, 1>;

    std::size_t size() const { return size_; }
    std::size_t max_size() const { return text_.max_size(); }
    std::size_t capacity() const { return text_.capacity(); }
    const_buffers_type data() const { return {boost::asio::const_buffer(text_.data(), size_)}; }
    mutable_buffers_type prepare(std::size_t n);
    void commit(std::size_t n);
    void consume(std::size_t n);

    // The reader knows `bytes` more are coming for this message: make room for
    // them at once instead of growing step by step.
    void ExpectMore(std::size_t bytes);

    // The whole content as one string; the buffer is empty afterwards.
    std::string Take();

private:
    std::string text_;          // committed bytes first, then prepared room
    std::size_t size_ = 0;      // committed bytes
    std::size_t prepared_ = 0;  // prepared, not yet committed
};

}  // namespace kalv::server
