// The listening and connection threads over real loopback sockets, driven by
// a raw WebSocket client.
#include "server/ServerThread.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "RawWebSocketClient.h"
#include "certs/LocalCertificates.h"
#include "core/AppUtils.h"
#include "server/OriginCheck.h"
#include "server/SocketUtils.h"
#include "support/TestSupport.h"

namespace kalv::server {
namespace {

using namespace std::chrono_literals;
using kalv::test::MaskedFrame;
using kalv::test::TFrame;
using kalv::test::TOpcode;
using kalv::test::TRawWebSocketClient;

constexpr auto kWait = 5s;
constexpr const char* kOriginHeader = "Origin: https://shop.example.com";

template <class Predicate>
bool WaitUntil(std::mutex& mutex, std::condition_variable& changed, std::chrono::milliseconds timeout,
               Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, predicate);
}

// Records what reaches it; answers "echo" requests and, on "burst", sends
// from a thread of its own.
class TRecordingDispatcher final : public IMessageHandler {
public:
    explicit TRecordingDispatcher(std::shared_ptr<IConnection> connection) : connection_(std::move(connection)) {}
    ~TRecordingDispatcher() override {
        if (sender_.joinable()) {
            sender_.join();
        }
    }

    void HandleTextMessage(std::string_view text) override {
        Record([&] { texts_.emplace_back(text); });
        if (text.rfind("echo:", 0) == 0) {
            connection_->SendText(std::string(text.substr(5)));
        } else if (text == "burst") {
            connection_->SendText("reply-0");  // sent while the request is processed
            sender_ = std::thread([connection = connection_] {
                for (int i = 1; i <= kBurst; ++i) {
                    connection->SendText("reply-" + std::to_string(i));
                }
            });
        } else if (text.rfind("padded:", 0) == 0) {
            // A small request, a reply of kPaddedReplySize bytes that starts with its tag.
            const std::string tag(text.substr(7));
            connection_->SendText(tag + std::string(kPaddedReplySize - tag.size(), '.'));
        } else if (text == "pair") {
            connection_->SendText("first");  // a reply and its closing message
            connection_->SendText("second");
        } else if (text == "throw") {
            throw std::runtime_error("handler failed");
        }
    }
    void HandleBinaryMessage(TSharedBytes message) override {
        Record([&] { binaries_.emplace_back(message.View()); });
    }
    void ConnectionClosed() override {
        Record([&] { closed_ = true; });
    }

    bool WaitForTexts(std::size_t count) {
        return WaitUntil(mutex_, changed_, kWait, [&] { return texts_.size() >= count; });
    }
    bool WaitForBinaries(std::size_t count) {
        return WaitUntil(mutex_, changed_, kWait, [&] { return binaries_.size() >= count; });
    }
    bool WaitForClosed() {
        return WaitUntil(mutex_, changed_, kWait, [&] { return closed_; });
    }
    std::vector<std::string> Texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    std::vector<std::string> Binaries() {
        std::lock_guard lock(mutex_);
        return binaries_;
    }

    const std::shared_ptr<IConnection>& Connection() const { return connection_; }

    static constexpr int kBurst = 300;
    static constexpr std::size_t kPaddedReplySize = 15000;

private:
    template <class Change>
    void Record(Change change) {
        std::lock_guard lock(mutex_);
        change();
        changed_.notify_all();
    }

