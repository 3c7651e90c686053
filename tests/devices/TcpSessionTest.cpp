// TCP sessions through the dispatcher, against peers on loopback, and a
// connect time-out in a private network namespace.
#include "DeviceTestSupport.h"
#include "ShippedDeviceHandlers.h"

#include "core/AppUtils.h"
#include "devices/DeviceHandlers.h"
#include "devices/TcpHandler.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <spdlog/logger.h>

#include <sched.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace kalv::devices {
namespace {

using namespace std::chrono_literals;
using boost::json::object;
using test::Closing;
using test::ErrorReply;
using test::Reply;

// Sends back whatever arrives until read gives 0, when the other side has closed, or -1 on an
// error. The peers in these tests run it with the descriptor of the accepted connection.
void Echo(int fd) {
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        [[maybe_unused]] const ssize_t written = write(fd, buffer, static_cast<std::size_t>(n));
    }
}

// Every test has its own data folder, and with it its own allow list, plus a connection that
// records what the page would get. An endpoint must be allowed before the request is sent, or it
// is refused without a connection attempt.
class TcpSession : public ::testing::Test {
protected:
    void SetUp() override { Connect(); }

    // Starts over with an empty record and a new dispatcher. The allow list is a file in the data
    // folder, so it stays as it was.
    void Connect() {
        connection_ = std::make_shared<test::TRecordingConnection>();
        auto registry = test::ShippedHandlersWith();
        server::TDispatcherSetup setup;
        setup.log = std::make_shared<spdlog::logger>("quiet");
        setup.handlers = registry;
        dispatcher_ = server::TSubscriberManager::Create(connection_, setup);
    }
    // The data folder starts out empty, so the directory has to be made before the file can be
    // written. An entry has the form address:port.
    void Allow(const std::string& entry) {
        std::filesystem::create_directories(GetUserDataDir());
        test::WriteFile(std::filesystem::path(GetUserDataDir()) / "allow_list", entry + "\n");
    }
    void Send(const object& data) { dispatcher_->HandleTextMessage(test::RequestText("tcp", data)); }
    // Allows the endpoint first and then connects. "Connected" stays at index 0 of the record, so
    // the peer's data starts at index 1.
    void Open(int port) {
        Allow("127.0.0.1:" + std::to_string(port));
        Send({{"address", "127.0.0.1"}, {"port", port}});
        // A peer that writes at once may have its data follow already.
        ASSERT_EQ(connection_->WaitFor(1).at(0), Reply(object{{"result", "Connected"}}));
    }

    test::TTempDir folder_;
    // Comes after folder_, whose path it needs, and is destroyed before it, so the variable does
    // not go on naming a deleted folder.
    test::TEnvGuard data_{"XDG_DATA_HOME", folder_.Path().string()};
    std::shared_ptr<test::TRecordingConnection> connection_;
    std::shared_ptr<server::TSubscriberManager> dispatcher_;
};

TEST_F(TcpSession, AnAllowedEndpointEchoesUtf8Text) {
    test::TLoopbackPeer peer(Echo);
    Open(peer.Port());
    Send({{"data", "h\xC3\xA9llo \xE2\x82\xAC"}});
    std::string echoed;
    // TCP keeps no message boundaries, so the echo may come back in several pieces. Each round
    // joins all data messages from index 1 anew, until the text's ten bytes are there: seven for
    // the first word and the space, three for the euro sign.
    for (auto deadline = std::chrono::steady_clock::now() + 3s;
         echoed.size() < 10 && std::chrono::steady_clock::now() < deadline;) {
        const auto messages = connection_->WaitFor(2);
        echoed.clear();
        for (std::size_t i = 1; i < messages.size(); ++i) echoed += messages[i].at("data").at("data").as_string();
    }
    EXPECT_EQ(echoed, "h\xC3\xA9llo \xE2\x82\xAC");
    Send({{"close", true}});
    // A hundred messages will not come, so this waits out the full 300 ms and also shows that
    // nothing follows the closing message.
    EXPECT_EQ(connection_->WaitFor(100, 300ms).back(), Closing());
}

