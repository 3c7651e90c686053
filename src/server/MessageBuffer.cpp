#include "server/MessageBuffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <sys/mman.h>
#include <unistd.h>

namespace kalv::server {
namespace {

// Blocks from this size on have their pages brought in ahead of the reader,
// this much at a time, by one system call: on the virtual machines measured a
// page fault costs a few microseconds, and taking one per 4 KB page was about
// a third of the server's time on a large message. A page announcing a large
// message and sending little gets at most one batch in memory beyond it.
constexpr std::size_t kPopulatedBlock = 1024 * 1024;
constexpr std::size_t kPopulateBatch = 1024 * 1024;

}  // namespace

std::size_t TMessageBuffer::max_size() const {
    return static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
}

TMessageBuffer::mutable_buffers_type TMessageBuffer::prepare(std::size_t n) {
    if (n > max_size() - size_) throw std::length_error("message buffer too long");
    if (size_ + n > capacity_) {
        // Without a hint, grow by half again: amortised, and never twice the message.
        Reallocate(std::max(size_ + n, capacity_ + capacity_ / 2));
    }
    if (capacity_ >= kPopulatedBlock) PopulateAhead(size_ + n);
    prepared_ = n;
    return {boost::asio::mutable_buffer(block_.get() + size_, n)};
}

void TMessageBuffer::commit(std::size_t n) {
    size_ += std::min(n, prepared_);
    prepared_ = 0;
}

void TMessageBuffer::consume(std::size_t n) {
    n = std::min(n, size_);
    if (n < size_) std::memmove(block_.get(), block_.get() + n, size_ - n);
    size_ -= n;
    prepared_ = 0;
}

// Ordinary pages, however large the message: no huge-page advice. On virtual
// machines whose freed memory goes back to the host, the first touch of a huge
// page zeroes 2 MB at the host's pace, far slower than a message arrives.
void TMessageBuffer::ExpectMore(std::size_t bytes) {
    if (bytes > max_size() - size_ || size_ + bytes <= capacity_) return;
    // A message already under way comes in several frames, each announced as
    // it starts: grow by half again, or every frame would move the whole
    // message once more. The first announcement is taken as it stands.
    Reallocate(size_ == 0 ? bytes : std::max(size_ + bytes, capacity_ + capacity_ / 2));
}

TSharedBytes TMessageBuffer::Take() {
    TSharedBytes message(std::shared_ptr<const char[]>(block_.release(), TFree()), size_);
    capacity_ = size_ = prepared_ = populated_ = 0;
    return message;
}

void TMessageBuffer::TFree::operator()(char* block) const { std::free(block); }

// realloc, not a new block and a copy: the C library keeps a large block in
// pages of its own and grows it by remapping them, so a long message is
// neither copied nor held twice while it grows. The room is not filled.
void TMessageBuffer::Reallocate(std::size_t capacity) {
    if (capacity == 0) return;  // realloc would free the block
    char* const block = static_cast<char*>(std::realloc(block_.get(), capacity));
    if (block == nullptr) throw std::bad_alloc();
    (void)block_.release();
    block_.reset(block);
    capacity_ = capacity;
    populated_ = size_;
}

// MADV_POPULATE_WRITE (Linux 5.14) never changes what the pages hold; where
// the kernel lacks it, the pages come in by page faults as before.
void TMessageBuffer::PopulateAhead(std::size_t roomEnd) {
    if (populated_ >= size_ + kPopulateBatch / 2) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<std::uintptr_t>(block_.get());
    const std::uintptr_t from = (base + std::max(populated_, size_) + page - 1) / page * page;
    const std::uintptr_t to = (base + std::min(roomEnd, size_ + kPopulateBatch)) / page * page;
    if (to <= from) return;
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    populated_ = to - base;
}

}  // namespace kalv::server