    std::shared_ptr<IConnection> connection_;
    std::thread sender_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
    std::vector<std::string> binaries_;
    bool closed_ = false;
};

TServerSettings PlainSettings() {
    TServerSettings settings;
    settings.useTls = false;
    return settings;
}

// A server certificate signed by a fresh authority, as the service makes them.
TServerSettings TlsSettings(const kalv::test::TTempDir& folder) {
    TCertificateOptions options;
    options.serverCertFilePath = folder / "server.cer";
    options.extraNamesFilePath = folder / "san";
    options.localIPAddresses = [] { return std::vector<std::string>{}; };
    TLocalCertificates certificates(options);
    const TCertificateWithKey authority = GenerateCACertificate();
    const TCertificateWithKey server = certificates.GenerateServerCertificate(authority);
    TServerSettings settings;
    settings.useTls = true;
    settings.tls.certificatePem = server.CertificatePem() + authority.CertificatePem();
    settings.tls.privateKeyPem = server.PrivateKeyPem();
    return settings;
}

class ServerThreadTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (server_) {
            EXPECT_TRUE(server_->Stop());
        }
    }

    void StartServer(TServerSettings settings, std::uint16_t mainPort = 0) {
        TOriginCheckServices services;
        services.checkSite = [this](const std::string& origin) {
            Record([&] { origins_.push_back(origin); });
            return siteAnswer_.load();
        };
        services.dispatcherFactory = [this](std::shared_ptr<IConnection> connection) {
            auto dispatcher = std::make_shared<TRecordingDispatcher>(std::move(connection));
            Record([&] { dispatchers_.push_back(dispatcher); });
            return dispatcher;
        };
        auto originCheck = std::make_shared<TOriginCheck>(std::move(services));

        TServerEvents events;
        events.OnLog = [this](const std::string& line) { Record([&] { log_.push_back(line); }); };
        events.OnListening = [this](std::uint8_t status) { Record([&] { statuses_.push_back(status); }); };
        events.OnCheckOrigin = [originCheck](const TOriginRequest& request) {
            return originCheck->OnServerRequest(request);
        };
        events.OnInstanceConnection = [this](int socketFd) { Record([&] { instanceFds_.push_back(socketFd); }); };
        server_ = std::make_unique<THTTPSServerListeningThread>(mainPort, std::move(settings), std::move(events));
        server_->Start();
        ASSERT_TRUE(WaitUntil(mutex_, changed_, kWait, [&] {
            return std::find(statuses_.begin(), statuses_.end(), kStatusListening) != statuses_.end();
        }));
        port_ = server_->WorkerPort();
        ASSERT_NE(port_, 0);
    }

    // Connects, upgrades and reads the first message of an admitted origin.
    std::unique_ptr<TRawWebSocketClient> OpenAdmitted(bool tls = false) {
        auto client = std::make_unique<TRawWebSocketClient>(port_);
        if (tls) {
            EXPECT_TRUE(client->StartTls());
        }
        EXPECT_NE(client->Upgrade("/", kOriginHeader).find(" 101 "), std::string::npos);
        const auto first = client->ReadFrame();
        EXPECT_TRUE(first && first->opcode == TOpcode::Text && first->payload == MakeConnectedReply());
        return client;
    }

    std::size_t DispatcherCount() {
        std::lock_guard lock(mutex_);
        return dispatchers_.size();
    }

    std::shared_ptr<TRecordingDispatcher> Dispatcher(std::size_t index = 0) {
        WaitUntil(mutex_, changed_, kWait, [&] { return dispatchers_.size() > index; });
        std::lock_guard lock(mutex_);
        return index < dispatchers_.size() ? dispatchers_[index] : nullptr;
    }

    bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = kWait) {
        return WaitUntil(mutex_, changed_, timeout, [&] {
            return std::any_of(log_.begin(), log_.end(),
                               [&](const std::string& line) { return line.find(text) != std::string::npos; });
        });
    }
    std::vector<std::string> Log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::vector<std::uint8_t> Statuses() {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    // The last two statuses: receiving while a binary message came, then done.
    void ExpectReceivingThenListening() {
        const auto statuses = Statuses();
        ASSERT_GE(statuses.size(), 2u);
        EXPECT_EQ(statuses[statuses.size() - 2], kStatusReceiving);
        EXPECT_EQ(statuses.back(), kStatusListening);
    }

    // The first close frame, skipping data frames; the client answers it and
    // closes its side once the server has, as a browser does.
    static std::optional<TFrame> ReadUntilClose(TRawWebSocketClient& client) {
        while (auto frame = client.ReadFrame()) {
            if (frame->opcode == TOpcode::Close) {
                client.SendFrame(TOpcode::Close, frame->payload);
                client.WaitForEnd();
                client.ShutdownSend();
                return frame;
            }
        }
        return std::nullopt;
    }

    template <class Change>
    void Record(Change change) {
        std::lock_guard lock(mutex_);
        change();
        changed_.notify_all();
    }

    // Each on its own connections, plain or over TLS.
    void ExpectWhatOneReadBringsAnsweredInOrder(bool tls);
    void ExpectAFrameThatBreaksTheRulesClosesWithItsCode(bool tls);
    void ExpectBinaryMessagesArriveWholeHoweverCut(bool tls);
    void ExpectStopDuringALargeMessageToCloseAtOnce(bool tls);

    std::atomic<int> siteAnswer_{kSiteAllowed};
    std::unique_ptr<THTTPSServerListeningThread> server_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> log_;
    std::vector<std::uint8_t> statuses_;
    std::vector<std::string> origins_;
    std::vector<std::shared_ptr<TRecordingDispatcher>> dispatchers_;
    std::vector<int> instanceFds_;
};

TEST_F(ServerThreadTest, AdmittedConnectionGetsConnectedFirstThenReplies) {
    StartServer(PlainSettings());
    auto client = OpenAdmitted();
    client->SendFrame(TOpcode::Text, "echo:hello");
    const auto reply = client->ReadFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, TOpcode::Text);
    EXPECT_EQ(reply->payload, "hello");
    EXPECT_EQ(Statuses().front(), kStatusWaitingForPort);
    const auto connection = Dispatcher()->Connection();
    EXPECT_EQ(connection->Origin(), "https://shop.example.com");
    EXPECT_FALSE(connection->IsSecure());
    EXPECT_TRUE(connection->IsConnected());

    client.reset();
    EXPECT_TRUE(Dispatcher()->WaitForClosed());
    EXPECT_FALSE(connection->IsConnected());
    connection->SendText("after the end");  // dropped, not a crash
}

// Two small messages sent while a request is handled leave in one segment, so
// the page wakes once for both.
TEST_F(ServerThreadTest, MessagesSentWhileARequestIsHandledArriveTogether) {
    StartServer(PlainSettings());
    auto client = OpenAdmitted();
    client->SendFrame(TOpcode::Text, "pair");
    EXPECT_EQ(client->ReceiveOnce(), std::string("\x81\x05" "first" "\x81\x06" "second"));
}

TEST_F(ServerThreadTest, RefusedOriginIsClosedWith403AndGetsNoDispatcher) {
    StartServer(PlainSettings());
    for (const int answer : {kSiteBlocked, kSiteUnknown}) {
        SCOPED_TRACE(answer);
        siteAnswer_ = answer;
        TRawWebSocketClient client(port_);
        EXPECT_NE(client.Upgrade("/", kOriginHeader).find(" 101 "), std::string::npos);
        const auto frame = client.ReadFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->opcode, TOpcode::Close);
        EXPECT_EQ(frame->CloseCode(), 403);
    }
    EXPECT_EQ(DispatcherCount(), 0u);
}

