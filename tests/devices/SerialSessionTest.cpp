// Serial sessions through the dispatcher, as a page drives them, over a
// socat pseudo-terminal pair whose far end the test plays as the device.
#include "DeviceTestSupport.h"
#include "ShippedDeviceHandlers.h"

#include "devices/DeviceHandlers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <spdlog/logger.h>

#include <asm/termbits.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>

namespace kalv::devices {
namespace {

using namespace std::chrono_literals;
using boost::json::object;
using test::Closing;
using test::ErrorReply;
using test::Reply;

// Lines the test sets: pseudo-terminals refuse the modem-line requests.
class TFakeLines : public IModemLines {
public:
    // Both setters append to one string, so a test checks the values and the order of the calls
    // together: RTS on followed by DTR off reads "rts+dtr-".
    void SetRts(int, bool on) override { log += on ? "rts+" : "rts-"; }
    void SetDtr(int, bool on) override { log += on ? "dtr+" : "dtr-"; }
    // The two answers differ, so a reply that mixed up the two lines would fail the comparison in
    // the modem-line test.
    bool Cts(int) override { return false; }
    bool Dsr(int) override { return true; }
    std::string log;
};

// Every test gets a pseudo-terminal pair and a dispatcher built from options_. A test that changes
// options_ must call Connect() again before it sends, because the handlers are made from the
// options as they stand at that moment.
class SerialSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.Ready()) << "socat made no pseudo-terminal pair";
        // The fixture keeps its own pointer to the fake, so a test can read or clear the log while
        // the handlers use the same object.
        options_.serial.modemLines = lines_;
        // The enumeration this machine would give if the pair's end were a port.
        listed_->push_back(pty_.Port());
        // Shared: a session still opening may outlive the test.
        options_.serial.ports = [listed = listed_] { return *listed; };
        Connect();
    }

    // Replaces the connection and the dispatcher together. The new connection has recorded
    // nothing, so message counts start from zero again and loops over cases can expect the same
    // positions each time.
    void Connect() {
        connection_ = std::make_shared<test::TRecordingConnection>();
        auto registry = test::ShippedHandlersWith(options_);
        server::TDispatcherSetup setup;
        setup.log = std::make_shared<spdlog::logger>("quiet");
        setup.handlers = registry;
        dispatcher_ = server::TSubscriberManager::Create(connection_, setup);
    }

    // A complete, valid request for the pair's port. Members of extra are assigned by key: a known
    // one replaces its default, so {"baud_rate", 115200} takes the place of 9600, and a new one
    // such as "frame_terminator" is added.
    object PortRequest(object extra = {}) const {
        object data{{"port", pty_.Port()}, {"baud_rate", 9600}, {"data_bits", 0},
                    {"parity", 0},         {"stop_bits", 0},    {"flow_control", 0}};
        for (const auto& member : extra) data[member.key()] = member.value();
        return data;
    }
    void Send(const object& data) { dispatcher_->HandleTextMessage(test::RequestText("serial", data)); }
    // The whole list is compared, so anything recorded besides "Open" fails here. That reply stays
    // in the connection's list: the first answer a test causes afterwards is message 2, at index
    // 1.
    void OpenPort(object extra = {}) {
        Send(PortRequest(std::move(extra)));
        ASSERT_EQ(connection_->WaitFor(1), std::vector<object>{Reply(object{{"result", "Open"}})});
    }

    // Must stay ahead of pty_, which is built from its path. Members are destroyed in reverse
    // order, so the pair goes before the folder it lives in.
    test::TTempDir folder_;
    test::TPtyPair pty_{folder_.Path()};
    std::shared_ptr<TFakeLines> lines_ = std::make_shared<TFakeLines>();
    // The enumeration callback holds this same vector, so ports added or replaced later in a test
    // are seen without building the options again.
    std::shared_ptr<std::vector<std::string>> listed_ = std::make_shared<std::vector<std::string>>();
    TDeviceServices options_;
    std::shared_ptr<test::TRecordingConnection> connection_;
    std::shared_ptr<server::TSubscriberManager> dispatcher_;
};

