// Device sessions on the real program: a page's serial session on a port of
// a mocked machine (umockdev: the real udev enumeration lists the port, and
// its node leads to a socat pseudo-terminal), terminals that are no ports
// refused, a TCP session to a loopback peer, Bluetooth, USB and HID sessions
// as far as this machine has such devices, and the device queries.
#include "devices/DeviceTestSupport.h"

#include "core/ConfigManager.h"
#include "devices/BluetoothDevicesList.h"
#include "devices/LocalDevices.h"
#include "devices/MacAddress.h"
#include "devices/SerialPortsList.h"
#include "server/RawWebSocketClient.h"
#include "support/KalvProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <sys/file.h>

#include <optional>
#include <fstream>
#include <atomic>

namespace kalv::devices {
namespace {

using namespace std::chrono_literals;
using boost::json::object;

// The serial port of the mocked machine.
constexpr const char* kMockedPort = "/dev/ttyUSB0";

// The program runs under umockdev with the mocked machine, the node of its
// port leading to `pty`.
std::vector<std::string> OnMockedMachine(const std::string& pty) {
    // In the shell script the second "sh" is $0 and the pseudo-terminal is $1. After the link is
    // made, shift drops that path, so "$@" is the command put behind this wrapper, and exec runs
    // it in place of the shell. The path is made canonical so that the node leads straight to the
    // terminal; canonical throws if it does not exist.
    return {"umockdev-run", "-d", KALV_MOCKED_SERIAL_MACHINE, "--", "sh", "-c",
            "ln -sfn \"$1\" \"$UMOCKDEV_DIR/dev/ttyUSB0\" && shift && exec \"$@\"", "sh",
            std::filesystem::canonical(pty).string()};
}

// Starts the program for each test and speaks to it as one page. Derived fixtures fill options_
// and allowed_ first and then call this SetUp, since both are used up while the program starts.
// Messages read while looking for another request wait in kept_, so a test can follow several
// requests over one connection.
class DeviceSessions : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.Ready()) << "socat made no pseudo-terminal pair";
        kalv_ = std::make_unique<test::TKalvProcess>(folder_.Path() / "kalv", options_);
        ASSERT_NE(kalv_->Port(), 0) << "kalv did not start";
        // The list has to be in place before Connect, because the page's origin is checked against
        // it when the connection is made.
        test::WriteFile(kalv_->SitesFolder() / "allow_list", "page.test:*\n" + allowed_);
        Connect();
    }

    void Connect() {
        // The greeting sent to an admitted page is not read here. The first call of Next that
        // reads past it puts it into kept_.
        client_ = std::make_unique<test::TRawWebSocketClient>(kalv_->Port());
        ASSERT_NE(client_->Upgrade("/", "Origin: https://page.test").find(" 101 "), std::string::npos);
    }
    void Send(const std::string& id, const std::string& type, const object& data) {
        // The data is serialized on its own first and travels as a string inside the request:
        // {"close":true} is sent as "{\"close\":true}".
        const object request{{"id", id}, {"type", type}, {"data", boost::json::serialize(data)}};
        client_->SendFrame(test::TOpcode::Text, boost::json::serialize(request));
    }
    // The next message of request `id`; others are kept for later.
    std::optional<object> Next(const std::string& id) {
        // Kept messages came before anything still unread, so they are searched first, from the
        // oldest. This keeps the messages of one request in their order of arrival.
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->if_contains("id") && it->at("id") == boost::json::value(id)) {
                // Copied out before the erase, which destroys the element and invalidates the
                // iterator.
                object message = *it;
                kept_.erase(it);
                return message;
            }
        }
        while (auto frame = client_->ReadFrame()) {
            if (frame->opcode != test::TOpcode::Text) continue;
            object message = boost::json::parse(frame->payload).as_object();
            if (message.if_contains("id") && message.at("id") == boost::json::value(id)) return message;
            kept_.push_back(std::move(message));
        }
        // Reached when the client yields no more frames. Callers see it as a missing answer, and
        // Data turns it into an empty object.
        return std::nullopt;
    }
    // An error carries its text as a string and a closing message has no data. Both give an empty
    // object here, so a comparison with the expected data fails with a readable difference instead
    // of throwing.
    static object Data(const std::optional<object>& message) {
        return message && message->contains("data") && message->at("data").is_object() ? message->at("data").as_object()
                                                                                         : object{};
    }
    object SerialRequest(const std::string& port) const {
        return {{"port", port}, {"baud_rate", 9600}, {"data_bits", 0}, {"parity", 0}, {"stop_bits", 0},
                {"flow_control", 0}};
    }

    // Further lines for the allow list, each with its own line end, set before the base SetUp
    // runs.
    std::string allowed_;
    test::TKalvOptions options_;
    // Declared before pty_, which is built from its path, and so also destroyed after it.
    test::TTempDir folder_;
    test::TPtyPair pty_{folder_.Path()};
    std::unique_ptr<test::TKalvProcess> kalv_;
    std::unique_ptr<test::TRawWebSocketClient> client_;
    std::vector<object> kept_;
};