TEST_F(ServerThreadTest, OriginHeaderIsFoundWithoutRegardToCaseAndRequired) {
    StartServer(PlainSettings());
    struct TCase {
        std::optional<std::string> header;
        bool upgraded;
    };
    const TCase cases[] = {
        {std::nullopt, false},
        {"Origin:", false},
        {"origin: https://lower.example.com", true},
        {"ORIGIN:   https://upper.example.com  ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("<none>"));
        TRawWebSocketClient client(port_);
        const std::string head = client.Upgrade("/", c.header);
        EXPECT_EQ(head.find(" 101 ") != std::string::npos, c.upgraded) << head;
        if (!c.upgraded) {
            EXPECT_NE(head.find(" 403 "), std::string::npos) << head;
            EXPECT_TRUE(client.WaitForEnd());
        }
    }
    // The upgrade answer leaves before the origin check runs on the connection
    // thread, and each connection has its own thread: the order is not fixed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (origins_.size() >= 2 || std::chrono::steady_clock::now() > deadline) {
                std::vector<std::string> checked = origins_;
                std::sort(checked.begin(), checked.end());
                EXPECT_EQ(checked,
                          (std::vector<std::string>{"https://lower.example.com", "https://upper.example.com"}));
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST_F(ServerThreadTest, QueryPathIsAnsweredAndClosedNormallyWhateverTheOrigin) {
    StartServer(PlainSettings());
    siteAnswer_ = kSiteBlocked;
    TRawWebSocketClient client(port_);
    ASSERT_NE(client.Upgrade("/x/getClientAppInfo", kOriginHeader).find(" 101 "), std::string::npos);
    const auto reply = client.ReadFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, TOpcode::Text);
    EXPECT_NE(reply->payload.find("\"os\":\"Linux\""), std::string::npos);
    const auto close = client.ReadFrame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, TOpcode::Close);
    EXPECT_EQ(close->CloseCode(), 1000);
    EXPECT_EQ(DispatcherCount(), 0u);
}

TEST_F(ServerThreadTest, ClientHelloOnPlainPortIsRejectedWithLogLine) {
    StartServer(PlainSettings());
    TRawWebSocketClient client(port_);
    client.SendRaw(std::string("\x16\x03\x01\x00\x05hello", 10));
    EXPECT_TRUE(client.WaitForEnd());
    EXPECT_TRUE(WaitForLog(std::string(kLogTlsWithoutTls)));
}

TEST_F(ServerThreadTest, InstanceProtocolIsHandedOnWithItsFirstByteUnread) {
    StartServer(PlainSettings());
    TRawWebSocketClient client(port_);
    client.SendRaw(std::string("\x02{}", 3));
    ASSERT_TRUE(WaitUntil(mutex_, changed_, kWait, [&] { return !instanceFds_.empty(); }));
    const int fd = instanceFds_.front();
    char bytes[3] = {};
    EXPECT_EQ(::recv(fd, bytes, sizeof bytes, MSG_WAITALL), 3);
    EXPECT_EQ(std::string(bytes, 3), std::string("\x02{}", 3));
    ::close(fd);
    EXPECT_TRUE(client.WaitForEnd());
}

TEST_F(ServerThreadTest, ListensOnBothLoopbackAddressesOnly) {
    StartServer(PlainSettings());
    const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port_);
    address.sin6_addr = in6addr_loopback;
    EXPECT_EQ(::connect(v6, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(v6);
    // The machine's other addresses do not reach the server.
    for (const auto& ip : GetLocalIPAddresses()) {
        if (ip.rfind("127.", 0) == 0) {
            continue;
        }
        SCOPED_TRACE(ip);
        const int v4 = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in outside{};
        outside.sin_family = AF_INET;
        outside.sin_port = htons(port_);
        ::inet_pton(AF_INET, ip.c_str(), &outside.sin_addr);
        EXPECT_NE(::connect(v4, reinterpret_cast<sockaddr*>(&outside), sizeof outside), 0);
        ::close(v4);
    }
}

TEST_F(ServerThreadTest, SilentClientIsClosedWithoutLogLine) {
    StartServer(PlainSettings());
    TRawWebSocketClient client(port_);
    EXPECT_TRUE(client.WaitForEnd());
    EXPECT_TRUE(Log().empty());
}

TEST_F(ServerThreadTest, StalledHandshakeIsClosedByTheWatchdog) {
    StartServer(PlainSettings());
    TRawWebSocketClient client(port_, 20);
    client.SendRaw("GET / HTTP/1.1\r\nHost: localhost\r\n");
    EXPECT_TRUE(client.WaitForEnd());
    EXPECT_TRUE(WaitForLog(
        "[Execute] no complete HTTP request received after 10 s (incomplete handshake): connection closed."));
}

TEST_F(ServerThreadTest, FragmentedMessagesReachTheDispatcherWhole) {
    StartServer(PlainSettings());
    auto client = OpenAdmitted();
    client->SendFrame(TOpcode::Binary, "abc", false);
    client->SendFrame(TOpcode::Continuation, "def", false);
    client->SendFrame(TOpcode::Ping, "in between");  // control frames may interleave
    client->SendFrame(TOpcode::Continuation, "ghi", true);
    client->SendFrame(TOpcode::Text, "{\"id\":", false);
    client->SendFrame(TOpcode::Continuation, "\"1\"}", true);

    auto dispatcher = Dispatcher();
    ASSERT_TRUE(dispatcher->WaitForTexts(1));
    EXPECT_EQ(dispatcher->Binaries(), std::vector<std::string>{"abcdefghi"});
    EXPECT_EQ(dispatcher->Texts(), std::vector<std::string>{"{\"id\":\"1\"}"});
    // Receiving, then done, after the listening status.
    const auto statuses = Statuses();
    ASSERT_GE(statuses.size(), 4u);
    EXPECT_EQ(statuses[statuses.size() - 2], kStatusReceiving);
    EXPECT_EQ(statuses.back(), kStatusListening);
}

// Two requests cut at every byte, the halves sent apart: a cut in a header,
// in a payload or between the frames changes nothing in the answers.
void ExpectRequestsCutAtEveryByteAnsweredInOrder(TRawWebSocketClient& client,
                                                  const std::shared_ptr<TRecordingDispatcher>& dispatcher) {
    const std::string bytes = MaskedFrame(TOpcode::Text, "echo:first") + MaskedFrame(TOpcode::Text, "echo:second");
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        client.SendRaw(bytes.substr(0, cut));
        std::this_thread::sleep_for(2ms);  // so the server most likely reads the halves apart
        client.SendRaw(bytes.substr(cut));
        for (const char* expected : {"first", "second"}) {
            const auto reply = client.ReadFrame();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->payload, expected);
        }
    }
    EXPECT_EQ(dispatcher->Texts().size(), 2 * (bytes.size() - 1));
}

