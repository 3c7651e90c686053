// The TCP socket under every WebSocket connection (plain, or under TLS). It can
// hold one write back for the next: a reply and its closing message are two
// WebSocket messages (two TLS records on wss), and held back this way they
// leave in one send, one segment, and wake the page once.
//
// Writes that complete at once go through it too: a synchronous write (the
// connection's own frames, or the TLS records the TLS layer makes of them) is
// collected, never sent, and SendCollected sends it in one non-blocking send;
// what the socket would not take leaves with FlushCollected. This spares a
// request's replies the round of asynchronous operations a write through
// Beast costs.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

#include <sys/socket.h>
#include <sys/types.h>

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

    // Hides the base's: collects the bytes for SendCollected, never blocks.
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
        ec = {};
        const std::size_t size = boost::asio::buffer_size(buffers);
        const std::size_t at = held_.size();
        held_.resize(at + size);
        boost::asio::buffer_copy(boost::asio::buffer(held_.data() + at, size), buffers);
        return size;
    }
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers) {
        boost::beast::error_code ec;
        return write_some(buffers, ec);
    }

    // Hides the base's, which would wait for data: a synchronous read (the TLS
    // layer's, should a write ever need one) never blocks the connection thread.
    // Reads into the first buffer with room; an empty socket is an error (EAGAIN).
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::beast::error_code& ec) {
        ec = {};
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            const boost::asio::mutable_buffer buffer = *it;
            if (buffer.size() == 0) {
                continue;
            }
            const ssize_t got = ::recv(native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got > 0) {
                return static_cast<std::size_t>(got);
            }
            if (got == 0) {
                ec = boost::asio::error::eof;
            } else {
                ec.assign(errno, boost::system::system_category());
            }
            break;
        }
        return 0;
    }

    // Whether nothing is held or collected: the next bytes written are the
    // next to leave.
    bool HoldsNothing() const { return held_.empty(); }

    // Sends what was collected, as far as the socket takes it without waiting.
    // Returns whether anything is left for FlushCollected; ec tells a failed
    // send (a socket that is full is no failure).
    bool SendCollected(boost::beast::error_code& ec) {
        ec = {};
        while (!held_.empty()) {
            const ssize_t sent = ::send(native_handle(), held_.data(), held_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    ec.assign(errno, boost::system::system_category());
                }
                break;
            }
            held_.erase(0, static_cast<std::size_t>(sent));
        }
        return !held_.empty();
    }

    // Sends the rest of what was collected, waiting for room as it must; no
    // other write may start before this completes.
    template <class FlushHandler>
    void FlushCollected(FlushHandler&& handler) {
        async_send(boost::asio::buffer(held_), 0,
                   [this, handler = std::forward<FlushHandler>(handler)](boost::beast::error_code ec,
                                                                        std::size_t sent) mutable {
                       held_.erase(0, sent);
                       if (ec || held_.empty()) {
                           return std::move(handler)(ec);
                       }
                       FlushCollected(std::move(handler));
                   });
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