// A terminal of the program's user, as a shell holds it: the other side in
// this process, the terminal owned by that user as a login's is.
class TUsersTerminal {
public:
    // Any step that fails returns early and leaves shell_ at -1, which Ready reports. The terminal
    // must be granted and unlocked before its other side can be opened. A group of -1 leaves the
    // group unchanged, and O_NOCTTY keeps the terminal from becoming the controlling one of the
    // test.
    explicit TUsersTerminal(uid_t owner) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        path_ = ptsname(master_);
        if (chown(path_.c_str(), owner, static_cast<gid_t>(-1)) != 0 || chmod(path_.c_str(), 0620) != 0) return;
        // Held open for the life of the object, as a shell would hold it; Echoes reads the
        // settings through this descriptor.
        shell_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~TUsersTerminal() {
        if (shell_ >= 0) close(shell_);
        if (master_ >= 0) close(master_);
    }
    TUsersTerminal(const TUsersTerminal&) = delete;
    TUsersTerminal& operator=(const TUsersTerminal&) = delete;
    bool Ready() const { return shell_ >= 0; }
    const std::string& Path() const { return path_; }
    // What the user types.
    void Type(const std::string& text) const {
        [[maybe_unused]] const ssize_t written = write(master_, text.data(), text.size());
    }
    // Opening a terminal as a raw serial line would normally switch echo off, so echo still being
    // on shows that its settings were left alone. A failed query counts as no echo.
    bool Echoes() const {
        termios settings{};
        return tcgetattr(shell_, &settings) == 0 && (settings.c_lflag & ECHO);
    }

private:
    int master_ = -1;
    int shell_ = -1;
    std::string path_;
};

uid_t ProgramUser() {
    // Run as root, the tests give the terminal to this account if it exists. Otherwise the
    // effective user is taken, whom chown accepts without special rights since the terminal is
    // already that user's.
    const passwd* user = geteuid() == 0 ? getpwnam("kalvshelltest") : nullptr;
    return user ? user->pw_uid : geteuid();
}

class DeviceSessionsSerial : public DeviceSessions {
protected:
    void SetUp() override {
        // The wrapper is part of the command line, so it must be set before the base SetUp starts
        // the program. The pseudo-terminal is a member and exists by now.
        options_.wrapper = OnMockedMachine(pty_.Port());
        DeviceSessions::SetUp();
    }
};

