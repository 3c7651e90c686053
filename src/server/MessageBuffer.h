// The receive buffer of one WebSocket connection.
//
// A flat buffer grows by reallocation: receiving a 100 MB message then holds
// the old and the new copy at once, and handing the message on as a string
// copies it a third time. This buffer fills fixed blocks instead; a complete
// message is moved into one string, each block returned to the system as soon
// as it is copied, so a message costs its own size plus one block.
#pragma once

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kalv::server {

// A dynamic buffer (Asio's first version of the concept, which Beast reads into).
class TMessageBuffer {
public:
    using const_buffers_type = std::vector<boost::asio::const_buffer>;
    using mutable_buffers_type = std::vector<boost::asio::mutable_buffer>;

    // Small messages live in the first block, which stays for the next one.
    static constexpr std::size_t kFirstBlockSize = 64 * 1024;
    // Later blocks are mapped pages, so that freeing one really returns it;
    // they are populated at once: one call instead of a page fault per page.
    static constexpr std::size_t kBlockSize = 1024 * 1024;

    TMessageBuffer();
    ~TMessageBuffer();
    TMessageBuffer(const TMessageBuffer&) = delete;
    TMessageBuffer& operator=(const TMessageBuffer&) = delete;

    std::size_t size() const { return size_; }
    std::size_t max_size() const;
    std::size_t capacity() const;
    const_buffers_type data() const;
    mutable_buffers_type prepare(std::size_t n);
    void commit(std::size_t n);
    void consume(std::size_t n);

    // The whole content as one string; the buffer is empty afterwards.
    std::string Take();

private:
    struct TBlock {
        char* data = nullptr;
        std::size_t size = 0;
        bool mapped = false;
    };
    void AddBlock();
    void ReleaseBlock(TBlock& block);
    void Reset();

    std::vector<TBlock> blocks_;
    std::size_t start_ = 0;     // offset of the first byte in blocks_[0]
    std::size_t size_ = 0;      // committed bytes
    std::size_t prepared_ = 0;  // prepared, not yet committed
};

}  // namespace kalv::server
