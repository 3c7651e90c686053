// What a hostile or broken client may do to the program itself, and that the
// program goes on serving everyone else: idle connections past the limit on
// open descriptors, a page that never reads its replies, and a network
// printer that takes the connection and then no data.
#include "core/ConfigManager.h"
#include "jobs/DeviceOutput.h"
#include "jobs/NetworkPrinter.h"
#include "jobs/PrintJobHandler.h"
#include "jobs/SilentListener.h"
#include "server/RawWebSocketClient.h"
#include "server/ServerThread.h"
#include "support/KalvProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kalv {
namespace {

using boost::json::object;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kOrigin = "https://page.test";

std::string UpgradeRequest() {
    return std::string("GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: ") +
           kOrigin + "\r\n\r\n";
}

// A TCP connection to the program's main port; -1 when none could be made.
int ConnectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// The head of an HTTP response, read byte by byte so that nothing after it is taken.
std::string ResponseHead(int fd) {
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 30000) != 1 || ::recv(fd, &c, 1, 0) != 1) break;
        head += c;
    }
    return head;
}

// A raw print job as a page frames it, of more data than the sockets between
// the program and a printer that reads nothing can hold.
std::string StalledJobFrame(std::uint16_t printerPort, const std::string& id) {
    const std::string data(test::kMoreThanSocketBuffers, 'x');
    std::string length(4, '\0');
    for (int i = 0; i < 4; ++i) length[static_cast<std::size_t>(i)] = static_cast<char>((data.size() >> (8 * i)) & 0xFF);
    const std::string header = R"({"type":4,"ip":"127.0.0.1","port":)" + std::to_string(printerPort) + "}";
    return std::string("cpj\x02", 4) + length + data + header + std::string(2, '\0') + id;
}

bool EmptiedWithin10s(const fs::path& folder) {
    for (int i = 0; i < 100; ++i) {
        if (fs::is_empty(folder)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The resident memory of a process, in KiB.
long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A page of the allowed origin. Messages of other requests that come while
// one request's answers are awaited are kept for later.
class TPage {
public:
    explicit TPage(std::uint16_t port) {
        try {
            client_ = std::make_unique<test::TRawWebSocketClient>(port, 30);
            if (client_->Upgrade("/", std::string("Origin: ") + kOrigin).find(" 101 ") == std::string::npos)
                client_.reset();
        } catch (const std::exception&) {
            client_.reset();
        }
    }
    bool Connected() const { return client_ != nullptr; }

    void Send(const object& request) { client_->SendFrame(test::TOpcode::Text, boost::json::serialize(request)); }
    void SendBinary(const std::string& frame) { client_->SendFrame(test::TOpcode::Binary, frame); }

    // Every message of request `id` up to and without its closing message;
    // nullopt when the connection ends or stays quiet first.
    std::optional<std::vector<object>> Answers(const std::string& id) {
        std::vector<object> answers;
        for (;;) {
            std::optional<object> message = Next(id);
            if (!message) return std::nullopt;
            if (message->contains("last")) return answers;
            answers.push_back(std::move(*message));
        }
    }

    // Whether request `id` has been closed among the messages kept so far.
    bool ClosedAlready(const std::string& id) const {
        for (const object& message : kept_)
            if (message.at("id") == boost::json::value(id) && message.contains("last")) return true;
        return false;
    }

    bool Pings(const std::string& id) {
        if (!client_) return false;
        Send({{"id", id}, {"type", "ping"}});
        const auto answers = Answers(id);
        return answers && answers->size() == 1 && answers->front().at("data") == object{{"pong", nullptr}};
    }

private:
    std::optional<object> Next(const std::string& id) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->at("id") != boost::json::value(id)) continue;
            object message = std::move(*it);
            kept_.erase(it);
            return message;
        }
        while (auto frame = client_->ReadFrame()) {
            if (frame->opcode != test::TOpcode::Text) continue;
            object message = boost::json::parse(frame->payload).as_object();
            if (!message.contains("id")) continue;
            if (message.at("id") == boost::json::value(id)) return message;
            kept_.push_back(std::move(message));
        }
        return std::nullopt;
    }

    std::unique_ptr<test::TRawWebSocketClient> client_;
    std::vector<object> kept_;
};