TEST_F(TcpSession, EndpointsOutsideTheAllowListAndBadParametersAreRefused) {
    test::TLoopbackPeer peer(Echo);
    // The same address as the peer's but another port: an entry covers only the port it names.
    Allow("127.0.0.1:1");
    const std::string port = std::to_string(peer.Port());
    struct TCase {
        object request;
        std::string error;
    };
    // The first two have usable parameters and fail on the list, with the address repeated as the
    // page wrote it. The other three are not on the list either, yet they get the parameter error,
    // so the parameters are checked first.
    const TCase cases[] = {
        {{{"address", "127.0.0.1"}, {"port", peer.Port()}},
         "Cannot connect to `127.0.0.1:" + port + "` because it's not in the allow list."},
        {{{"address", "localhost"}, {"port", peer.Port()}},
         "Cannot connect to `localhost:" + port + "` because it's not in the allow list."},
        {{{"address", "127.0.0.1"}}, "TCP Comm required parameters were not specified or are invalid"},
        {{{"address", ""}, {"port", 80}}, "TCP Comm required parameters were not specified or are invalid"},
        {{{"address", "127.0.0.1"}, {"port", -5}}, "TCP Comm required parameters were not specified or are invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(boost::json::serialize(c.request));
        Connect();
        Send(c.request);
        EXPECT_EQ(connection_->WaitFor(2), (std::vector<object>{ErrorReply(c.error), Closing()}));
    }
}

TEST_F(TcpSession, ARefusedConnectionGivesItsErrorCode) {
    const int closed = test::ClosedPort();
    // Without this entry the request would stop at the allow list and the system's own error code
    // would never be seen.
    Allow("127.0.0.1:" + std::to_string(closed));
    Send({{"address", "127.0.0.1"}, {"port", closed}});
    EXPECT_EQ(connection_->WaitFor(2),
              (std::vector<object>{ErrorReply("Could not connect to `127.0.0.1:" + std::to_string(closed) +
                                              "` - Error: " + std::to_string(ECONNREFUSED)),
                                   Closing()}));
}

TEST_F(TcpSession, InvalidUtf8FromThePeerBecomesReplacementCharacters) {
    test::TLoopbackPeer peer([](int fd) {
        // The literal is split because a hex escape takes every hex digit after it, and "b" is
        // one. FF is never valid in UTF-8; C3 is the first half of a two-byte character whose
        // second half is sent later.
        const std::string bytes = "a\xFF" "b\xC3";
        [[maybe_unused]] const ssize_t first = write(fd, bytes.data(), bytes.size());
        // Keeps the two writes apart, so that the session reads C3 without its A9.
        std::this_thread::sleep_for(100ms);
        [[maybe_unused]] const ssize_t second = write(fd, "\xA9!", 2);
        std::this_thread::sleep_for(200ms);
    });
    Open(peer.Port());
    const auto messages = connection_->WaitFor(4);
    ASSERT_GE(messages.size(), 3u);
    // The FF has become U+FFFD, but the C3 at the end is missing and not replaced: it is held
    // until more bytes come. With A9 it then makes the whole character that opens the next
    // message.
    EXPECT_EQ(messages[1], Reply(object{{"data", "a\xEF\xBF\xBD" "b"}}));
    EXPECT_EQ(messages[2], Reply(object{{"data", "\xC3\xA9!"}})) << "a character cut between reads is kept whole";
}

TEST_F(TcpSession, PeerCloseAndPageCloseCrossingGiveOneClosingMessage) {
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        // The peer closes as soon as it is connected, so its close races with the one the page
        // sends below.
        test::TLoopbackPeer peer([](int fd) { shutdown(fd, SHUT_RDWR); });
        Connect();
        Allow("127.0.0.1:" + std::to_string(peer.Port()));
        Send({{"address", "127.0.0.1"}, {"port", peer.Port()}});
        ASSERT_EQ(connection_->WaitFor(1).at(0), Reply(object{{"result", "Connected"}}));
        // The delay grows from 0 to 2.9 ms over the thirty rounds, so that the page's close falls
        // before, near and after the peer's.
        std::this_thread::sleep_for(std::chrono::microseconds(round * 100));
        Send({{"close", true}});
        std::this_thread::sleep_for(50ms);
        // When the peer's close came first, the id was free again and the
        // page's "close" was a request of its own, refused for its missing
        // endpoint: that answer follows the session's one closing message.
        const auto messages = connection_->Messages();
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages[1], Closing());
        // What comes after "Connected" and the closing message. The size check above makes the
        // offset of two valid.
        const std::vector<object> rest(messages.begin() + 2, messages.end());
        const bool lateRequest =
            rest == std::vector<object>{ErrorReply("TCP Comm required parameters were not specified or are invalid"),
                                        Closing()};
        // Either order is right. A second closing message without the parameter error before it
        // would mean the session had ended twice.
        EXPECT_TRUE(rest.empty() || lateRequest);
    }
}