TEST_F(SerialSession, Latin1TextBothWaysFramesAcrossArrivalsAndNothingAfterTheClose) {
    // The page does not wait for "Open" before it sends.
    Send(PortRequest());
    // The page's text is UTF-8 and the device gets one byte per character: C3 A9 becomes E9, C2 80
    // becomes 80 and C3 BF becomes FF. The euro sign has no Latin-1 byte and becomes "?", which
    // makes nine bytes in all.
    Send({{"data", "caf\xC3\xA9 \xC2\x80\xC3\xBF \xE2\x82\xAC"}});
    ASSERT_EQ(connection_->WaitFor(1).at(0), Reply(object{{"result", "Open"}}));
    EXPECT_EQ(pty_.ReadFar(9), "caf\xE9 \x80\xFF ?");

    // The first frame comes in two arrivals, "AB" and then the rest with its CR LF. The pauses
    // keep the arrivals apart; without them the pair could hand over everything in one read and
    // the joining would go untested.
    pty_.WriteFar("AB");
    std::this_thread::sleep_for(100ms);
    pty_.WriteFar("C\xE9\r\n");
    std::this_thread::sleep_for(100ms);
    // This arrival has a terminator in its middle but ends in "Y", so nothing is passed on yet.
    // The CR LF that follows completes it, and the page gets "X\r\nY\r\n" as one message, not two.
    pty_.WriteFar("X\r\nY");
    std::this_thread::sleep_for(200ms);
    pty_.WriteFar("\r\n");
    auto messages = connection_->WaitFor(3);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1], Reply(object{{"data", "ABC\xC3\xA9\r\n"}}));
    EXPECT_EQ(messages[2], Reply(object{{"data", "X\r\nY\r\n"}}));

    Send({{"close", true}});
    EXPECT_EQ(connection_->WaitFor(4).back(), Closing());
    // A complete frame, so a session still reading would pass it on. The count after the wait must
    // still be four: "Open", two data messages and the closing one.
    pty_.WriteFar("late\r\n");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(connection_->Messages().size(), 4u) << "nothing after the closing message";
}

TEST_F(SerialSession, TheTrailerCompletesTheFrame) {
    // With "#" as terminator and a trailer of 2, the frame ends two bytes after the "#". "v=1#"
    // alone is held back; "ab" brings it to six bytes and releases it.
    OpenPort({{"frame_terminator", "#"}, {"frame_trailer_length", 2}});
    pty_.WriteFar("v=1#");
    std::this_thread::sleep_for(150ms);
    pty_.WriteFar("ab");
    EXPECT_EQ(connection_->WaitFor(2).back(), Reply(object{{"data", "v=1#ab"}}));
}

TEST_F(SerialSession, MissingOrInvalidParametersAreRefused) {
    // Each entry spoils one member of an otherwise valid request, so a refusal can come from that
    // member alone. Several sit just past an accepted value: flow_control 3 opens in the
    // modem-line test, while 4 is refused here.
    const object cases[] = {
        {{"port", ""}},          {{"baud_rate", 0}},         {{"baud_rate", -9600}},     {{"baud_rate", "9600"}},
        {{"data_bits", -2}},     {{"data_bits", 4}},         {{"parity", 5}},            {{"parity", -1}},
        {{"stop_bits", -1}},     {{"stop_bits", 3}},         {{"flow_control", -1}},     {{"flow_control", 4}},
        {{"frame_terminator", ""}}, {{"frame_trailer_length", -1}}, {{"data_bits", 1.5}},
    };
    for (const auto& change : cases) {
        SCOPED_TRACE(boost::json::serialize(change));
        // Each case needs its own connection, or the messages of the case before would be counted
        // in WaitFor(2).
        Connect();
        Send(PortRequest(change));
        EXPECT_EQ(connection_->WaitFor(2),
                  (std::vector<object>{ErrorReply("Serial Port required parameters were not specified or are invalid"),
                                       Closing()}));
    }
    Connect();
    Send({{"port", pty_.Port()}, {"baud_rate", 9600}});
    EXPECT_EQ(connection_->WaitFor(2).at(0).at("type"), "error") << "line settings have no defaults";
}

