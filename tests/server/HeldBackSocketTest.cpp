#include "server/HeldBackSocket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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

}  // namespace
}  // namespace kalv::server
