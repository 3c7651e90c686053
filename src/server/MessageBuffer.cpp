#include "server/MessageBuffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

namespace kalv::server {

TMessageBuffer::TMessageBuffer() { blocks_.push_back({new char[kFirstBlockSize], kFirstBlockSize, false}); }

TMessageBuffer::~TMessageBuffer() {
    for (auto& block : blocks_) ReleaseBlock(block);
}

std::size_t TMessageBuffer::max_size() const { return std::numeric_limits<std::size_t>::max() / 2; }

std::size_t TMessageBuffer::capacity() const {
    std::size_t total = 0;
    for (const auto& block : blocks_) total += block.size;
    return total - start_;
}

void TMessageBuffer::AddBlock() {
    void* pages = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    blocks_.push_back({static_cast<char*>(pages), kBlockSize, true});
}

void TMessageBuffer::ReleaseBlock(TBlock& block) {
    if (!block.data) return;
    if (block.mapped)
        munmap(block.data, block.size);
    else
        delete[] block.data;
    block.data = nullptr;
}

// Keeps the first (heap) block for the next message and frees the others.
void TMessageBuffer::Reset() {
    for (std::size_t i = 1; i < blocks_.size(); ++i) ReleaseBlock(blocks_[i]);
    blocks_.resize(1);
    if (!blocks_[0].data) blocks_[0] = {new char[kFirstBlockSize], kFirstBlockSize, false};
    start_ = size_ = prepared_ = 0;
}

TMessageBuffer::const_buffers_type TMessageBuffer::data() const {
    const_buffers_type buffers;
    std::size_t offset = start_, left = size_;
    for (const auto& block : blocks_) {
        if (left == 0) break;
        const std::size_t n = std::min(block.size - offset, left);
        buffers.emplace_back(block.data + offset, n);
        left -= n;
        offset = 0;
    }
    return buffers;
}

TMessageBuffer::mutable_buffers_type TMessageBuffer::prepare(std::size_t n) {
    if (n > max_size() - size_) throw std::length_error("message buffer too long");
    while (capacity() - size_ < n) AddBlock();
    mutable_buffers_type buffers;
    std::size_t skip = start_ + size_, left = n;
    for (const auto& block : blocks_) {
        if (left == 0) break;
        if (skip >= block.size) {
            skip -= block.size;
            continue;
        }
        const std::size_t count = std::min(block.size - skip, left);
        buffers.emplace_back(block.data + skip, count);
        left -= count;
        skip = 0;
    }
    prepared_ = n;
    return buffers;
}

void TMessageBuffer::commit(std::size_t n) {
    size_ += std::min(n, prepared_);
    prepared_ = 0;
}

void TMessageBuffer::consume(std::size_t n) {
    if (n >= size_) {
        Reset();
        return;
    }
    size_ -= n;
    start_ += n;
    while (start_ >= blocks_.front().size) {
        start_ -= blocks_.front().size;
        ReleaseBlock(blocks_.front());
        blocks_.erase(blocks_.begin());
    }
}

std::string TMessageBuffer::Take() {
    std::string message;
    message.reserve(size_);
    std::size_t offset = start_, left = size_;
    for (std::size_t i = 0; i < blocks_.size() && left > 0; ++i) {
        const std::size_t n = std::min(blocks_[i].size - offset, left);
        message.append(blocks_[i].data + offset, n);
        left -= n;
        offset = 0;
        if (i > 0) ReleaseBlock(blocks_[i]);
    }
    Reset();
    return message;
}

}  // namespace kalv::server
