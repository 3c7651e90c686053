#include "server/MessageBuffer.h"

#include <algorithm>
#include <stdexcept>

namespace kalv::server {

TMessageBuffer::mutable_buffers_type TMessageBuffer::prepare(std::size_t n) {
    if (n > max_size() - size_) throw std::length_error("message buffer too long");
    if (size_ + n > text_.capacity()) {
        // Without a hint, grow by half again: amortised, and never twice the message.
        text_.reserve(std::max(size_ + n, text_.capacity() + text_.capacity() / 2));
    }
    if (text_.size() < size_ + n) text_.resize(size_ + n);
    prepared_ = n;
    return {boost::asio::mutable_buffer(text_.data() + size_, n)};
}

void TMessageBuffer::commit(std::size_t n) {
    size_ += std::min(n, prepared_);
    prepared_ = 0;
}

void TMessageBuffer::consume(std::size_t n) {
    n = std::min(n, size_);
    text_.erase(0, n);
    size_ -= n;
    prepared_ = 0;
}

// Ordinary pages, however large the message: no huge-page advice. On virtual
// machines whose freed memory goes back to the host, the first touch of a huge
// page zeroes 2 MB at the host's pace, far slower than a message arrives.
void TMessageBuffer::ExpectMore(std::size_t bytes) {
    if (bytes > max_size() - size_ || size_ + bytes <= text_.capacity()) return;
    text_.reserve(size_ + bytes);
}

std::string TMessageBuffer::Take() {
    text_.resize(size_);
    std::string message = std::move(text_);
    text_ = std::string();
    size_ = prepared_ = 0;
    return message;
}

}  // namespace kalv::server