TEST_F(DeviceSessionsSerial, ASerialSessionFromOpenToCloseWhileOtherRequestsGoOn) {
    Send("ports001", "serial_ports_list", {});
    EXPECT_EQ(Data(Next("ports001")), (object{{"result", boost::json::array{kMockedPort}}}));
    // A busy port keeps being tried; the page's other requests are answered meanwhile.
    const int holder = open(pty_.Port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // flock conflicts between separately opened descriptors even on the same device, so this lock
    // makes the port look taken to the program.
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    Send("busy0001", "serial", SerialRequest(kMockedPort));
    const auto start = std::chrono::steady_clock::now();
    Send("ping0001", "ping", {});
    // If the ping had to wait for the busy port, it could not be answered before the holder closes
    // further down, and this read would stall.
    EXPECT_EQ(Data(Next("ping0001")), (object{{"pong", nullptr}}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // Closing the only descriptor of that open also drops its lock, and the pending request can go
    // through.
    close(holder);
    EXPECT_EQ(Data(Next("busy0001")), (object{{"result", "Open"}})) << "opened once it was free";
    Send("busy0001", "serial", {{"close", true}});
    EXPECT_EQ(Next("busy0001"), (object{{"id", "busy0001"}, {"type", "message"}, {"last", true}}));

    Send("serial01", "serial", SerialRequest(kMockedPort));
    EXPECT_EQ(Data(Next("serial01")), (object{{"result", "Open"}}));
    // The literals are split because a hex escape takes every hex digit that follows: "\xBCf"
    // would be read as one number. On the line each character is one byte, so C3 BC leaves as FC
    // and C2 B0 as B0.
    Send("serial01", "serial", {{"data", "Pr\xC3\xBC" "f \xC2\xB0" "C\r\n"}});
    EXPECT_EQ(pty_.ReadFar(8), "Pr\xFC" "f \xB0" "C\r\n");

    pty_.WriteFar("12.5");
    // The pause makes the two writes separate arrivals. The first has no line end, so nothing is
    // sent to the page until the second completes the frame, and both come as one message.
    std::this_thread::sleep_for(100ms);
    pty_.WriteFar(" \xB5g\r\n");
    EXPECT_EQ(Data(Next("serial01")), (object{{"data", "12.5 \xC2\xB5g\r\n"}}));

    Send("serial01", "serial", {{"close", true}});
    EXPECT_EQ(Next("serial01"), (object{{"id", "serial01"}, {"type", "message"}, {"last", true}}));
    // Written after the session has closed, so it must not reach the page under the old id. The
    // loop over kept_ at the end checks this.
    pty_.WriteFar("after\r\n");

    // The port is free again at once, for this page as for any other program.
    Send("serial02", "serial", SerialRequest(kMockedPort));
    EXPECT_EQ(Data(Next("serial02")), (object{{"result", "Open"}}));
    // Reading up to this answer moves whatever was sent before it into kept_, so a stray message
    // of the closed session would be found there.
    Send("ping0002", "ping", {});
    EXPECT_TRUE(Next("ping0002"));
    for (const auto& message : kept_)
        EXPECT_FALSE(message.if_contains("id") && message.at("id") == "serial01") << boost::json::serialize(message);
}

// A serial printer as a page prints to it: the raw bytes to the port, then
// the job's messages up to its last.
TEST_F(DeviceSessionsSerial, ASerialPrinterPrintsOnlyToAPortOfTheMachine) {
    TUsersTerminal terminal(ProgramUser());
    ASSERT_TRUE(terminal.Ready());
    const auto print = [this](const std::string& id, const std::string& port) {
        const std::string data = "^XA^FDlabel^XZ";
        const std::string header = R"({"type":3,"port":")" + port +
                                   R"(","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})";
        std::string length(4, '\0');
        // The length goes out as four bytes, lowest first: the 14 bytes of the label give 0E 00 00
        // 00.
        for (std::size_t i = 0; i < 4; ++i) length[i] = static_cast<char>((data.size() >> (8 * i)) & 0xFF);
        client_->SendFrame(test::TOpcode::Binary,
                           std::string("cpj\x02", 4) + length + data + header + std::string(2, '\0') + id);
        std::string answers;
        for (auto message = Next(id); message; message = Next(id)) {
            answers += boost::json::serialize(*message) + "\n";
            // An error ends the wait as well as a closing message does. What may follow the error
            // stays unread, which is harmless because the next job has another id.
            if (message->contains("last") || message->at("type") == "error") break;
        }
        return answers;
    };
    const std::string printed = print("job00001", kMockedPort);
    EXPECT_NE(printed.find("ClientPrintJob done"), std::string::npos) << printed;
    EXPECT_EQ(pty_.ReadFar(14), "^XA^FDlabel^XZ");

    const auto start = std::chrono::steady_clock::now();
    const std::string refused = print("job00002", terminal.Path());
    EXPECT_NE(refused.find("Could not open port " + terminal.Path() + ". Timeout"), std::string::npos) << refused;
    // A busy port is tried again for a while, but a path that is no port must not be. The short
    // limit tells the two apart, although the error text speaks of a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "refused at once";
    EXPECT_TRUE(terminal.Echoes());
}

TEST_F(DeviceSessionsSerial, APageThatGoesReleasesItsPortAtOnce) {
    Send("serial01", "serial", SerialRequest(kMockedPort));
    ASSERT_EQ(Data(Next("serial01")), (object{{"result", "Open"}}));
    const int fd = open(pty_.Port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // Makes sure the lock is really held first; without this the release below would prove
    // nothing.
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "kalv holds the port";
    // Destroys the page's connection without a close request for the session, as when a tab is
    // shut.
    client_.reset();
    bool released = false;
    // Polls every 10 ms for up to 2 s, since the program notices the lost connection in its own
    // time. The successful attempt takes the lock itself, and closing fd gives it back.
    for (auto deadline = std::chrono::steady_clock::now() + 2s; !released && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(10ms))
        released = flock(fd, LOCK_EX | LOCK_NB) == 0;
    EXPECT_TRUE(released) << "the port was still held after the page went";
    close(fd);
}

TEST_F(DeviceSessions, TheUsersOwnTerminalIsNoPortAndIsRefusedAtOnce) {
    TUsersTerminal terminal(ProgramUser());
    ASSERT_TRUE(terminal.Ready());
    ASSERT_TRUE(terminal.Echoes());
    // The second entry is the same kind of pseudo-terminal that the serial fixture accepts. There
    // it is reached through the port of the mocked machine; here it is named directly and has to
    // be refused.
    const std::string ports[] = {terminal.Path(), pty_.Port(), "/dev/tty", "/dev/null"};
    for (std::size_t i = 0; i < std::size(ports); ++i) {
        const std::string& port = ports[i];
        const std::string id = "serial0" + std::to_string(i);
        SCOPED_TRACE(port);
        const auto start = std::chrono::steady_clock::now();
        Send(id, "serial", SerialRequest(port));
        // Typed while the request is pending. If the program opened the terminal and read from it,
        // this text could reach the page, but only the error and the closing message may come.
        terminal.Type("hunter2\r\n");
        EXPECT_EQ(Next(id), (object{{"id", id}, {"type", "error"}, {"data", "Could not open the port " + port + ". Timeout"}}));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "refused at once, not tried for minutes";
        EXPECT_EQ(Next(id), (object{{"id", id}, {"type", "message"}, {"last", true}}));
    }
    EXPECT_TRUE(terminal.Echoes()) << "the terminal was left as it was";
}

class DeviceSessionsTcp : public DeviceSessions {
protected:
    void SetUp() override {
        // The peer is a member and already listens, so its port can be written into the list
        // before the program starts.
        allowed_ = "127.0.0.1:" + std::to_string(peer_.Port()) + "\n";
        DeviceSessions::SetUp();
    }
    // The program goes first: the peer waits for its connections to end.
    void TearDown() override { kalv_.reset(); }
    // Sends back whatever it reads until the connection ends or fails, so an echoed text has
    // passed through the program in both directions.
    test::TLoopbackPeer peer_{[](int fd) {
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
            [[maybe_unused]] const ssize_t written = write(fd, buffer, static_cast<std::size_t>(n));
        }
    }};
};

TEST_F(DeviceSessionsTcp, AnAllowedEndpointEchoesAndAnotherIsRefused) {
    Send("tcp00001", "tcp", {{"address", "127.0.0.1"}, {"port", peer_.Port()}});
    EXPECT_EQ(Data(Next("tcp00001")), (object{{"result", "Connected"}}));
    Send("tcp00001", "tcp", {{"data", "ping \xE2\x82\xAC"}});
    EXPECT_EQ(Data(Next("tcp00001")), (object{{"data", "ping \xE2\x82\xAC"}}));
    Send("tcp00001", "tcp", {{"close", true}});
    EXPECT_EQ(Next("tcp00001"), (object{{"id", "tcp00001"}, {"type", "message"}, {"last", true}}));

    // This port is not on the list, and the answer must name the list as the reason, not a failed
    // connection.
    const int other = test::ClosedPort();
    Send("tcp00002", "tcp", {{"address", "127.0.0.1"}, {"port", other}});
    EXPECT_EQ(Next("tcp00002"),
              (object{{"id", "tcp00002"}, {"type", "error"},
                      {"data", "Cannot connect to `127.0.0.1:" + std::to_string(other) +
                                   "` because it's not in the allow list."}}));
}

// The kernel shows one entry in this folder for each descriptor the process has open. The
// iteration throws if the process is gone.
std::size_t OpenDescriptors(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++count;
    return count;
}

TEST_F(DeviceSessionsTcp, AThousandSessionsFromOnePageLeaveOtherPagesServed) {
    const std::size_t descriptorsBefore = OpenDescriptors(kalv_->Pid());
    // Pads the number so that every id has 8 characters: 7 becomes "s0000007".
    const auto id = [](int i) {
        const std::string digits = std::to_string(i);
        return "s" + std::string(7 - digits.size(), '0') + digits;
    };
    // The peer's backlog is short: those admitted wait their turn to connect.
    for (int i = 0; i < 1000; ++i)
        Send(id(i), "tcp", {{"address", "127.0.0.1"}, {"port", peer_.Port()}, {"timeout", 20000}});
    int connected = 0;
    int refused = 0;
    for (int i = 0; i < 1000; ++i) {
        // Refusals can overtake sessions that are still connecting. Next keeps the answers to
        // other ids, so asking in numeric order loses none.
        const auto answer = Next(id(i));
        ASSERT_TRUE(answer) << "no answer to " << id(i);
        if (Data(answer) == object{{"result", "Connected"}}) {
            ++connected;
        } else if (answer->at("type") == "error" &&
                   answer->at("data").as_string().starts_with("Too many device sessions: a page may hold 64")) {
            ++refused;
        } else {
            ADD_FAILURE() << boost::json::serialize(*answer);
        }
    }
    // Exactly the bound is admitted, and the other 936 of the 1000 are each told so; a request
    // left without an answer fails above.
    EXPECT_EQ(connected, 64);
    EXPECT_EQ(refused, 936);
    // Each session holds its connection and a wake-up descriptor.
    EXPECT_LE(OpenDescriptors(kalv_->Pid()), descriptorsBefore + 64 * 2 + 8);

    // Another page is served as ever, sessions included.
    test::TRawWebSocketClient other(kalv_->Port());
    ASSERT_NE(other.Upgrade("/", "Origin: https://page.test").find(" 101 "), std::string::npos);
    // Uses the second connection and drops messages that belong to no request of its own, such as
    // the greeting. An empty object means the connection ended first.
    const auto ask = [&other](const std::string& requestId, const std::string& type, const object& data) {
        other.SendFrame(test::TOpcode::Text,
                        boost::json::serialize(object{{"id", requestId}, {"type", type}, {"data", boost::json::serialize(data)}}));
        while (auto frame = other.ReadFrame()) {
            const object message = boost::json::parse(frame->payload).as_object();
            if (message.if_contains("id") && message.at("id") == boost::json::value(requestId)) return message;
        }
        return object{};
    };
    EXPECT_EQ(ask("ping0001", "ping", {}).at("data"), (object{{"pong", nullptr}}));
    EXPECT_EQ(ask("tcp00009", "tcp", {{"address", "127.0.0.1"}, {"port", peer_.Port()}}).at("data"),
              (object{{"result", "Connected"}}));
}

class DeviceSessionsTcpBounded : public DeviceSessionsTcp {
protected:
    void SetUp() override {
        // Settings are handed over at the start of the program, so this one has to be in place
        // before the base SetUp.
        options_.settings = {{std::string(config_key::kDeviceSessionsPerPage), "2"}};
        DeviceSessionsTcp::SetUp();
    }
};

TEST_F(DeviceSessionsTcpBounded, ThePageBoundIsASetting) {
    // All three are sent before any answer is read, and none is closed, so the third meets two
    // that are open or opening.
    for (const char* id : {"tcp00001", "tcp00002", "tcp00003"})
        Send(id, "tcp", {{"address", "127.0.0.1"}, {"port", peer_.Port()}});
    EXPECT_EQ(Data(Next("tcp00001")), (object{{"result", "Connected"}}));
    EXPECT_EQ(Data(Next("tcp00002")), (object{{"result", "Connected"}}));
    EXPECT_EQ(Next("tcp00003"),
              (object{{"id", "tcp00003"},
                      {"type", "error"},
                      {"data", "Too many device sessions: a page may hold 2 open or opening at a time"}}));
}

// A peer that sends as fast as it is let, and what it managed to send.
class DeviceSessionsFlood : public DeviceSessions {
protected:
    void SetUp() override {
        allowed_ = "127.0.0.1:" + std::to_string(peer_.Port()) + "\n";
        DeviceSessions::SetUp();
    }
    std::size_t ResidentMegabytes() const {
        std::ifstream status("/proc/" + std::to_string(kalv_->Pid()) + "/status");
        // The line gives kilobytes: "VmRSS: 204800 kB" yields 200. stoul skips the blanks before
        // the number and stops at the unit. Without such a line the result is 0.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) / 1024;
        return 0;
    }
    // Declared before peer_, whose callback adds to it, so it exists before the peer starts and
    // outlives it. It is atomic because the test reads it while the peer is writing.
    std::atomic<std::size_t> sent_{0};
    test::TLoopbackPeer peer_{[this](int fd) {
        const std::string chunk(64 * 1024, 'x');
        // The write blocks once the buffers on the way are full, so sent_ stands still for as long
        // as the program takes nothing more.
        for (ssize_t n; (n = write(fd, chunk.data(), chunk.size())) > 0;) sent_ += static_cast<std::size_t>(n);
    }};
};

TEST_F(DeviceSessionsFlood, ADeviceWaitsWhileThePageReadsNothing) {
    const std::size_t residentBefore = ResidentMegabytes();
    Send("tcp00003", "tcp", {{"address", "127.0.0.1"}, {"port", peer_.Port()}});
    EXPECT_EQ(Data(Next("tcp00003")), (object{{"result", "Connected"}}));
    // The page reads nothing: the service holds a few megabytes for it, and the
    // peer, its buffers full, waits.
    std::this_thread::sleep_for(1500ms);
    // Two readings half a second apart must agree: the peer is stopped, not merely slow.
    const std::size_t sentWhileBehind = sent_.load();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sent_.load(), sentWhileBehind);
    EXPECT_LT(sentWhileBehind, std::size_t{64} * 1024 * 1024);
    EXPECT_LT(ResidentMegabytes(), residentBefore + 64);

    // Once the page reads, the stream flows again.
    std::size_t received = 0;
    // Runs until more has arrived than the peer had sent at the standstill, so at least one byte
    // must have been sent since. The stream is all 'x', one byte a character, so text size and
    // bytes sent can be compared.
    while (received <= sentWhileBehind) {
        const auto message = Next("tcp00003");
        ASSERT_TRUE(message) << "the stream stopped after " << received << " bytes";
        received += Data(message).at("data").as_string().size();
    }
    // Ends the connection the peer is writing to, which lets its loop finish.
    Send("tcp00003", "tcp", {{"close", true}});
}

TEST_F(DeviceSessions, TheSerialPortsAndTheMacAddressAreThoseOfTheMachine) {
    Send("ports001", "serial_ports_list", {});
    boost::json::array ports;
    // The expected list comes from the same enumeration, run in the test process. The test
    // therefore holds on a machine without ports too, where both sides are empty.
    for (const auto& port : ListSerialPorts()) ports.emplace_back(port);
    EXPECT_EQ(Data(Next("ports001")), (object{{"result", ports}}));
    Send("mac00001", "mac_address", {});
    EXPECT_EQ(Data(Next("mac00001")), (object{{"result", FirstMacAddress()}}));
}

TEST_F(DeviceSessions, TheBluetoothUsbAndHidListsAreThoseOfTheMachine) {
    Send("bt000001", "bt_devices_list", {});
    // Compared with what the list functions find in this process, so no particular device has to
    // be attached.
    EXPECT_EQ(Data(Next("bt000001")), (object{{"result", BtDevicesToJson(ListBluetoothDevices())}}));
    Send("usb00001", "usb_devices_list", {});
    EXPECT_EQ(Data(Next("usb00001")), (object{{"result", UsbDevicesToJson(ListUsbDevices())}}));
    Send("hid00001", "hid_devices_list", {});
    EXPECT_EQ(Data(Next("hid00001")), (object{{"result", HidDevicesToJson(ListHidDevices())}}));
}

TEST_F(DeviceSessions, AFileOfTheUserIsNoDeviceAndBluetoothAddressesAreCanonical) {
    const auto file = folder_.Path() / "notes.txt";
    test::WriteFile(file, "private");
    for (const char* kind : {"usb", "hid"}) {
        // The kind serves as both the request's type and its id. The file exists, so the expected
        // error 13, which is EACCES, is a refusal and not a missing path.
        Send(kind, kind, {{"device_path", file.string()}});
        const std::string prefix = std::string(kind) == "usb" ? "USBHandler" : "HIDHandler";
        EXPECT_EQ(Next(kind), (object{{"id", kind},
                                      {"type", "error"},
                                      {"data", prefix + ": Cannot open device \"" + file.string() +
                                                   "\". OS error 13: Permission denied"}}));
    }
    EXPECT_EQ(test::ReadFile(file), "private");

    // The list names the device in capitals; the page writes it in lower case
    // and reaches the machine's Bluetooth stack, which has no adapter here.
    test::WriteFile(kalv_->SitesFolder() / "allow_list", "page.test:*\n00:1A:7D:DA:71:13\n");
    // The list was rewritten while the program runs, and the page stays connected. An address that
    // did not match would be refused because of the list; an error from the connection attempt
    // shows that the lower-case form was matched. Channel 1 appears in it although the request
    // names none.
    Send("bt000001", "bt", {{"address", "00:1a:7d:da:71:13"}});
    const auto reply = Next("bt000001");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("type"), "error");
    EXPECT_TRUE(reply->at("data").as_string().starts_with("Could not connect to `00:1a:7d:da:71:13` Channel `1` - Error at "))
        << boost::json::serialize(*reply);
}

}  // namespace
}  // namespace kalv::devices