TEST_F(ServerThreadTest, RequestsCutAtEveryByteAreAnsweredInOrder) {
    StartServer(PlainSettings());
    auto client = OpenAdmitted();
    ExpectRequestsCutAtEveryByteAnsweredInOrder(*client, Dispatcher());
}

TEST_F(ServerThreadTest, RequestsCutAtEveryByteAreAnsweredInOrderOverTls) {
    kalv::test::TTempDir folder;
    StartServer(TlsSettings(folder));
    auto client = OpenAdmitted(true);
    ExpectRequestsCutAtEveryByteAnsweredInOrder(*client, Dispatcher());
}

// What one read brings, all sent in one write: requests, a ping between them,
// a fragmented or a large message. Each is answered in the order it came.
void ServerThreadTest::ExpectWhatOneReadBringsAnsweredInOrder(bool tls) {
    const std::string large(100 * 1024, 'L');
    struct TCase {
        const char* name;
        std::string bytes;
        std::vector<std::pair<TOpcode, std::string>> answers;
        std::vector<std::string> binaries;
    };
    const auto text = [](const std::string& payload) { return MaskedFrame(TOpcode::Text, payload); };
    const TCase cases[] = {
        {"several requests",
         text("echo:1") + text("echo:2") + text("echo:3"),
         {{TOpcode::Text, "1"}, {TOpcode::Text, "2"}, {TOpcode::Text, "3"}},
         {}},
        {"a ping between two requests",
         text("echo:first") + MaskedFrame(TOpcode::Ping, "between") + text("echo:second"),
         {{TOpcode::Text, "first"}, {TOpcode::Pong, "between"}, {TOpcode::Text, "second"}},
         {}},
        {"a fragmented message between two requests",
         text("echo:before") + MaskedFrame(TOpcode::Binary, "ab", false) + MaskedFrame(TOpcode::Continuation, "cd") +
             text("echo:after"),
         {{TOpcode::Text, "before"}, {TOpcode::Text, "after"}},
         {"abcd"}},
        {"a large message between two requests",
         text("echo:before") + MaskedFrame(TOpcode::Binary, large) + text("echo:after"),
         {{TOpcode::Text, "before"}, {TOpcode::Text, "after"}},
         {large}},
        {"a small binary message", MaskedFrame(TOpcode::Binary, "bin") + text("echo:after"),
         {{TOpcode::Text, "after"}},
         {"bin"}},
    };
    std::size_t connection = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = OpenAdmitted(tls);
        client->SendRaw(c.bytes);
        for (const auto& [opcode, payload] : c.answers) {
            const auto frame = client->ReadFrame();
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->opcode, opcode);
            EXPECT_EQ(frame->payload, payload);
        }
        const auto dispatcher = Dispatcher(connection++);
        ASSERT_TRUE(dispatcher);
        dispatcher->WaitForBinaries(c.binaries.size());
        EXPECT_EQ(dispatcher->Binaries(), c.binaries);
        if (!c.binaries.empty()) {
            ExpectReceivingThenListening();
        }
    }
}

TEST_F(ServerThreadTest, WhatOneReadBringsIsAnsweredInOrder) {
    StartServer(PlainSettings());
    ExpectWhatOneReadBringsAnsweredInOrder(false);
}

TEST_F(ServerThreadTest, WhatOneReadBringsIsAnsweredInOrderOverTls) {
    kalv::test::TTempDir folder;
    StartServer(TlsSettings(folder));
    ExpectWhatOneReadBringsAnsweredInOrder(true);
}

