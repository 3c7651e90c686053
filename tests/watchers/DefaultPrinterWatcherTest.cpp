#include "watchers/DefaultPrinterWatcher.h"

#include "watchers/PrintersWatcherRig.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <csignal>
#include <sstream>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace kalv {
namespace {

// lpoptions -d only touches the test's own user folder, so the shared cupsd serves.
class DefaultPrinterWatcherCups : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::UsePrivateCups()) GTEST_SKIP() << "no private cupsd";
        test::PointCupsAt(std::getenv("CUPS_SERVER"));
        watcher_.SetCallback([this](const std::string& name) {
            std::lock_guard guard(lock_);
            names_.push_back(name);
            changed_.notify_all();
        });
        // Stands in for the GUI thread's queue: runs the call at once, counted.
        watcher_.SetGuiQueue([this](std::function<void()> call) {
            ++queued_;
            call();
        });
        watcher_.Start();
    }

    // The names reported once `count` have come, or after the time-out.
    std::vector<std::string> WaitForNames(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, limit, [&] { return names_.size() >= count; });
        return names_;
    }

    static int Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

    test::TUserFolders folders_;
    TDefaultPrinterWatcher watcher_{nullptr};
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
    std::atomic<int> queued_{0};
};

TEST_F(DefaultPrinterWatcherCups, TheUsersChoiceIsReportedOncePerChange) {
    EXPECT_EQ(watcher_.LastName(), "capture");
    ASSERT_EQ(Run("lpoptions -d everywhere"), 0);
    EXPECT_EQ(WaitForNames(1, std::chrono::seconds(10)), std::vector<std::string>{"everywhere"});
    // The same printer again changes nothing.
    ASSERT_EQ(Run("lpoptions -d everywhere"), 0);
    ASSERT_EQ(Run("lpoptions -d rawsock"), 0);
    EXPECT_EQ(WaitForNames(2, std::chrono::seconds(10)), (std::vector<std::string>{"everywhere", "rawsock"}));
    EXPECT_EQ(queued_, 2);
    EXPECT_EQ(watcher_.LastName(), "rawsock");
}

// lpoptions truncates the file and then writes it. A writer held up between
// the two must not make the empty file read as "no choice of the user's".
TEST_F(DefaultPrinterWatcherCups, AFileHalfRewrittenIsReadOnceClosed) {
    const std::filesystem::path options = TDefaultPrinterWatcher::UserOptionsFile();
    std::filesystem::create_directories(options.parent_path());
    std::ofstream(options) << "Default everywhere\n";
    ASSERT_EQ(WaitForNames(1, std::chrono::seconds(10)), std::vector<std::string>{"everywhere"});

    std::ofstream(options) << "Default everywhere\n";  // closed: the watcher reads the file soon
    {
        std::ofstream rewriting(options, std::ios::trunc);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));  // many times the settle time
        rewriting << "Default rawsock\n";
    }
    EXPECT_EQ(WaitForNames(2, std::chrono::seconds(10)), (std::vector<std::string>{"everywhere", "rawsock"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(WaitForNames(3, std::chrono::milliseconds(0)), (std::vector<std::string>{"everywhere", "rawsock"}));
}

TEST_F(DefaultPrinterWatcherCups, ACheckWithoutAChangeReportsNothing) {
    watcher_.CheckNow();
    EXPECT_TRUE(WaitForNames(1, std::chrono::milliseconds(300)).empty());
}

// Kills the process and waits until it is gone (a zombie counts as gone: its
// sockets are closed).
void KillAndWait(pid_t pid) {
    kill(pid, SIGKILL);
    for (int i = 0; i < 400; ++i) {
        const std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
        if (stat.empty() || stat.find(") Z") != std::string::npos) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A scheduler that cannot be asked is logged; it is not the default printer gone.
TEST(DefaultPrinterWatcherNoScheduler, AnUnreachableSchedulerIsNoChange) {
    test::TUserFolders folders;
    test::TEventsCups cups;
    ASSERT_TRUE(cups.Started());
    std::ostringstream logText;
    auto log = std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(logText));
    TDefaultPrinterWatcher watcher(log);
    std::mutex lock;
    std::vector<std::string> names;
    watcher.SetCallback([&](const std::string& name) {
        std::lock_guard guard(lock);
        names.push_back(name);
    });
    watcher.SetGuiQueue([](std::function<void()> call) { call(); });
    watcher.Start();
    ASSERT_EQ(watcher.LastName(), "capture");

    KillAndWait(cups.CupsdPid());
    watcher.CheckNow();
    // The check runs at once on the watcher's thread; stopping it makes the log safe to read.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    watcher.Stop();
    std::lock_guard guard(lock);
    EXPECT_TRUE(names.empty()) << "reported \"" << (names.empty() ? "" : names.front()) << "\"";
    EXPECT_EQ(watcher.LastName(), "capture");
    log->flush();
    EXPECT_NE(logText.str().find("error reading the default printer"), std::string::npos) << logText.str();
}

TEST(DefaultPrinterWatcherFiles, OptionsFilesFollowTheEnvironment) {
    test::TUserFolders folders;
    EXPECT_EQ(TDefaultPrinterWatcher::UserOptionsFile(), (folders.Home() / ".cups/lpoptions").string());
    EXPECT_EQ(TDefaultPrinterWatcher::SystemOptionsFile(), (folders.Home() / "etc/lpoptions").string());
}

}  // namespace
}  // namespace kalv