TEST_F(TcpSession, APeerThatClosesEndsTheSessionWithoutAnError) {
    test::TLoopbackPeer peer([](int fd) {
        [[maybe_unused]] const ssize_t written = write(fd, "bye", 3);
    });
    // Not Open(): the peer's bytes and its close may come before the test looks.
    Allow("127.0.0.1:" + std::to_string(peer.Port()));
    Send({{"address", "127.0.0.1"}, {"port", peer.Port()}});
    // The bytes sent just before the peer closed must reach the page ahead of the closing message,
    // and a normal close by the peer is not an error.
    EXPECT_EQ(connection_->WaitFor(3),
              (std::vector<object>{Reply(object{{"result", "Connected"}}), Reply(object{{"data", "bye"}}), Closing()}));
}

TEST_F(TcpSession, AFloodingPeerWaitsWhileThePageIsBehind) {
    // Written by the peer's thread and read by the test's, hence atomic. It is declared before the
    // peer, which refers to it, and so outlives it.
    std::atomic<std::size_t> sent{0};
    test::TLoopbackPeer peer([&sent](int fd) {
        const std::string chunk(64 * 1024, 'a');
        for (ssize_t n; (n = write(fd, chunk.data(), chunk.size())) > 0;) sent += static_cast<std::size_t>(n);
    });
    // Makes the page look 64 MiB behind. It has to be set before Open(), or the session could pass
    // on some of the stream first.
    connection_->queuedBytes = 64 * 1024 * 1024;
    Open(peer.Port());
    // The peer fills the socket buffers and then waits; the page gets none of it.
    std::this_thread::sleep_for(300ms);
    // Two readings 200 ms apart must be equal: the peer is stuck in write because the session has
    // stopped reading. The bound of 32 MiB shows that the data was held back at the peer and not
    // gathered in memory.
    const std::size_t sentWhileBehind = sent.load();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sent.load(), sentWhileBehind);
    EXPECT_EQ(connection_->Messages().size(), 1u);
    EXPECT_LT(sentWhileBehind, std::size_t{32} * 1024 * 1024);

    // Once the page has caught up, the stream flows again.
    connection_->queuedBytes = 0;
    EXPECT_GT(connection_->WaitFor(2).size(), 1u);
    Send({{"close", true}});
}