// A frame that breaks the rules of RFC 6455, behind a request in the same
// write: the request is answered, then the connection is closed with the
// code for that rule, and nothing of the frame reaches the dispatcher.
void ServerThreadTest::ExpectAFrameThatBreaksTheRulesClosesWithItsCode(bool tls) {
    const auto byHand = [](std::uint8_t first, const std::string& rest) { return static_cast<char>(first) + rest; };
    struct TCase {
        const char* name;
        std::string frame;
        std::uint16_t code;
    };
    const TCase cases[] = {
        {"unmasked", byHand(0x81, std::string("\x05" "hello")), 1002},
        {"reserved opcode", MaskedFrame(static_cast<TOpcode>(3), "x"), 1002},
        {"reserved bit", byHand(0xc1, MaskedFrame(TOpcode::Text, "x").substr(1)), 1002},
        {"length not in its shortest form", byHand(0x81, std::string("\xfe\x00\x01" "abcd" "x", 8)), 1002},
        {"invalid UTF-8 text", MaskedFrame(TOpcode::Text, "bad \xc3\x28"), 1007},
        {"over the size limit", MaskedFrame(TOpcode::Binary, std::string(1001, 'x')), 1009},
    };
    std::size_t connection = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = OpenAdmitted(tls);
        client->SendRaw(MaskedFrame(TOpcode::Text, "echo:before") + c.frame);
        const auto reply = client->ReadFrame();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->payload, "before");
        const auto close = ReadUntilClose(*client);
        ASSERT_TRUE(close);
        EXPECT_EQ(close->CloseCode(), c.code);
        const auto dispatcher = Dispatcher(connection++);
        EXPECT_TRUE(dispatcher->WaitForClosed());
        EXPECT_EQ(dispatcher->Texts(), std::vector<std::string>{"echo:before"});
        EXPECT_TRUE(dispatcher->Binaries().empty());
    }
}

TEST_F(ServerThreadTest, AFrameThatBreaksTheRulesClosesTheConnectionWithItsCode) {
    TServerSettings settings = PlainSettings();
    settings.maxMessageSize = 1000;
    StartServer(settings);
    ExpectAFrameThatBreaksTheRulesClosesWithItsCode(false);
}

TEST_F(ServerThreadTest, AFrameThatBreaksTheRulesClosesTheConnectionWithItsCodeOverTls) {
    kalv::test::TTempDir folder;
    TServerSettings settings = TlsSettings(folder);
    settings.maxMessageSize = 1000;
    StartServer(settings);
    ExpectAFrameThatBreaksTheRulesClosesWithItsCode(true);
}

TEST_F(ServerThreadTest, LargeMessagesCrossWhole) {
    StartServer(PlainSettings());
    auto client = OpenAdmitted();
    std::string upload(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < upload.size(); ++i) {
        upload[i] = static_cast<char>(i * 7);
    }
    client->SendFrame(TOpcode::Binary, upload);
    const std::string text(200 * 1024, 'r');
    client->SendFrame(TOpcode::Text, "echo:" + text);

    std::string reply;
    while (auto frame = client->ReadFrame()) {
        reply += frame->payload;
        if (frame->fin) {
            break;
        }
    }
    EXPECT_EQ(reply, text);
    ASSERT_TRUE(Dispatcher()->WaitForBinaries(1));
    EXPECT_EQ(Dispatcher()->Binaries().front(), upload);
}

// A binary message in one frame is read by the connection itself, straight
// into the message it hands on. However its bytes arrive (the header cut,
// the payload cut anywhere, the next request behind it in the same write), the
// dispatcher gets it whole and the request behind it is answered after it.
void ServerThreadTest::ExpectBinaryMessagesArriveWholeHoweverCut(bool tls) {
    const auto payload = [](std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 4099);
        return bytes;
    };
    struct TCase {
        const char* name;
        std::string message;
        std::vector<std::size_t> cuts;  // where the frame is cut, each part sent on its own
    };
    const TCase cases[] = {
        {"large, the header cut", payload(100 * 1024), {1, 2, 5, 13}},
        {"large, cut after the header", payload(100 * 1024), {14}},
        {"large, the payload cut", payload(100 * 1024), {14 + 1, 30000, 65536, 70000, 100 * 1024 + 13}},
        {"small, the payload cut", payload(200), {4, 10, 100}},
        {"several megabytes in one write", payload(3 * 1024 * 1024 + 5), {}},
    };
    auto client = OpenAdmitted(tls);
    const auto dispatcher = Dispatcher();
    std::vector<std::string> expected;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = MaskedFrame(TOpcode::Binary, c.message) + MaskedFrame(TOpcode::Text, "echo:after");
        std::size_t at = 0;
        for (const std::size_t cut : c.cuts) {
            client->SendRaw(bytes.substr(at, cut - at));
            std::this_thread::sleep_for(5ms);  // so the server most likely reads the parts apart
            at = cut;
        }
        client->SendRaw(bytes.substr(at));
        const auto reply = client->ReadFrame();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->payload, "after");
        expected.push_back(c.message);
        ASSERT_TRUE(dispatcher->WaitForBinaries(expected.size()));
        EXPECT_TRUE(dispatcher->Binaries() == expected);
    }
    ExpectReceivingThenListening();
}

TEST_F(ServerThreadTest, BinaryMessagesArriveWholeHoweverCut) {
    StartServer(PlainSettings());
    ExpectBinaryMessagesArriveWholeHoweverCut(false);
}

TEST_F(ServerThreadTest, BinaryMessagesArriveWholeHoweverCutOverTls) {
    kalv::test::TTempDir folder;
    StartServer(TlsSettings(folder));
    ExpectBinaryMessagesArriveWholeHoweverCut(true);
}

