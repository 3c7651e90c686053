// The TCP socket under every WebSocket connection (plain, or under TLS). It can
// hold one write back for the next: a reply and its closing message are two
// WebSocket messages (two TLS records on wss), and held back this way they
// leave in one send, one segment, and wake the page once.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

namespace kalv::server {

// Two small messages in a row, together at most this long, leave together.
inline constexpr std::size_t kHeldBackBytes = 16 * 1024;
// What the socket holds at most; TLS records and frame headers come on top of
// the messages' own bytes.
inline constexpr std::size_t kMaxHeldBytes = 2 * kHeldBackBytes;

class THeldBackSocket : public boost::asio::ip::tcp::socket {
public:
    explicit THeldBackSocket(boost::asio::ip::tcp::socket&& socket)
        : boost::asio::ip::tcp::socket(std::move(socket)) {}

    // The next write is kept and sent with the one after it. Applies to one
    // write only, so a control frame Beast writes on its own (a pong, the
    // closing handshake) is never left behind.
    void SetMoreFollows(bool more) { moreFollows_ = more; }

    // Hides the base's: every layer above writes through this one. Completes
    // as the base's does, never inside the call.
    template <class ConstBufferSequence, class WriteHandler>
    void async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        const std::size_t size = boost::asio::buffer_size(buffers);
        if (std::exchange(moreFollows_, false) && held_.size() + size <= kMaxHeldBytes) {
            return Hold(buffers, size, std::forward<WriteHandler>(handler));
        }
        Flush(buffers, std::forward<WriteHandler>(handler));
    }

private:
    template <class ConstBufferSequence, class WriteHandler>
    void Hold(const ConstBufferSequence& buffers, std::size_t size, WriteHandler&& handler) {
        const std::size_t at = held_.size();
        held_.resize(at + size);
        boost::asio::buffer_copy(boost::asio::buffer(held_.data() + at, size), buffers);
        boost::asio::post(get_executor(), [handler = std::forward<WriteHandler>(handler), size]() mutable {
            std::move(handler)(boost::beast::error_code(), size);
        });
    }

    // What is held goes first, in the same send; the caller is told only of
    // its own bytes, so a send that took no more than the held ones goes on.
    template <class ConstBufferSequence, class WriteHandler>
    void Flush(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        if (held_.empty()) {
            return async_send(buffers, 0, std::forward<WriteHandler>(handler));
        }
        async_send(boost::beast::buffers_cat(boost::asio::const_buffer(held_.data(), held_.size()), buffers), 0,
                   [this, buffers, handler = std::forward<WriteHandler>(handler)](boost::beast::error_code ec,
                                                                                  std::size_t sent) mutable {
                       const std::size_t heldSent = std::min(sent, held_.size());
                       held_.erase(0, heldSent);
                       sent -= heldSent;
                       if (ec || sent > 0 || boost::asio::buffer_size(buffers) == 0) {
                           return std::move(handler)(ec, sent);
                       }
                       Flush(buffers, std::move(handler));
                   });
    }

    bool moreFollows_ = false;
    std::string held_;  // written by the layers above, not yet sent
};

// The closing handshake ends the connection as it would a plain socket.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, THeldBackSocket& socket, TeardownHandler&& handler) {
    boost::beast::websocket::async_teardown(role, static_cast<boost::asio::ip::tcp::socket&>(socket),
                                            std::forward<TeardownHandler>(handler));
}

}  // namespace kalv::server
