#include "printer/CupsBusListener.h"

#include "support/PrivateCups.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace kalv;
using namespace kalv::test;
using namespace std::chrono_literals;

namespace {

// A bus of this test's own in place of the system bus.
class TPrivateBus {
public:
    TPrivateBus() {
        daemon_ = popen("exec dbus-daemon --session --nofork --print-address=1 --print-pid=1 2>/dev/null", "r");
        char address[512] = {};
        char pid[32] = {};
        if (!daemon_ || !std::fgets(address, sizeof address, daemon_) || !std::fgets(pid, sizeof pid, daemon_)) return;
        pid_ = std::atoi(pid);
        std::string text(address);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        text_ = text;
        address_.emplace("DBUS_SYSTEM_BUS_ADDRESS", text_);
    }
    ~TPrivateBus() {
        Kill();
        if (daemon_) pclose(daemon_);
    }
    TPrivateBus(const TPrivateBus&) = delete;
    TPrivateBus& operator=(const TPrivateBus&) = delete;

    bool Running() const { return pid_ > 0; }
    void Kill() {
        if (pid_ > 0) kill(pid_, SIGTERM);
        pid_ = -1;
    }
    // dbus-send's arguments after the destination-less signal's name.
    void Signal(const std::string& interfaceAndMember, const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"dbus-send", "--bus=" + text_, "--type=signal", "/org/cups/cupsd/Notifier",
                                         interfaceAndMember};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_EQ(RunCommand(argv).exitCode, 0);
    }

private:
    std::optional<TEnvGuard> address_;
    FILE* daemon_ = nullptr;
    pid_t pid_ = -1;
    std::string text_;
};

// What the scheduler's notifier sends for a job of `queue`.
std::vector<std::string> JobArgs(const std::string& queue) {
    return {"string:Job #5 started.", "string:ipp://localhost/printers/" + queue, "string:" + queue, "uint32:4",
            "string:none", "boolean:true", "uint32:5", "uint32:5", "string:job-printing", "string:label",
            "uint32:0"};
}

class TQueuesHeard {
public:
    TCupsBusListener::TJobSignal Callback() {
        return [this](const std::string& queue) {
            std::lock_guard lock(mutex_);
            queues_.push_back(queue);
        };
    }
    std::vector<std::string> WaitFor(std::size_t count, std::chrono::milliseconds limit = 5s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::lock_guard lock(mutex_); queues_.size() >= count) break;
            std::this_thread::sleep_for(5ms);
        }
        std::lock_guard lock(mutex_);
        return queues_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> queues_;
};

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct TLog {
    bool Contains(const std::string& text) const {
        for (const auto& line : sink->last_formatted())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    spdlog::logger logger{"bus-test", sink};
};

}  // namespace

// Only the notifier's job signals name a queue to read; anything else on the
// bus, or a signal that does not carry a queue where the notifier puts it,
// is left alone.
TEST(CupsBusListener, HearsTheQueueOfEachJobSignalAndNothingElse) {
    TPrivateBus bus;
    ASSERT_TRUE(bus.Running());
    TLog log;
    TQueuesHeard heard;
    TCupsBusListener listener(heard.Callback(), {}, log.logger);
    listener.Start();
    ASSERT_TRUE(WaitUntil([&] { return listener.Listening(); }));

    struct TCase {
        std::string signal;
        std::vector<std::string> args;
    };
    const TCase ignored[] = {
        {"org.cups.cupsd.Notifier.PrinterStateChanged",
         {"string:Printer idle.", "string:ipp://localhost/printers/p", "string:printer-event", "uint32:3",
          "string:none", "boolean:true"}},
        {"org.example.Other.JobState", JobArgs("other-interface")},
        {"org.cups.cupsd.Notifier.JobState", {"uint32:1", "string:ipp://localhost/printers/q", "string:wrong-types"}},
        {"org.cups.cupsd.Notifier.JobState", {"string:Too short.", "string:ipp://localhost/printers/q"}},
        {"org.cups.cupsd.Notifier.JobState", {"string:No name.", "string:ipp://localhost/printers/q", "string:"}},
    };
    for (const auto& c : ignored) bus.Signal(c.signal, c.args);
    bus.Signal("org.cups.cupsd.Notifier.JobState", JobArgs("labels"));
    bus.Signal("org.cups.cupsd.Notifier.JobCompleted", JobArgs("receipts"));

    EXPECT_EQ(heard.WaitFor(2), (std::vector<std::string>{"labels", "receipts"}));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(heard.WaitFor(3, 0ms).size(), 2u);
    EXPECT_TRUE(log.Contains("System bus: listening for the scheduler's job signals"));
}

// No bus at all: the listener says so once and its owner polls as before; a
// bus that goes away leaves the listener no longer listening, and the
// process running.
TEST(CupsBusListener, NoBusOrALostBusLeavesItNotListening) {
    {
        TEnvGuard address("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kalv-test-bus");
        TLog log;
        TQueuesHeard heard;
        TCupsBusListener listener(heard.Callback(), {}, log.logger);
        listener.Start();
        ASSERT_TRUE(WaitUntil([&] { return log.Contains("System bus: not reachable"); }));
        EXPECT_FALSE(listener.Listening());
        listener.Stop();
    }
    TPrivateBus bus;
    ASSERT_TRUE(bus.Running());
    TLog log;
    TQueuesHeard heard;
    TCupsBusListener listener(heard.Callback(), {}, log.logger);
    listener.Start();
    ASSERT_TRUE(WaitUntil([&] { return listener.Listening(); }));
    bus.Kill();
    EXPECT_TRUE(WaitUntil([&] { return !listener.Listening(); }));
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("System bus: the connection ended"); }));
}
