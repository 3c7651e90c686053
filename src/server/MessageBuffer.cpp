#include "server/MessageBuffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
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

namespace {

constexpr std::size_t kHugePage = 2 * 1024 * 1024;
// Messages from this size on are received into huge pages.
constexpr std::size_t kHugePagesFrom = 8 * 1024 * 1024;

// A large message touches every page of its buffer once: with 4 KiB pages
// that is a page fault per 4 KiB, which costs more than the copy itself.
// Asking for huge pages is only advice; the kernel may still say no.
void AdviseHugePages(char* begin, char* end) {
    const auto first = (reinterpret_cast<std::uintptr_t>(begin) + kHugePage - 1) & ~(kHugePage - 1);
    const auto last = reinterpret_cast<std::uintptr_t>(end) & ~(kHugePage - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

void TMessageBuffer::ExpectMore(std::size_t bytes) {
    if (bytes > max_size() - size_ || size_ + bytes <= text_.capacity()) return;
    text_.reserve(size_ + bytes);
    if (bytes >= kHugePagesFrom) AdviseHugePages(text_.data() + text_.size(), text_.data() + text_.capacity());
}

std::string TMessageBuffer::Take() {
    text_.resize(size_);
    std::string message = std::move(text_);
    text_ = std::string();
    size_ = prepared_ = 0;
    return message;
}

}  // namespace kalv::server