// The service stops while a page is half way through sending a large message:
// the closing handshake goes out at once, the page finishes its frame and
// answers, and the connection ends cleanly; the message is given up, as its
// answer could no longer be sent.
void ServerThreadTest::ExpectStopDuringALargeMessageToCloseAtOnce(bool tls) {
    auto client = OpenAdmitted(tls);
    const auto dispatcher = Dispatcher();
    const std::string frame = MaskedFrame(TOpcode::Binary, std::string(1024 * 1024, 'm'));
    client->SendRaw(frame.substr(0, frame.size() / 2));
    ASSERT_TRUE(WaitUntil(mutex_, changed_, kWait, [&] {
        return std::find(statuses_.begin(), statuses_.end(), kStatusReceiving) != statuses_.end();
    }));

    std::thread stopper([&] { EXPECT_TRUE(server_->Stop()); });
    const auto close = client->ReadFrame();  // before the rest of the frame was sent
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, TOpcode::Close);
    EXPECT_EQ(close->CloseCode(), 1001);
    client->SendRaw(frame.substr(frame.size() / 2));
    client->SendFrame(TOpcode::Close, close->payload);
    EXPECT_TRUE(client->WaitForEnd());
    client->ShutdownSend();
    stopper.join();
    EXPECT_EQ(server_->ConnectionCount(), 0u);
    EXPECT_TRUE(dispatcher->WaitForClosed());
    EXPECT_TRUE(dispatcher->Binaries().empty());
}

TEST_F(ServerThreadTest, StopDuringALargeMessageClosesAtOnce) {
    StartServer(PlainSettings());
    ExpectStopDuringALargeMessageToCloseAtOnce(false);
}

TEST_F(ServerThreadTest, StopDuringALargeMessageClosesAtOnceOverTls) {
    kalv::test::TTempDir folder;
    StartServer(TlsSettings(folder));
    ExpectStopDuringALargeMessageToCloseAtOnce(true);
}

TEST_F(ServerThreadTest, MessageOverTheCapIsClosedWith1009) {
    TServerSettings settings = PlainSettings();
    settings.maxMessageSize = 1000;
    StartServer(settings);
    struct TCase {
        const char* name;
        std::vector<std::string> fragments;
    };
    const TCase cases[] = {
        {"one frame", {std::string(1001, 'x')}},
        {"fragments", {std::string(600, 'x'), std::string(600, 'y')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = OpenAdmitted();
        for (std::size_t i = 0; i < c.fragments.size(); ++i) {
            client->SendFrame(i == 0 ? TOpcode::Binary : TOpcode::Continuation, c.fragments[i],
                              i + 1 == c.fragments.size());
        }
        const auto close = ReadUntilClose(*client);
        ASSERT_TRUE(close);
        EXPECT_EQ(close->CloseCode(), 1009);
    }
    EXPECT_TRUE(Dispatcher()->Binaries().empty());
}

TEST_F(ServerThreadTest, RepliesFromAnyThreadLeaveInOrder) {
    StartServer(PlainSettings());
    auto client = OpenAdmitted();
    client->SendFrame(TOpcode::Text, "burst");
    for (int i = 0; i <= TRecordingDispatcher::kBurst; ++i) {
        const auto frame = client->ReadFrame();
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->payload, "reply-" + std::to_string(i));
    }
}

TEST_F(ServerThreadTest, DispatcherExceptionEndsTheConnectionWithLogLine) {
    StartServer(PlainSettings());
    auto client = OpenAdmitted();
    client->SendFrame(TOpcode::Text, "throw");
    const auto close = ReadUntilClose(*client);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->CloseCode(), 1011);
    EXPECT_TRUE(WaitForLog("[Execute EXCEPTION] std::runtime_error \u2014 handler failed"));
    EXPECT_TRUE(Dispatcher()->WaitForClosed());
}

// Requests that came in the same read as the failing one get no answer: the
// page gets the closing handshake, and the connection ends once it answers.
TEST_F(ServerThreadTest, RequestsBehindAFailedOneInTheSameReadGetOnlyTheClose) {
    StartServer(PlainSettings());
    auto client = OpenAdmitted();
    client->SendRaw(MaskedFrame(TOpcode::Text, "throw") + MaskedFrame(TOpcode::Text, "echo:after") +
                    MaskedFrame(TOpcode::Text, "echo:more"));
    const auto first = client->ReadFrame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->opcode, TOpcode::Close);
    EXPECT_EQ(first->CloseCode(), 1011);
    client->SendFrame(TOpcode::Close, first->payload);
    EXPECT_TRUE(client->WaitForEnd());
    EXPECT_TRUE(Dispatcher()->WaitForClosed());
}

TEST_F(ServerThreadTest, WssConnectionWithTheServiceCertificate) {
    kalv::test::TTempDir folder;
    StartServer(TlsSettings(folder));
    auto client = OpenAdmitted(true);
    EXPECT_TRUE(Dispatcher()->Connection()->IsSecure());
    client->SendFrame(TOpcode::Text, "echo:secure");
    const auto reply = client->ReadFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, "secure");
}

TEST_F(ServerThreadTest, PlainRequestOnTlsPortIsLoggedAsTlsError) {
    kalv::test::TTempDir folder;
    StartServer(TlsSettings(folder));
    TRawWebSocketClient client(port_);
    client.Upgrade("/", kOriginHeader);
    EXPECT_TRUE(client.WaitForEnd());
    EXPECT_TRUE(WaitForLog("SSL Error - Code: "));
    EXPECT_TRUE(WaitForLog("Fatal: true, Remote: false, WSActive: false, Status: 0, PendingCount: 0"));
}

