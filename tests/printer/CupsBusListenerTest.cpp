#include "printer/CupsBusListener.h"

#include "support/PrivateBus.h"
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

// A job signal, or any other, as a sender on the bus puts it.
void Signal(const TPrivateBus& bus, const std::string& interfaceAndMember, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"dbus-send", "--bus=" + bus.Address(), "--type=signal", "/org/cups/cupsd/Notifier",
                                     interfaceAndMember};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(RunCommand(argv).exitCode, 0);
}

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

// A listener started on whatever bus DBUS_SYSTEM_BUS_ADDRESS names now.
struct TStartedListener {
    TStartedListener() { listener.Start(); }
    TLog log;
    TQueuesHeard heard;
    TCupsBusListener listener{heard.Callback(), {}, log.logger};
};

}  // namespace

// Only the notifier's job signals name a queue to read; anything else on the
// bus, or a signal that does not carry a queue where the notifier puts it,
// is left alone.
TEST(CupsBusListener, HearsTheQueueOfEachJobSignalAndNothingElse) {
    TPrivateBus bus;
    ASSERT_TRUE(bus.Running());
    TStartedListener started;
    ASSERT_TRUE(WaitUntil([&] { return started.listener.Listening(); }));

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
    for (const auto& c : ignored) Signal(bus, c.signal, c.args);
    Signal(bus, "org.cups.cupsd.Notifier.JobState", JobArgs("labels"));
    Signal(bus, "org.cups.cupsd.Notifier.JobCompleted", JobArgs("receipts"));

    EXPECT_EQ(started.heard.WaitFor(2), (std::vector<std::string>{"labels", "receipts"}));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(started.heard.WaitFor(3, 0ms).size(), 2u);
    EXPECT_TRUE(started.log.Contains("System bus: listening for the scheduler's job signals"));
}

// No bus at all: the listener says so once and its owner polls as before; a
// bus that goes away leaves the listener no longer listening, and the
// process running.
TEST(CupsBusListener, NoBusOrALostBusLeavesItNotListening) {
    {
        TEnvGuard address("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kalv-test-bus");
        TStartedListener started;
        ASSERT_TRUE(WaitUntil([&] { return started.log.Contains("System bus: not reachable"); }));
        EXPECT_FALSE(started.listener.Listening());
    }
    TPrivateBus bus;
    ASSERT_TRUE(bus.Running());
    TStartedListener started;
    ASSERT_TRUE(WaitUntil([&] { return started.listener.Listening(); }));
    bus.Kill();
    EXPECT_TRUE(WaitUntil([&] { return !started.listener.Listening(); }));
    EXPECT_TRUE(WaitUntil([&] { return started.log.Contains("System bus: the connection ended"); }));
}
