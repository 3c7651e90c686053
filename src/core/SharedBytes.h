// Bytes that several holders read and none changes, shared without a copy: a
// message received into a block of its own, or a string.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kalv {

class TSharedBytes {
public:
    TSharedBytes() = default;
    // Shares the string's bytes (null stands for none). Not explicit: wherever
    // shared bytes are taken, a shared string is taken as well.
    TSharedBytes(std::shared_ptr<const std::string> text)
        : size_(text ? text->size() : 0), bytes_(text, text ? text->data() : nullptr) {}
    // The first size bytes of block.
    TSharedBytes(std::shared_ptr<const char[]> block, std::size_t size)
        : size_(block ? size : 0), bytes_(block, block.get()) {}

    const char* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view View() const { return {data(), size_}; }

private:
    std::size_t size_ = 0;
    std::shared_ptr<const char> bytes_;  // points at the first byte, owns what holds it
};

}  // namespace kalv
