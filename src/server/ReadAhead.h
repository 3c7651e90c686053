// What a WebSocket connection has read from its stream (the socket, or the TLS
// stream over it) and not used yet.
//
// The connection reads into it itself and takes small whole messages straight
// from it (ClientFrames.h). Everything else it leaves to Beast, which then
// reads through it (ReadAheadStream.h): first the bytes already here, then the
// stream. Beast is
// never given a byte past the end of the frame it is in, so when it has a whole
// message nothing of the next frame waits in Beast's own buffer, and the
// connection can take the next message itself again.
#pragma once

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kalv::server {

class TReadAhead {
public:
    // Room for one read after the bytes here: a whole message of the largest
    // size the connection takes itself fits.
    boost::asio::mutable_buffer Room();
    void Commit(std::size_t bytes);

    std::string_view Bytes() const { return std::string_view(bytes_).substr(begin_, end_ - begin_); }
    bool Empty() const { return begin_ == end_; }
    // Whole frames the connection took itself.
    void Consume(std::size_t bytes);

    // How many of the bytes here Beast may take now: up to the end of the frame
    // it is in. None while the next frame's header is not whole.
    std::size_t ForBeast();
    // Moves those bytes into buffers; returns how many it moved.
    template <class MutableBufferSequence>
    std::size_t GiveToBeast(const MutableBufferSequence& buffers) {
        const std::size_t moved =
            boost::asio::buffer_copy(buffers, boost::asio::const_buffer(bytes_.data() + begin_, ForBeast()));
        TakenByBeast(moved);
        return moved;
    }
    // With nothing here and the frame not over, Beast reads the socket itself,
    // this much at most; ReadByBeast counts what it read.
    std::size_t DirectReadLimit() const;
    void ReadByBeast(std::size_t bytes) { frameLeft_ -= bytes; }

    // Whether Beast has had every byte of the frames it began.
    bool AtFrameBoundary() const { return frameLeft_ == 0; }

    // The rest of a frame the connection was reading itself and gave up (the
    // closing handshake came first): this many bytes are dropped as they
    // arrive, so Beast reads on from the next frame's header.
    void Skip(std::uint64_t bytes);

private:
    void TakenByBeast(std::size_t bytes);
    void DropSkipped();

    std::string bytes_;     // [begin_, end_) read and not yet used
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t frameLeft_ = 0;  // of the frame Beast is in, not yet given to it
    std::uint64_t skipLeft_ = 0;   // of a frame given up, not yet dropped
};

}  // namespace kalv::server
