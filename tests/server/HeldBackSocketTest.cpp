#include "server/HeldBackSocket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

namespace kalv::server {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A connected loopback pair: the held-back socket on one end, a plain one (the
// page) on the other.
class HeldBackSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        tcp::acceptor acceptor(ioc_, {net::ip::address_v4::loopback(), 0});
        page_.connect(acceptor.local_endpoint());
        socket_.emplace(acceptor.accept());
        socket_->set_option(tcp::no_delay(true));
    }

    // Writes as Beast does (asio's composed write over async_write_some) and
    // runs until the write has completed.
    std::size_t Write(const std::string& bytes) {
        std::size_t written = 0;
        net::async_write(*socket_, net::buffer(bytes), [&written](boost::beast::error_code ec, std::size_t n) {
            EXPECT_FALSE(ec) << ec.message();
            written = n;
        });
        ioc_.restart();
        ioc_.run();
        return written;
    }

    // What the page can read within the time, without waiting for more.
    std::string PageReads(std::chrono::milliseconds within) {
        std::string got;
        pollfd readable{page_.native_handle(), POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(within.count())) == 1) {
            char buffer[65536];
            const ssize_t n = ::recv(page_.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                got.assign(buffer, static_cast<std::size_t>(n));
            }
        }
        return got;
    }

    net::io_context ioc_;
    tcp::socket page_{ioc_};
    std::optional<THeldBackSocket> socket_;
};

TEST_F(HeldBackSocketTest, AHeldWriteLeavesWithTheNextInOneRead) {
    socket_->SetMoreFollows(true);
    EXPECT_EQ(Write("reply"), 5u);  // complete for the writer, though nothing has left yet
    EXPECT_EQ(PageReads(std::chrono::milliseconds(50)), "");
    socket_->SetMoreFollows(false);
    EXPECT_EQ(Write("closing"), 7u);
    EXPECT_EQ(PageReads(std::chrono::seconds(5)), "replyclosing");
}

// The hint is for one write: whatever is written next (a pong or a closing
// frame Beast writes on its own, without a hint) takes the held bytes along at
// once, so nothing is left waiting for a write that never comes.
TEST_F(HeldBackSocketTest, TheHintHoldsOneWriteOnly) {
    socket_->SetMoreFollows(true);
    Write("reply");
    Write("pong");
    EXPECT_EQ(PageReads(std::chrono::seconds(5)), "replypong");
}

TEST_F(HeldBackSocketTest, AWriteTooLargeToHoldLeavesAtOnce) {
    const std::string large(kMaxHeldBytes + 1, 'x');
    socket_->SetMoreFollows(true);
    EXPECT_EQ(Write(large), large.size());
    std::string got;
    while (got.size() < large.size()) {
        const std::string piece = PageReads(std::chrono::seconds(5));
        ASSERT_FALSE(piece.empty());
        got += piece;
    }
    EXPECT_EQ(got, large);
}

// A synchronous write (the connection's own frames, or the TLS layer's records)
// is collected, and SendCollected sends all of it in one send.
TEST_F(HeldBackSocketTest, CollectedWritesLeaveInOneSend) {
    net::write(*socket_, net::buffer(std::string("reply")));
    net::write(*socket_, net::buffer(std::string("closing")));
    EXPECT_FALSE(socket_->HoldsNothing());
    EXPECT_EQ(PageReads(std::chrono::milliseconds(50)), "");
    boost::beast::error_code ec;
    EXPECT_FALSE(socket_->SendCollected(ec));  // nothing left
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(socket_->HoldsNothing());
    EXPECT_EQ(PageReads(std::chrono::seconds(5)), "replyclosing");
}

// What the socket does not take at once stays collected, without blocking or
// failing; FlushCollected sends it as the page reads.
TEST_F(HeldBackSocketTest, WhatAFullSocketDoesNotTakeLeavesAsThePageReads) {
    std::string collected;
    for (std::size_t i = 0; collected.size() < 16 * 1024 * 1024; ++i) {
        collected += std::to_string(i) + ",";
    }
    net::write(*socket_, net::buffer(collected));
    boost::beast::error_code ec;
    ASSERT_TRUE(socket_->SendCollected(ec));  // more than the socket buffers hold
    EXPECT_FALSE(ec) << ec.message();

    std::string got;
    std::thread page([&] {
        char buffer[65536];
        while (got.size() < collected.size()) {
            const ssize_t n = ::recv(page_.native_handle(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
    });
    bool flushed = false;
    socket_->FlushCollected([&](boost::beast::error_code flushEc) {
        EXPECT_FALSE(flushEc) << flushEc.message();
        flushed = true;
    });
    ioc_.restart();
    ioc_.run();
    page.join();
    EXPECT_TRUE(flushed);
    EXPECT_TRUE(socket_->HoldsNothing());
    EXPECT_TRUE(got == collected) << got.size() << " of " << collected.size() << " bytes, or out of order";
}

// A synchronous read (the TLS layer's, were a write to need one) never waits:
// an empty socket is an error at once.
TEST_F(HeldBackSocketTest, ASynchronousReadNeverWaits) {
    char buffer[16];
    boost::beast::error_code ec;
    EXPECT_EQ(socket_->read_some(net::buffer(buffer), ec), 0u);
    EXPECT_EQ(ec, net::error::would_block);

    ASSERT_EQ(::send(page_.native_handle(), "ab", 2, 0), 2);
    pollfd readable{socket_->native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 5000), 1);
    EXPECT_EQ(socket_->read_some(net::buffer(buffer), ec), 2u);
    EXPECT_FALSE(ec) << ec.message();

    page_.shutdown(tcp::socket::shutdown_send);
    ASSERT_EQ(::poll(&readable, 1, 5000), 1);
    EXPECT_EQ(socket_->read_some(net::buffer(buffer), ec), 0u);
    EXPECT_EQ(ec, net::error::eof);
}

}  // namespace
}  // namespace kalv::server