TEST_F(ServerThreadTest, StopClosesOpenConnectionsGoingAway) {
    StartServer(PlainSettings());
    auto client = OpenAdmitted();
    EXPECT_EQ(server_->ConnectionCount(), 1u);
    std::thread stopper([&] { EXPECT_TRUE(server_->Stop()); });
    const auto close = ReadUntilClose(*client);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->CloseCode(), 1001);
    stopper.join();
    EXPECT_EQ(server_->ConnectionCount(), 0u);
    EXPECT_TRUE(Dispatcher()->WaitForClosed());
}

// A connected pair of TCP sockets on loopback: the server side is handed over
// as the master would hand over a main-port connection.
struct TAcceptedPair {
    std::unique_ptr<TRawWebSocketClient> client;
    int serverFd = -1;
};

TAcceptedPair ConnectPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    TAcceptedPair pair;
    pair.client = std::make_unique<TRawWebSocketClient>(ntohs(address.sin_port));
    pair.serverFd = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return pair;
}

TEST_F(ServerThreadTest, MainPortConnectionIsChosenByItsFirstByte) {
    kalv::test::TTempDir folder;
    TServerSettings settings = TlsSettings(folder);
    settings.useTls = false;  // a ClientHello on the main port still gets TLS
    StartServer(settings);

    {
        SCOPED_TRACE("TLS");
        auto pair = ConnectPair();
        server_->HandleMasterConnection(pair.serverFd);
        ASSERT_TRUE(pair.client->StartTls());
        EXPECT_NE(pair.client->Upgrade("/", kOriginHeader).find(" 101 "), std::string::npos);
    }
    {
        SCOPED_TRACE("plain HTTP");
        auto pair = ConnectPair();
        server_->HandleMasterConnection(pair.serverFd);
        EXPECT_NE(pair.client->Upgrade("/", kOriginHeader).find(" 101 "), std::string::npos);
    }
    for (const char refused : {'\x00', '\x01', 'g', '\x7f'}) {
        SCOPED_TRACE(static_cast<int>(refused));
        auto pair = ConnectPair();
        server_->HandleMasterConnection(pair.serverFd);
        pair.client->SendRaw(std::string(1, refused));
        EXPECT_TRUE(pair.client->WaitForEnd());
    }
}

// How many requests the server had taken once it stopped taking more (it
// took none for 100 ms), waiting at most 10 s.
std::size_t HandledOnceReadingStops(TRecordingDispatcher& dispatcher) {
    std::size_t handled = 0;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(100ms);
        const std::size_t now = dispatcher.Texts().size();
        if (now == handled && now > 0) {
            break;
        }
        handled = now;
    }
    return handled;
}

// A page that reads none of its replies is read from no more once its outbox
// is over the limit: its requests wait in its socket, not its replies in the
// server's memory. Other connections are answered meanwhile, and once the
// page reads, every reply comes.
TEST_F(ServerThreadTest, APageThatDoesNotReadIsNotReadFromUntilItsRepliesDrain) {
    TServerSettings settings = PlainSettings();
    settings.outboxLimitBytes = 1024 * 1024;
    StartServer(settings);
    auto page = OpenAdmitted();
    const auto dispatcher = Dispatcher();
    // Far more than the outbox and both sockets' buffers (at most 4 MiB each way) hold.
    constexpr int kRequests = 400;
    constexpr std::size_t kReplySize = 60000;  // a 4-byte frame header each
    std::thread sender([&page] {
        for (int i = 0; i < kRequests; ++i) {
            page->SendFrame(TOpcode::Text, "echo:" + std::string(kReplySize, 'r'));
        }
    });
    const std::size_t handled = HandledOnceReadingStops(*dispatcher);
    EXPECT_LT(handled, static_cast<std::size_t>(kRequests) / 2) << "the server went on reading";

    auto other = OpenAdmitted();
    other->SendFrame(TOpcode::Text, "echo:meanwhile");
    const auto answer = other->ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, "meanwhile");

    std::size_t received = 0;
    while (received < kRequests * (kReplySize + 4)) {
        const std::string bytes = page->ReceiveOnce();
        if (bytes.empty()) {
            break;
        }
        received += bytes.size();
    }
    sender.join();
    EXPECT_EQ(received, kRequests * (kReplySize + 4));
    EXPECT_EQ(dispatcher->Texts().size(), static_cast<std::size_t>(kRequests));
}

// A page that sends many small requests and reads none of their replies until
// it has sent them all: the replies, sent at once as they are made, fill the
// socket; the rest leaves as the page reads, whole and in order, and reading
// stops meanwhile. A ping behind the requests is answered after their replies,
// never inside one.
void ExpectRepliesThatFillTheSocketArriveWholeInOrder(TRawWebSocketClient& page,
                                                     const std::shared_ptr<TRecordingDispatcher>& dispatcher) {
    // Far more than both sockets' buffers (at most 4 and 6 MiB) hold; the
    // requests themselves fit in them, so the page never waits to send.
    constexpr int kRequests = 1500;
    for (int i = 0; i < kRequests; ++i) {
        page.SendFrame(TOpcode::Text, "padded:" + std::to_string(i) + "|");
    }
    page.SendFrame(TOpcode::Ping, "behind");
    const std::size_t handled = HandledOnceReadingStops(*dispatcher);
    EXPECT_LT(handled, static_cast<std::size_t>(kRequests)) << "the server went on reading";
    for (int i = 0; i < kRequests; ++i) {
        const auto reply = page.ReadFrame();
        ASSERT_TRUE(reply) << "reply " << i;
        ASSERT_EQ(reply->opcode, TOpcode::Text);
        ASSERT_EQ(reply->payload.size(), TRecordingDispatcher::kPaddedReplySize);
        ASSERT_EQ(reply->payload.substr(0, reply->payload.find('|') + 1), std::to_string(i) + "|");
    }
    const auto pong = page.ReadFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, TOpcode::Pong);
    EXPECT_EQ(pong->payload, "behind");
    EXPECT_EQ(dispatcher->Texts().size(), static_cast<std::size_t>(kRequests));
}

