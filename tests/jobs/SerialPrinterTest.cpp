// A serial printer through a socat pseudo-terminal pair: the line settings
// land on the port and come back after the job, the bytes arrive once per
// copy, and ports that cannot be used give clear errors, as does a port that
// takes no data. Pseudo-terminals are no ports of the machine's enumeration:
// the tests hand the printer an enumeration that lists them. They have no
// modem lines either, so raising DTR and RTS is checked through the
// line-control seam.
#include "jobs/SerialPrinter.h"
#include "PrintTargetRig.h"
#include "printer/NoPrintersPrinter.h"

#include <gtest/gtest.h>

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

extern char** environ;

using namespace kalv;
using namespace kalv::test;
namespace fs = std::filesystem;

namespace {

using TNoPrinter = test::TNoPrintersPrinter;

// Two linked pseudo-terminals: what is written to Port() comes out of Peer().
class TPtyPair {
public:
    explicit TPtyPair(const fs::path& dir) : port_(dir / "ttyPrinter"), peer_(dir / "ttyPeer") {
        const std::string a = "pty,raw,echo=0,link=" + port_.string();
        const std::string b = "pty,raw,echo=0,link=" + peer_.string();
        const char* argv[] = {"socat", a.c_str(), b.c_str(), nullptr};
        if (posix_spawnp(&pid_, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        for (int i = 0; i < 200 && !(fs::exists(port_) && fs::exists(peer_)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~TPtyPair() {
        if (peer_fd_ >= 0) close(peer_fd_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool Ready() const { return pid_ > 0 && fs::exists(port_) && fs::exists(peer_); }
    std::string Port() const { return port_.string(); }

    // Opened before printing, so nothing the printer side writes is lost.
    void OpenPeer() {
        if (peer_fd_ >= 0) close(peer_fd_);
        peer_fd_ = open(peer_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    }

    // Reads until `size` bytes came or the line stays quiet for 5 s.
    std::string ReadPeer(std::size_t size) {
        std::string data;
        char buffer[4096];
        pollfd waiting{peer_fd_, POLLIN, 0};
        while (data.size() < size && poll(&waiting, 1, 5000) > 0) {
            const ssize_t n = read(peer_fd_, buffer, sizeof(buffer));
            if (n <= 0) break;
            data.append(buffer, n);
        }
        return data;
    }

private:
    fs::path port_;
    fs::path peer_;
    pid_t pid_ = -1;
    int peer_fd_ = -1;
};

class TRecordingLines : public TSerialLineControl {
public:
    explicit TRecordingLines(int answer) : answer_(answer) {}
    int RaiseLines(int fd, int lines) override {
        raised = lines;
        sawTerminal = isatty(fd);
        ioctl(fd, TCGETS2, &settings);
        return answer_;
    }
    int raised = 0;
    bool sawTerminal = false;
    // The port's settings as the job set them.
    termios2 settings{};

private:
    int answer_;
};

// An enumeration that lists exactly these paths.
devices::TSerialPortSource Listing(std::vector<std::string> ports) {
    return [ports = std::move(ports)] { return ports; };
}

class SerialPrinterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.Ready()) << "socat did not make the pty pair";
        WriteFile(dir_ / "label.zpl", data_);
    }

    std::string Header(const std::string& port, const std::string& settings) const {
        return R"({"type":3,"port":")" + port + R"(",)" + settings + "}";
    }

    // A printer for the pair's port, listed as a port of the machine.
    TSerialPrinter Target(std::shared_ptr<TSerialLineControl> lines = std::make_shared<TSerialLineControl>()) const {
        return TSerialPrinter(std::move(lines), Listing({pty_.Port()}));
    }

    TTempDir dir_;
    TPtyPair pty_{dir_.Path()};
    std::string data_ = SampleBytes(5000);
    TTestTargetFile file_{dir_ / "label.zpl"};
    TNoPrinter printer_;
};

}  // namespace

TEST_F(SerialPrinterTest, SettingsApplyAndCopiesArriveByteForByte) {
    auto lines = std::make_shared<TRecordingLines>(0);
    TSerialPrinter target = Target(lines);
    target.Create(kalv::test::Header(
        Header(pty_.Port(), R"("baud_rate":12345,"data_bits":1,"flow_control":2,"parity":1,"stop_bits":2)").c_str()));
    target.SetCopies(2);
    pty_.OpenPeer();
    target.Print(file_, printer_);
    EXPECT_EQ(target.Name(), pty_.Port());
    EXPECT_EQ(target.JobId(), 0);
    const std::string received = pty_.ReadPeer(2 * data_.size());
    EXPECT_TRUE(received == data_ + data_) << "got " << received.size() << " bytes";
    EXPECT_EQ(lines->raised, TIOCM_DTR | TIOCM_RTS);
    EXPECT_TRUE(lines->sawTerminal);

    const termios2& tio = lines->settings;
    // What a pseudo-terminal keeps of them: it always has 8 bits and no parity.
    EXPECT_TRUE(tio.c_cflag & PARODD);
    EXPECT_TRUE(tio.c_cflag & CSTOPB);
    EXPECT_TRUE(tio.c_cflag & CRTSCTS);
    EXPECT_EQ(tio.c_ospeed, 12345u);
    EXPECT_FALSE(tio.c_oflag & OPOST);
}

// Pseudo-terminals force eight data bits and no parity, so the codes are
// checked on the flags they become; the pty pair checks the rest.
TEST(SerialSettingsTest, LineSettingCodesBecomeTermiosFlags) {
    struct TRow {
        TSerialSettings settings;
        tcflag_t cflag;
        tcflag_t iflag;
    };
    using D = TSerialDataBits;
    using F = TSerialFlowControl;
    using P = TSerialParity;
    using S = TSerialStopBits;
    const TRow rows[] = {
        {{9600, D::Eight, F::None, P::None, S::One}, CS8, 0},
        {{9600, D::Seven, F::XonXoff, P::Odd, S::OneAndHalf}, CS7 | PARENB | PARODD | CSTOPB, IXON | IXOFF},
        {{9600, D::Six, F::RtsCts, P::Even, S::Two}, CS6 | PARENB | CSTOPB | CRTSCTS, 0},
        {{9600, D::Five, F::NoneToo, P::Mark, S::One}, CS5 | PARENB | PARODD | CMSPAR, 0},
        {{9600, D::Eight, F::None, P::Space, S::One}, CS8 | PARENB | CMSPAR, 0},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(testing::Message() << "row cflag " << std::hex << row.cflag);
        EXPECT_EQ(SerialControlFlags(row.settings), row.cflag);
        EXPECT_EQ(SerialInputFlags(row.settings), row.iflag);
    }
}

TEST_F(SerialPrinterTest, PortsThatCannotBeUsed) {
    const std::string settings = R"("baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0)";
    WriteFile(dir_ / "plain", "");
    // Held by someone else for the whole test.
    const int holder = open(pty_.Port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    // A terminal of the user's, held by its shell.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_TRUE(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
    const std::string terminal = ptsname(master);
    const int shell = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(shell, 0);
    struct TRow {
        std::string port;
        std::string error;
        bool tried;  // until the open limit, rather than refused at once
    };
    const auto timeout = [](const std::string& port) { return "Could not open port " + port + ". Timeout"; };
    const std::string notTerminal = std::strerror(ENOTTY);
    const TRow rows[] = {
        {(dir_ / "missing").string(), timeout((dir_ / "missing").string()), false},
        {(dir_ / "plain").string(), timeout((dir_ / "plain").string()), false},
        {terminal, timeout(terminal), false},
        {pty_.Port(), timeout(pty_.Port()), true},
        // Listed, as a broken enumeration might: still no terminal.
        {"/dev/null", "Could not open port /dev/null. " + notTerminal, false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.port);
        TSerialPrinter target(std::make_shared<TSerialLineControl>(), Listing({pty_.Port(), "/dev/null"}));
        target.Create(kalv::test::Header(Header(row.port, settings).c_str()));
        target.SetOpenTimeLimit(std::chrono::milliseconds(600));
        const auto start = std::chrono::steady_clock::now();
        try {
            target.Print(file_, printer_);
            ADD_FAILURE() << "printed";
        } catch (const EPrinterTarget& error) {
            EXPECT_EQ(std::string(error.what()), row.error);
        }
        const auto took = std::chrono::steady_clock::now() - start;
        if (row.tried) {
            EXPECT_GE(took, std::chrono::milliseconds(600));
        } else {
            EXPECT_LT(took, std::chrono::milliseconds(300)) << "refused at once";
        }
        EXPECT_EQ(target.Name(), row.port);
    }
    char typed[16];
    EXPECT_EQ(read(master, typed, sizeof typed), -1) << "nothing reached the user's terminal";
    close(shell);
    close(master);
    close(holder);
    EXPECT_EQ(ReadFile(dir_ / "plain"), "");
}

TEST_F(SerialPrinterTest, TheLineSettingsComeBackAfterTheJob) {
    const int watcher = open(pty_.Port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(watcher, 0);
    termios2 original{};
    ASSERT_EQ(ioctl(watcher, TCGETS2, &original), 0);
    original.c_lflag |= ECHO | ICANON;
    original.c_oflag |= OPOST;
    original.c_cflag = (original.c_cflag & ~CBAUD) | BOTHER;
    original.c_ospeed = original.c_ispeed = 1200;
    ASSERT_EQ(ioctl(watcher, TCSETS2, &original), 0);
    TSerialPrinter target = Target();
    target.Create(kalv::test::Header(
        Header(pty_.Port(), R"("baud_rate":115200,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0)").c_str()));
    pty_.OpenPeer();
    target.Print(file_, printer_);
    EXPECT_TRUE(pty_.ReadPeer(data_.size()) == data_);
    termios2 after{};
    ASSERT_EQ(ioctl(watcher, TCGETS2, &after), 0);
    close(watcher);
    EXPECT_EQ(after.c_ospeed, 1200u);
    EXPECT_EQ(after.c_lflag, original.c_lflag);
    EXPECT_EQ(after.c_oflag, original.c_oflag);
    EXPECT_EQ(after.c_cflag, original.c_cflag);
}

TEST_F(SerialPrinterTest, AFailingModemLineCallFailsTheOpen) {
    auto lines = std::make_shared<TRecordingLines>(EIO);
    TSerialPrinter target = Target(lines);
    target.Create(kalv::test::Header(
        Header(pty_.Port(), R"("baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0)").c_str()));
    try {
        target.Print(file_, printer_);
        FAIL() << "printed";
    } catch (const EPrinterTarget& error) {
        EXPECT_EQ(std::string(error.what()), "Could not open port " + pty_.Port() + ". " + std::strerror(EIO));
    }
}

TEST_F(SerialPrinterTest, APortWithoutModemLinesStillPrints) {
    const int fd = open(pty_.Port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(TSerialLineControl().RaiseLines(fd, TIOCM_DTR | TIOCM_RTS), ENOTTY);
    close(fd);

    TSerialPrinter target = Target();  // the real line control
    target.Create(kalv::test::Header(
        Header(pty_.Port(), R"("baud_rate":115200,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0)").c_str()));
    pty_.OpenPeer();
    target.Print(file_, printer_);
    EXPECT_TRUE(pty_.ReadPeer(data_.size()) == data_);
}

// A port that takes no data (a pseudo-terminal whose other side is never
// read) fails the job once the stall limit has passed without progress.
TEST(SerialPrinterStallTest, APortThatTakesNoDataFailsTheJobAfterTheStallLimit) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string port = ptsname(master);
    TTempDir dir;
    WriteFile(dir / "label.zpl", std::string(1024 * 1024, 'x'));  // more than a terminal holds
    TSerialPrinter target(std::make_shared<TSerialLineControl>(), Listing({port}));
    target.Create(kalv::test::Header((R"({"type":3,"port":")" + port +
                                      R"(","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})")
                                         .c_str()));
    target.SetJobControl(std::make_shared<TDeviceJobControl>(std::chrono::milliseconds(300)));
    TTestTargetFile file(dir / "label.zpl");
    TNoPrinter printer;
    try {
        target.Print(file, printer);
        ADD_FAILURE() << "a port that sends nothing took the whole job";
    } catch (const EPrinterTarget& error) {
        EXPECT_EQ(std::string(error.what()), "Could not print to port \"" + port + "\": The printer took no data for 300 ms");
    }
    close(master);
}

// A job waiting for a busy port stops waiting when it is cancelled.
TEST_F(SerialPrinterTest, ACancelledJobStopsWaitingForABusyPort) {
    const int holder = open(pty_.Port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    TSerialPrinter target = Target();
    target.Create(kalv::test::Header(
        Header(pty_.Port(), R"("baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0)").c_str()));
    target.SetOpenTimeLimit(std::chrono::hours(1));
    auto control = std::make_shared<TDeviceJobControl>();
    target.SetJobControl(control);
    std::thread canceller([control] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        control->Cancel();
    });
    try {
        target.Print(file_, printer_);
        ADD_FAILURE() << "printed on a busy port";
    } catch (const EPrinterTarget& error) {
        EXPECT_EQ(std::string(error.what()), kDeviceJobCancelled);
    }
    canceller.join();
    close(holder);
}