// The opposite direction: the page sends and the peer never reads. The session must fail once its
// queue is full instead of blocking the thread that delivers the page's messages.
TEST(TcpSessionLimits, APeerThatTakesNothingNeverHoldsUpThePage) {
    test::TTempDir folder;
    test::TEnvGuard data("XDG_DATA_HOME", folder.Path().string());
    // Declared before the peer so that it outlives the peer's thread, which looks at it every 10
    // ms.
    std::atomic<bool> done{false};
    test::TLoopbackPeer peer([&done](int) {
        while (!done) std::this_thread::sleep_for(10ms);
    });
    std::filesystem::create_directories(GetUserDataDir());
    test::WriteFile(std::filesystem::path(GetUserDataDir()) / "allow_list",
                    "127.0.0.1:" + std::to_string(peer.Port()) + "\n");
    auto connection = std::make_shared<test::TRecordingConnection>();
    TDeviceServices services;
    // Room for four of the 64 KiB chunks sent below, on top of what the socket buffers take in.
    services.tcp.maxPendingWrite = 256 * 1024;
    auto registry = test::ShippedHandlersWith(services);
    server::TDispatcherSetup setup;
    setup.log = std::make_shared<spdlog::logger>("quiet");
    setup.handlers = registry;
    auto dispatcher = server::TSubscriberManager::Create(connection, setup);
    dispatcher->HandleTextMessage(test::RequestText("tcp", {{"address", "127.0.0.1"}, {"port", peer.Port()}}));
    ASSERT_EQ(connection->WaitFor(1).at(0), Reply(object{{"result", "Connected"}}));

    const std::string chunk(64 * 1024, 'p');
    const auto start = std::chrono::steady_clock::now();
    // At most 2000 chunks, or 125 MiB. The loop stops at the second message, since the session has
    // then failed and further data would be a new request.
    for (int i = 0; i < 2000 && connection->Messages().size() < 2; ++i) {
        dispatcher->HandleTextMessage(test::RequestText("tcp", {{"data", chunk}}));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the page's messages were never held up";
    const auto messages = connection->WaitFor(3);
    // Set before the assertions, because a failed ASSERT leaves the test at once and the peer's
    // thread would go on waiting for it.
    done = true;
    ASSERT_EQ(messages.size(), 3u);
    // A full queue is reported with the system's code for missing buffer space, in the same form
    // as a failed send.
    EXPECT_EQ(messages[1], ErrorReply("Could not send data. Error code: " + std::to_string(ENOBUFS)));
    EXPECT_EQ(messages[2], Closing());
}

// In the death test's child: a network where 10.78.0.2 is on a link nobody
// answers on, so a connection to it never completes.
int ConnectTimeoutInPrivateNetwork() {
    // Both ids are read before unshare: in a new user namespace they have no mapping yet, and
    // geteuid would answer with the overflow id.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWNET | (uid != 0 ? CLONE_NEWUSER : 0)) != 0) return 2;
    if (uid != 0) {
        // An unprivileged process may write gid_map only after setgroups is denied, so the order
        // matters. Each temporary stream is closed at the end of its statement, which puts the
        // write through before the next one. "0 uid 1" maps root inside to this one user outside.
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    // The far end s2 gets no address and stays down, so nobody replies for 10.78.0.2. With no
    // reply at all, the attempt neither succeeds nor is refused.
    for (const char* command : {"ip link set lo up", "ip link add s1 type veth peer name s2",
                                "ip addr add 10.78.0.1/24 dev s1", "ip link set s1 up"}) {
        if (std::system((std::string(command) + " >/dev/null 2>&1").c_str()) != 0) return 2;
    }
    TTcpRequest request;
    request.address = "10.78.0.2";
    request.port = 9100;
    request.timeout = 300ms;
    std::atomic<bool> stopped{false};
    // Nothing writes to this descriptor and stopped stays false, so the connect has no reason to
    // end early except its own time-out.
    const int wake = eventfd(0, EFD_CLOEXEC);
    const auto start = std::chrono::steady_clock::now();
    const TTcpConnectResult result = ConnectTcp(request, TOpenContext(wake, stopped));
    const auto took = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "%s after %lld ms\n", tcp::ConnectFailedMessage("10.78.0.2", 9100, result.error).c_str(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // The window around the 300 ms leaves room for a slow machine but catches a time-out that is
    // ignored or cut short. Exit code 1 means a wrong result, 2 a network that could not be made.
    if (result.fd >= 0 || result.error != ETIMEDOUT || took < 250ms || took > 1500ms) return 1;

    // The same through a page's request, with the smallest time-out there is.
    test::TTempDir folder;
    // Set inside the child, so the page's request below reads an allow list of its own. The direct
    // ConnectTcp call above needed none.
    test::TEnvGuard data("XDG_DATA_HOME", folder.Path().string());
    std::filesystem::create_directories(GetUserDataDir());
    test::WriteFile(std::filesystem::path(GetUserDataDir()) / "allow_list", "10.78.0.2:9100\n");
    auto connection = std::make_shared<test::TRecordingConnection>();
    auto registry = test::ShippedHandlersWith();
    server::TDispatcherSetup setup;
    setup.log = std::make_shared<spdlog::logger>("quiet");
    setup.handlers = registry;
    auto dispatcher = server::TSubscriberManager::Create(connection, setup);
    dispatcher->HandleTextMessage(
        test::RequestText("tcp", {{"address", "10.78.0.2"}, {"port", 9100}, {"timeout", 1}}));
    const auto messages = connection->WaitFor(2, 3s);
    // 110 is ETIMEDOUT on Linux, the code the direct call had to give as well.
    const std::vector<object> expected{ErrorReply("Could not connect to `10.78.0.2:9100` - Error: 110"), Closing()};
    std::fprintf(stderr, "page: %s\n", messages == expected ? "the connect error" : "something else");
    return messages == expected ? 0 : 1;
}

TEST(TcpConnectDeathTest, ASilentHostTimesOutWithItsCode) {
    // The threadsafe style runs the test binary anew for the child instead of only forking, so the
    // child does not inherit locks held by threads of earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const pid_t probe = fork();
    // Tried in a forked child because unshare would move the test process itself into the new
    // network. _exit leaves without running the parent's exit handlers or flushing its buffers a
    // second time.
    if (probe == 0) {
        const bool made = unshare(CLONE_NEWNET | (geteuid() != 0 ? CLONE_NEWUSER : 0)) == 0 &&
                          std::system("ip link add p1 type veth peer name p2 >/dev/null 2>&1") == 0;
        _exit(made ? 0 : 2);
    }
    int status = 0;
    waitpid(probe, &status, 0);
    // A probe killed by a signal has no exit code, so WIFEXITED is checked first. Either failure
    // skips the test.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        GTEST_SKIP() << "no private network namespace with a veth pair can be made here";
    // Both the exit code and the text on stderr must match. The pattern spans the two lines the
    // child prints, one for the direct call and one for the page's request, so both parts must
    // have run.
    EXPECT_EXIT(std::exit(ConnectTimeoutInPrivateNetwork()), ::testing::ExitedWithCode(0),
                "Could not connect to `10.78.0.2:9100` - Error: 110 after .*\n.*page: the connect error");
}

}  // namespace
}  // namespace kalv::devices