class HostileClients : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(test::UsePrivateCups()) << "the private cupsd is not running"; }

    void Start(test::TKalvOptions options = {}) {
        kalv_ = std::make_unique<test::TKalvProcess>(Base(), std::move(options));
        ASSERT_NE(kalv_->Port(), 0) << "kalv did not start";
        // The network printers here are loopback listeners the user admitted.
        test::WriteFile(kalv_->SitesFolder() / "allow_list", "page.test:*\n127.0.0.1:*\n");
        page_ = std::make_unique<TPage>(kalv_->Port());
        ASSERT_TRUE(page_->Connected());
    }

    fs::path Base() const { return folder_.Path() / "kalv"; }

    static test::TKalvOptions StallLimitOf(const std::string& seconds) {
        test::TKalvOptions options;
        options.settings = {{std::string(config_key::kDeviceWriteTimeout), seconds}};
        return options;
    }

    bool Running() const {
        int status = 0;
        return waitpid(kalv_->Pid(), &status, WNOHANG) == 0;
    }

    // Whether the program's log says `text` within 30 s.
    bool LogSays(const std::string& text) const {
        for (int i = 0; i < 300; ++i) {
            if (test::ReadFile(kalv_->LogFile()).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    test::TTempDir folder_;
    std::unique_ptr<test::TKalvProcess> kalv_;
    std::unique_ptr<TPage> page_;
};

// Each connection costs the program four descriptors. Far more idle pages
// than its limit allows are refused one by one with a log line; the program
// stays up, answers the page it already has, and takes new pages once the
// idle ones have gone.
TEST_F(HostileClients, IdleConnectionsPastTheDescriptorLimitAreRefusedAndTheServiceGoesOn) {
    constexpr int kIdle = 1500;
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GT(own.rlim_cur, static_cast<rlim_t>(kIdle + 100)) << "this test process cannot hold the connections";
    test::TKalvOptions limited;
    limited.wrapper = {"prlimit", "--nofile=1024:1024"};
    Start(std::move(limited));
    ASSERT_TRUE(page_->Pings("before01"));

    std::vector<int> idle;
    const std::string upgrade = UpgradeRequest();
    for (int i = 0; i < kIdle; ++i) {
        const int fd = ConnectTo(kalv_->Port());
        if (fd < 0) continue;
        idle.push_back(fd);
        [[maybe_unused]] const auto sent = ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    EXPECT_TRUE(LogSays(std::string(server::kLogConnectionRefusedPrefix)));
    ASSERT_TRUE(Running());
    EXPECT_TRUE(page_->Pings("during01"));

    for (const int fd : idle) ::close(fd);
    bool served = false;
    for (int attempt = 0; attempt < 100 && !served; ++attempt) {
        TPage fresh(kalv_->Port());
        served = fresh.Pings("after" + std::to_string(attempt));
        if (!served) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(served) << "no new page was served after the idle ones closed";
    EXPECT_TRUE(Running());
}

// A page that sends requests and never reads the answers: the program stops
// reading it once its outbox is full, so its memory stays flat, and other
// pages are answered meanwhile.
TEST_F(HostileClients, APageThatNeverReadsIsNotReadFromAndOthersAreStillAnswered) {
    Start();
    const int greedy = ConnectTo(kalv_->Port());
    ASSERT_GE(greedy, 0);
    const std::string upgrade = UpgradeRequest();
    ASSERT_EQ(::send(greedy, upgrade.data(), upgrade.size(), MSG_NOSIGNAL), static_cast<ssize_t>(upgrade.size()));
    // As a browser does, it waits for the upgrade before it sends anything.
    ASSERT_NE(ResponseHead(greedy).find(" 101 "), std::string::npos);
    ASSERT_TRUE(page_->Pings("warmup01"));
    const long before = ResidentKiB(kalv_->Pid());
    ASSERT_GT(before, 0);

    // Each ping names a 64 KiB id, which both of its answers carry back: the
    // requests alone would queue twice their size in answers.
    const std::string frame =
        test::MaskedFrame(test::TOpcode::Text,
                          boost::json::serialize(object{{"id", std::string(64 * 1024, 'i')}, {"type", "ping"}}));
    constexpr std::size_t kRequests = 2048;  // 128 MiB of requests, 256 MiB of answers
    ASSERT_EQ(::fcntl(greedy, F_SETFL, O_NONBLOCK), 0);
    std::size_t sent = 0;
    while (sent < kRequests * frame.size()) {
        // Two seconds without room to send: the program no longer reads.
        pollfd room{greedy, POLLOUT, 0};
        if (::poll(&room, 1, 2000) != 1) break;
        const std::size_t at = sent % frame.size();
        const ssize_t n = ::send(greedy, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (errno != EAGAIN && errno != EINTR) {
            break;
        }
    }
    EXPECT_LT(sent, kRequests * frame.size()) << "the program read every request";
    EXPECT_TRUE(page_->Pings("during01"));
    const long grown = ResidentKiB(kalv_->Pid()) - before;
    EXPECT_LT(grown, 64 * 1024) << "KiB of answers held for a page that does not read";
    ::close(greedy);
    EXPECT_TRUE(page_->Pings("after001"));
}

// A raw job to a network printer that takes the connection and then no data:
// the job fails with the stall error once DeviceWriteTimeout has passed, the
// page's pings are answered meanwhile, and the job leaves nothing behind.
TEST_F(HostileClients, AStalledNetworkPrinterFailsItsJobWhileThePageIsStillAnswered) {
    const fs::path jobs = Base() / "tmp";
    fs::create_directories(jobs);  // made before the program's folders change owner
    test::TEnvGuard tmpdir("TMPDIR", jobs.string());
    Start(StallLimitOf("2"));
    test::TSilentListener printer;
    ASSERT_NE(printer.Port(), 0);
    page_->SendBinary(StalledJobFrame(printer.Port(), "stalled1"));

    EXPECT_TRUE(page_->Pings("during01"));
    EXPECT_FALSE(page_->ClosedAlready("stalled1")) << "the ping was answered only after the job ended";
    const auto answers = page_->Answers("stalled1");
    ASSERT_TRUE(answers);
    ASSERT_EQ(answers->size(), 2u);
    EXPECT_EQ(std::string(answers->at(0).at("data").at("result").as_string()), kParsingOk);
    EXPECT_EQ(std::string(answers->at(1).at("type").as_string()), "error");
    const object cancelled = boost::json::parse(answers->at(1).at("data").as_string()).as_object();
    EXPECT_EQ(std::string(cancelled.at("description").as_string()),
              std::string(kJobCancelled) + std::string(kNetworkPrintFailed) + std::string(kDeviceStalled) + "2 s");
    EXPECT_TRUE(EmptiedWithin10s(jobs)) << "the job left its folder in TMPDIR";
    EXPECT_TRUE(page_->Pings("after001"));
}

// A page that closes while its job is stuck on the printer cancels the job's
// I/O at once, however long the stall limit, and the job's folder goes.
TEST_F(HostileClients, AClosedPageCancelsItsStalledJobAndLeavesNothingBehind) {
    const fs::path jobs = Base() / "tmp";
    fs::create_directories(jobs);
    test::TEnvGuard tmpdir("TMPDIR", jobs.string());
    Start(StallLimitOf("86400"));
    test::TSilentListener printer;
    ASSERT_NE(printer.Port(), 0);
    page_->SendBinary(StalledJobFrame(printer.Port(), "closing1"));
    EXPECT_TRUE(page_->Pings("during01"));
    EXPECT_FALSE(fs::is_empty(jobs));

    page_.reset();
    EXPECT_TRUE(EmptiedWithin10s(jobs)) << "the closed page's job kept its folder in TMPDIR";
    TPage next(kalv_->Port());
    EXPECT_TRUE(next.Pings("next0001"));
}

}  // namespace
}  // namespace kalv