// Another program holds the port (flock, as the session itself does).
class TPortHolder {
public:
    // A flock lock belongs to the open file description, so this one conflicts with the session's
    // even though both are in the same process. LOCK_NB makes a taken port show up as Held() being
    // false instead of blocking the test.
    explicit TPortHolder(const std::string& port) : fd_(open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        held_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~TPortHolder() { Release(); }
    // A copy would close the same descriptor a second time, when the number might already belong
    // to another file.
    TPortHolder(const TPortHolder&) = delete;
    TPortHolder& operator=(const TPortHolder&) = delete;
    bool Held() const { return held_; }
    // Closing the only descriptor gives up the lock. The -1 makes the destructor's later call do
    // nothing, so a test may release early.
    void Release() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    bool held_ = false;
};

TEST_F(SerialSession, ABusyPortIsTriedWithPausesUntilTheLimit) {
    // With pauses of 50 ms, a limit of 800 ms leaves room for about sixteen attempts. Both values
    // must be set before Connect().
    options_.serial.openLimit = 800ms;
    options_.serial.retryPause = 50ms;
    Connect();
    TPortHolder holder(pty_.Port());
    ASSERT_TRUE(holder.Held());
    // RUSAGE_SELF adds up all threads of the process, so the time spent retrying is counted
    // whichever thread does it.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    Send(PortRequest());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms) << "the connection thread went on at once";
    const auto messages = connection_->WaitFor(2, 5s);
    const auto took = std::chrono::steady_clock::now() - start;
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(messages, (std::vector<object>{ErrorReply("Could not open the port " + pty_.Port() + ". Timeout"),
                                             Closing()}));
    // Giving up before the limit would be as wrong as never giving up, so the elapsed time has a
    // lower bound too.
    EXPECT_GE(took, 800ms);
    // User and system time together, in milliseconds. The microsecond part may be negative and
    // then corrects the seconds: from 1.9 s to 2.1 s gives 1000 - 800 = 200.
    const auto cpuMs = (after.ru_utime.tv_sec - before.ru_utime.tv_sec + after.ru_stime.tv_sec -
                        before.ru_stime.tv_sec) * 1000 +
                       (after.ru_utime.tv_usec - before.ru_utime.tv_usec + after.ru_stime.tv_usec -
                        before.ru_stime.tv_usec) / 1000;
    EXPECT_LT(cpuMs, 300) << "the attempts pause instead of spinning";
}

TEST_F(SerialSession, APortFreedWhileRetryingIsOpened) {
    options_.serial.openLimit = 5s;
    options_.serial.retryPause = 50ms;
    Connect();
    TPortHolder holder(pty_.Port());
    ASSERT_TRUE(holder.Held());
    Send(PortRequest());
    std::this_thread::sleep_for(200ms);
    // No message may arrive while the port is held: a busy port is not reported before the limit,
    // and the limit of 5 s is still far off.
    EXPECT_TRUE(connection_->Messages().empty());
    holder.Release();
    EXPECT_EQ(connection_->WaitFor(1), std::vector<object>{Reply(object{{"result", "Open"}})});
}

// A terminal of the user's, as a shell holds it: echo and canonical mode on,
// its own side open in this process.
class TUserTerminal {
public:
    // The other side can be opened only after grantpt and unlockpt. ptsname returns a buffer that
    // later calls may overwrite, so the path is copied at once. A failure at any step leaves
    // shell_ at -1, which Ready() reports.
    TUserTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        path_ = ptsname(master_);
        shell_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~TUserTerminal() {
        if (shell_ >= 0) close(shell_);
        if (master_ >= 0) close(master_);
    }
    TUserTerminal(const TUserTerminal&) = delete;
    TUserTerminal& operator=(const TUserTerminal&) = delete;
    bool Ready() const { return shell_ >= 0; }
    const std::string& Path() const { return path_; }
    termios2 Settings() const {
        termios2 settings{};
        ioctl(shell_, TCGETS2, &settings);
        return settings;
    }

private:
    int master_ = -1;
    int shell_ = -1;
    std::string path_;
};

TEST_F(SerialSession, APathOutsideTheEnumerationIsRefusedAtOnceAndLeftAlone) {
    // Far longer than the one second allowed for each refusal below, so a path that was retried
    // until the limit could not pass for one refused at once.
    options_.serial.openLimit = 10s;
    TUserTerminal terminal;
    ASSERT_TRUE(terminal.Ready());
    const termios2 before = terminal.Settings();
    // The comparison at the end proves something only if echo was on to begin with, since a
    // session turns it off on a port it opens.
    ASSERT_TRUE(before.c_lflag & ECHO);
    const auto plain = folder_.Path() / "notes.txt";
    test::WriteFile(plain, "private");
    const auto alias = folder_.Path() / "ttyAlias";
    std::filesystem::create_symlink(pty_.Port(), alias);
    const std::string cases[] = {
        terminal.Path(),                              // the user's own terminal
        "/dev/tty",                                   // whatever terminal the service has
        "/dev/null",                                  // a device that is no terminal
        plain.string(),                               // a file
        (folder_.Path() / "ttyMissing").string(),     // nothing at all
        alias.string(),                               // another name for a listed port
    };
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        Connect();
        const auto start = std::chrono::steady_clock::now();
        // The alias leads to a port that is listed and free, yet it is refused: the enumeration
        // must contain the name as the page gave it, not just the device behind it.
        Send(PortRequest({{"port", path}}));
        EXPECT_EQ(connection_->WaitFor(2, 5s),
                  (std::vector<object>{ErrorReply("Could not open the port " + path + ". Timeout"), Closing()}));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "refused at once, not tried again";
    }
    // A listed node that is no terminal can never be opened either.
    listed_->assign({"/dev/null"});
    // "/dev/null" is now in the enumeration, so the list no longer stops it and the refusal has to
    // come from the attempt to open it as a terminal.
    Connect();
    const auto start = std::chrono::steady_clock::now();
    Send(PortRequest({{"port", "/dev/null"}}));
    EXPECT_EQ(connection_->WaitFor(2, 5s),
              (std::vector<object>{ErrorReply("Could not open the port /dev/null. Timeout"), Closing()}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "not tried again";
    const termios2 after = terminal.Settings();
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "echo and canonical mode untouched";
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(test::ReadFile(plain), "private");
}

TEST_F(SerialSession, TheLineSettingsComeBackWhenTheSessionEnds) {
    // Kept open to read the port's settings before and after each session.
    const int watcher = open(pty_.Port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(watcher, 0);
    termios2 original{};
    ASSERT_EQ(ioctl(watcher, TCGETS2, &original), 0);
    // Sets values a session would not leave behind: echo and canonical mode on, and 1200 baud
    // against the session's 115200. BOTHER tells the kernel to take the rate from the numeric
    // speed fields instead of a coded constant.
    original.c_lflag |= ECHO | ICANON;
    original.c_cflag = (original.c_cflag & ~CBAUD) | BOTHER;
    original.c_ospeed = original.c_ispeed = 1200;
    ASSERT_EQ(ioctl(watcher, TCSETS2, &original), 0);
    // The two ways a session ends: the page asks for it, or the connection goes away. Both must
    // put the settings back.
    const std::function<void()> endings[] = {
        [this] {
            Send({{"close", true}});
            connection_->WaitFor(2);
        },
        [this] { dispatcher_->ConnectionClosed(); },
    };
    for (const auto& end : endings) {
        Connect();
        OpenPort({{"baud_rate", 115200}});
        termios2 during{};
        ASSERT_EQ(ioctl(watcher, TCGETS2, &during), 0);
        EXPECT_EQ(during.c_ospeed, 115200u);
        EXPECT_FALSE(during.c_lflag & ECHO);
        end();
        termios2 after{};
        // The settings may come back slightly after the ending call returns, so they are polled
        // every 10 ms. The loop stops at 1200 baud, on a failed ioctl or after two seconds, and
        // the checks below decide.
        for (auto deadline = std::chrono::steady_clock::now() + 2s;
             std::chrono::steady_clock::now() < deadline && ioctl(watcher, TCGETS2, &after) == 0 &&
             after.c_ospeed != 1200;)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(after.c_ospeed, 1200u);
        EXPECT_EQ(after.c_lflag, original.c_lflag);
        EXPECT_EQ(after.c_cflag, original.c_cflag);
    }
    close(watcher);
}

TEST_F(SerialSession, ModemLinesWithoutFlowControlOnly) {
    OpenPort();
    // Being present is enough for "cts" and "dsr" to be a question, whatever the value: 1 and null
    // are both answered, each in its own message. "rts" and "dtr" set a line and get no reply.
    Send({{"rts", true}, {"dtr", false}, {"cts", 1}, {"dsr", nullptr}});
    EXPECT_EQ(connection_->WaitFor(3), (std::vector<object>{Reply(object{{"result", "Open"}}),
                                                            Reply(object{{"cts", false}}), Reply(object{{"dsr", true}})}));
    EXPECT_EQ(lines_->log, "rts+dtr-");

    Connect();
    lines_->log.clear();
    OpenPort({{"flow_control", 3}});
    // Under this flow control the session neither sets nor reports the lines, and it does not
    // treat the request as an error.
    Send({{"rts", true}, {"dtr", true}, {"cts", true}, {"dsr", true}});
    // Reaching the far end shows that the session survived the modem-line message and has already
    // dealt with it, so the count of one and the empty log below are not read too early.
    Send({{"data", "still open"}});
    EXPECT_EQ(pty_.ReadFar(10), "still open");
    EXPECT_EQ(connection_->Messages().size(), 1u);
    EXPECT_EQ(lines_->log, "");
}

TEST_F(SerialSession, CloseComesFirstInAFollowUpAndWaitsForEarlierData) {
    OpenPort();
    // A close in the same message wins over its data: the far end gets nothing within 300 ms.
    Send({{"data", "never"}, {"close", true}});
    EXPECT_EQ(connection_->WaitFor(2).back(), Closing());
    EXPECT_EQ(pty_.ReadFar(1, 300ms), "");

    Connect();
    OpenPort();
    // Here the close is a message of its own, so the 3000 bytes queued before it must still be
    // written out before the port is let go.
    Send({{"data", std::string(3000, 'z')}});
    Send({{"close", true}});
    EXPECT_EQ(connection_->WaitFor(2).back(), Closing());
    EXPECT_EQ(pty_.ReadFar(3000), std::string(3000, 'z')) << "what was sent before the close reached the device";
}

TEST_F(SerialSession, APortThatGoesAwayEndsTheSessionWithAnError) {
    std::filesystem::create_directories(folder_.Path() / "gone");
    // Held by pointer so that reset() can take the pair away in mid-session. It has a folder of
    // its own, apart from the fixture's pair.
    auto pty = std::make_unique<test::TPtyPair>(folder_.Path() / "gone");
    ASSERT_TRUE(pty->Ready());
    listed_->push_back(pty->Port());
    Send(PortRequest({{"port", pty->Port()}}));
    ASSERT_EQ(connection_->WaitFor(1).at(0), Reply(object{{"result", "Open"}}));
    pty.reset();
    const auto messages = connection_->WaitFor(3);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1].at("type"), "error");
    // Only this part of the text is compared; the error may say more around it.
    EXPECT_NE(messages[1].at("data").as_string().find("Lost the connection to the port"), std::string::npos);
    EXPECT_EQ(messages[2], Closing());
}

TEST_F(SerialSession, APageThatFloodsAPortStillOpeningIsStopped) {
    options_.serial.openLimit = 10s;
    Connect();
    TPortHolder holder(pty_.Port());
    ASSERT_TRUE(holder.Held());
    Send(PortRequest());
    // The port is held, so the session cannot open and these messages pile up: 64 are kept and one
    // more is too many. The answer is due within one second while the open limit is 10 s, so it
    // cannot be the time-out.
    for (int i = 0; i < 65; ++i) Send({{"data", "queued"}});
    // The 65th ended the session; what a page sends after that is a new request.
    const auto messages = connection_->WaitFor(2, 1s);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages, (std::vector<object>{ErrorReply("Too many messages were sent before the device was open"),
                                             Closing()}));
}

TEST_F(SerialSession, AClosedPageReleasesThePortAtOnce) {
    OpenPort();
    const int fd = open(pty_.Port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // This descriptor has its own open file description, so the lock attempt fails as it would for
    // another program.
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "the session holds the port for itself";
    dispatcher_->ConnectionClosed();
    // Checked with no wait in between: the lock must be gone by the time ConnectionClosed()
    // returns.
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "released when the connection went";
    close(fd);
}

TEST_F(SerialSession, WritesBeyondTheQueueLimitFailTheSession) {
    options_.serial.limits.maxPendingWrite = 16;
    Connect();
    OpenPort();
    // One byte over the limit of 16. The session ends with an error and its closing message
    // instead of dropping the data silently.
    Send({{"data", std::string(17, 'x')}});
    const auto messages = connection_->WaitFor(3);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1].at("type"), "error");
    EXPECT_EQ(messages[2], Closing());
}

}  // namespace
}  // namespace kalv::devices