TEST_F(ServerThreadTest, RepliesThatFillTheSocketArriveWholeInOrder) {
    StartServer(PlainSettings());
    auto page = OpenAdmitted();
    ExpectRepliesThatFillTheSocketArriveWholeInOrder(*page, Dispatcher());
}

TEST_F(ServerThreadTest, RepliesThatFillTheSocketArriveWholeInOrderOverTls) {
    kalv::test::TTempDir folder;
    StartServer(TlsSettings(folder));
    auto page = OpenAdmitted(true);
    ExpectRepliesThatFillTheSocketArriveWholeInOrder(*page, Dispatcher());
}

// Lowers the soft limit on open descriptors for one scope.
class TDescriptorLimitGuard {
public:
    explicit TDescriptorLimitGuard(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        rlimit lowered = old_;
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~TDescriptorLimitGuard() { ::setrlimit(RLIMIT_NOFILE, &old_); }
    TDescriptorLimitGuard(const TDescriptorLimitGuard&) = delete;
    TDescriptorLimitGuard& operator=(const TDescriptorLimitGuard&) = delete;

private:
    rlimit old_{};
};

// The lowest free descriptor: every one below it is open.
int LowestFreeDescriptor() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
}

// A connection handed over when no descriptor is left for its event loop is
// refused with a log line; the server goes on.
TEST_F(ServerThreadTest, AConnectionWithoutDescriptorsLeftIsRefusedAndTheServerGoesOn) {
    StartServer(PlainSettings());
    auto pair = ConnectPair();
    {
        TDescriptorLimitGuard exhausted(LowestFreeDescriptor());
        server_->HandleMasterConnection(pair.serverFd);
        EXPECT_TRUE(pair.client->WaitForEnd());
    }
    EXPECT_TRUE(WaitForLog(std::string(kLogConnectionRefusedPrefix)));
    auto client = OpenAdmitted();
    client->SendFrame(TOpcode::Text, "echo:still here");
    const auto reply = client->ReadFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, "still here");
}

// A connection that cannot even be accepted for want of descriptors is
// refused at once rather than left waiting in the backlog.
TEST_F(ServerThreadTest, AConnectionThatCannotBeAcceptedIsRefusedAtOnce) {
    StartServer(PlainSettings());
    // Once a page is served, the listener has settled: no thread opens or
    // closes descriptors while the table is full.
    auto admitted = OpenAdmitted();
    std::unique_ptr<TRawWebSocketClient> client;
    {
        // Every descriptor is taken once the client has its socket.
        const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        TDescriptorLimitGuard exhausted(LowestFreeDescriptor());
        ::close(spare);
        client = std::make_unique<TRawWebSocketClient>(port_, 5);
        EXPECT_TRUE(client->WaitForEnd()) << "the connection waited in the backlog";
    }
    EXPECT_TRUE(WaitForLog(std::string(kLogConnectionRefusedPrefix)));
    admitted->SendFrame(TOpcode::Text, "echo:still here");
    const auto reply = admitted->ReadFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, "still here");
    EXPECT_TRUE(OpenAdmitted());
}

TEST_F(ServerThreadTest, WorkerPortSkipsTheMainPortAndFallsBackToTheSystem) {
    // Take a port, then ask for a range holding only that port and the main port.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::listen(holder, 1);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t taken = ntohs(address.sin_port);

    TServerSettings settings = PlainSettings();
    const std::uint16_t mainPort = taken + 1;
    settings.workerRange = {taken, mainPort};
    StartServer(settings, mainPort);
    EXPECT_NE(port_, taken);
    EXPECT_NE(port_, mainPort);
    const std::string expected = "WorkerPort: range " + std::to_string(taken) + "-" + std::to_string(mainPort) +
                                 " exhausted or invalid, falling back to OS allocation";
    EXPECT_TRUE(WaitForLog(expected));
    ::close(holder);
}

TEST_F(ServerThreadTest, TwoServersGetDifferentPortsInTheWorkerRange) {
    StartServer(PlainSettings(), 29100);
    std::promise<void> listening;
    TServerEvents events;
    events.OnListening = [&listening](std::uint8_t status) {
        if (status == kStatusListening) {
            listening.set_value();
        }
    };
    THTTPSServerListeningThread second(29100, PlainSettings(), events);
    second.Start();
    ASSERT_EQ(listening.get_future().wait_for(kWait), std::future_status::ready);
    for (const std::uint16_t port : {port_, second.WorkerPort()}) {
        EXPECT_GE(port, kWorkerPortRange.first);
        EXPECT_LE(port, kWorkerPortRange.last);
        EXPECT_NE(port, 29100);
    }
    EXPECT_NE(port_, second.WorkerPort());
}

}  // namespace
}  // namespace kalv::server
