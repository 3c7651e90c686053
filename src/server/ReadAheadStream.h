// The stream a WebSocket connection's Beast layer sits on: the TCP socket, or
// the TLS stream over it. Writes pass straight through. Reads go through the
// connection's read-ahead (ReadAhead.h): the connection reads the stream itself
// with ReadMore and takes small whole messages from what it read; Beast reads
// what the read-ahead gives it, one frame at a time, then the stream.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstddef>
#include <utility>

#include "server/ReadAhead.h"

namespace kalv::server {

template <class NextLayer>
class TReadAheadStream {
public:
    using next_layer_type = NextLayer;
    using executor_type = typename NextLayer::executor_type;

    explicit TReadAheadStream(NextLayer&& next) : next_(std::move(next)) {}

    NextLayer& next_layer() { return next_; }
    const NextLayer& next_layer() const { return next_; }
    executor_type get_executor() noexcept { return next_.get_executor(); }

    TReadAhead& ReadAhead() { return readAhead_; }

    // One read of the stream into the read-ahead; handler(ec) once it is there.
    template <class ReadHandler>
    void ReadMore(ReadHandler&& handler) {
        next_.async_read_some(readAhead_.Room(), [this, handler = std::forward<ReadHandler>(handler)](
                                                     boost::beast::error_code ec, std::size_t read) mutable {
            readAhead_.Commit(read);
            std::move(handler)(ec);
        });
    }

    // Beast's reads: what the read-ahead holds of the frame Beast is in, else
    // the stream. Completes as the stream's does, never inside the call.
    template <class MutableBufferSequence, class ReadHandler>
    void async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        if (boost::asio::buffer_size(buffers) == 0) {
            return next_.async_read_some(buffers, std::forward<ReadHandler>(handler));
        }
        if (const std::size_t given = readAhead_.GiveToBeast(buffers); given > 0) {
            return boost::asio::post(get_executor(), [handler = std::forward<ReadHandler>(handler), given]() mutable {
                std::move(handler)(boost::beast::error_code(), given);
            });
        }
        if (const std::size_t limit = readAhead_.DirectReadLimit(); limit > 0) {
            // The rest of a long frame goes straight into Beast's buffers.
            return next_.async_read_some(boost::beast::buffers_prefix(limit, buffers),
                                         [this, handler = std::forward<ReadHandler>(handler)](
                                             boost::beast::error_code ec, std::size_t read) mutable {
                                             readAhead_.ReadByBeast(read);
                                             std::move(handler)(ec, read);
                                         });
        }
        // The next frame's header is not whole yet.
        ReadMore([this, buffers, handler = std::forward<ReadHandler>(handler)](boost::beast::error_code ec) mutable {
            if (ec) {
                return std::move(handler)(ec, std::size_t{0});
            }
            async_read_some(buffers, std::move(handler));
        });
    }

    template <class ConstBufferSequence, class WriteHandler>
    void async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        next_.async_write_some(buffers, std::forward<WriteHandler>(handler));
    }
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
        return next_.write_some(buffers, ec);
    }
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers) {
        return next_.write_some(buffers);
    }

private:
    NextLayer next_;
    TReadAhead readAhead_;
};

// The closing handshake ends the connection as it would the stream below.
template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, TReadAheadStream<NextLayer>& stream, TeardownHandler&& handler) {
    using boost::beast::async_teardown;  // the TLS stream's; a socket's is found by its type
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace kalv::server
