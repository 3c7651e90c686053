// Printer lists and printer events with many queues: starts a cupsd of its own
// with the test rig's scripts, adds QUEUES raw queues, then measures
//   - "printers_list" and "printers_complete_list" (spooler only) answered
//     through the real dispatcher, and
//   - how long a queue change (cupsdisable) takes to reach a subscriber.
//
//   kalv_printer_list_bench RIG_SCRIPTS_FOLDER [QUEUES=500] [ROUNDS=20]
#include "app/KalvService.h"
#include "printer/CupsIpp.h"
#include "server/SubscriberManager.h"
#include "watchers/InfoPrintersHandler.h"
#include "watchers/PrintersWatcher.h"

#include <boost/json/serialize.hpp>

#include <cups/cups.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace kalv;
using namespace kalv::server;
using TClock = std::chrono::steady_clock;

class TCountingConnection : public IConnection {
public:
    void SendText(std::string text) override {
        std::lock_guard guard(lock_);
        lastSize_ = text.size();
        ++count_;
    }
    void SendBinary(std::string) override {}
    void Close(std::uint16_t, std::string) override {}
    bool IsSecure() const override { return false; }
    std::size_t LastSize() {
        std::lock_guard guard(lock_);
        return lastSize_;
    }

private:
    std::mutex lock_;
    std::size_t lastSize_ = 0;
    std::size_t count_ = 0;
};

// Waits for the modification event of one queue with the paused status.
class TPausedWaiter {
public:
    void Received(std::uint32_t, const TExtendedInfoPrinter& update, bool) {
        if (!update.name.HasValue() || !update.status.HasValue()) return;
        std::lock_guard guard(lock_);
        if (update.name.GetValue() == expected_ && update.status.GetValue() == "PAUSED") {
            arrived_ = TClock::now();
            done_ = true;
            signal_.notify_all();
        }
    }
    void Expect(const std::string& name) {
        std::lock_guard guard(lock_);
        expected_ = name;
        done_ = false;
    }
    bool Wait(TClock::time_point& arrived) {
        std::unique_lock guard(lock_);
        if (!signal_.wait_for(guard, std::chrono::seconds(10), [&] { return done_; })) return false;
        arrived = arrived_;
        return true;
    }

private:
    std::mutex lock_;
    std::condition_variable signal_;
    std::string expected_;
    bool done_ = false;
    TClock::time_point arrived_;
};

double Milliseconds(TClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Report(const std::string& what, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    std::printf("%-44s median %8.1f ms   min %8.1f ms   max %8.1f ms   (%zu runs)\n", what.c_str(),
                samples[samples.size() / 2], samples.front(), samples.back(), samples.size());
}

int Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: kalv_printer_list_bench RIG_SCRIPTS_FOLDER [QUEUES] [ROUNDS]\n";
        return 2;
    }
    const std::string scripts = argv[1];
    const int queues = argc > 2 ? std::atoi(argv[2]) : 500;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 20;

    char base[] = "/tmp/kalv-printer-bench-XXXXXX";
    if (!mkdtemp(base)) return 1;
    std::filesystem::permissions(base, std::filesystem::perms(0755));
    const std::string cupsBase = std::string(base) + "/cups";
    setenv("HOME", base, 1);
    setenv("CUPS_SERVERROOT", base, 1);
    if (Run(scripts + "/start-cups.sh " + cupsBase) != 0) {
        std::cerr << "could not start a cupsd\n";
        return 1;
    }
    setenv("CUPS_SERVER", (cupsBase + "/run/cups.sock").c_str(), 1);
    cupsSetServer(nullptr);
    int status = 0;
    {
        auto started = TClock::now();
        for (int i = 0; i < queues; ++i) {
            char name[32];
            std::snprintf(name, sizeof(name), "bench%03d", i);
            Run(std::string("lpadmin -p ") + name + " -E -v file:/dev/null -m raw");
        }
        std::printf("%d queues added in %.1f s\n", queues, Milliseconds(TClock::now() - started) / 1000);

        auto watcher = std::make_shared<TPrintersWatcher>(nullptr);
        TPausedWaiter waiter;
        watcher->SubscribePrinterEvents(kOnPrinterModificationMask,
                                        MakePrintUpdateEvent<&TPausedWaiter::Received>(&waiter));
        watcher->Start();

        auto connection = std::make_shared<TCountingConnection>();
        app::THandlerServices services;
        services.printersWatcher = watcher;
        const auto registry = app::ShippedHandlers(services);
        TDispatcherSetup setup;
        setup.handlers = registry;
        auto dispatcher = TSubscriberManager::Create(connection, setup);

        auto measure = [&](const std::string& what, const std::string& type, const std::string& data) {
            std::vector<double> samples;
            for (int i = 0; i < rounds; ++i) {
                boost::json::object request;
                request["id"] = "bench-" + std::to_string(i);
                request["type"] = type;
                request["data"] = data;
                const std::string text = boost::json::serialize(request);
                const auto start = TClock::now();
                dispatcher->HandleTextMessage(text);
                samples.push_back(Milliseconds(TClock::now() - start));
            }
            Report(what, samples);
        };
        measure("printers_list", "printers_list", "{}");
        measure("printers_complete_list, spooler_only", "printers_complete_list", R"({"spooler_only":true})");
        measure("printers_complete_list, detail_level 1", "printers_complete_list", R"({"detail_level":1})");

        // The subscription exists once the watcher has pulled once.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::vector<double> latencies;
        for (int i = 0; i < std::min(rounds, queues); ++i) {
            char name[32];
            std::snprintf(name, sizeof(name), "bench%03d", (i * 37) % queues);
            waiter.Expect(name);
            const auto start = TClock::now();
            Run(std::string("cupsdisable ") + name);
            TClock::time_point arrived;
            if (!waiter.Wait(arrived)) {
                std::cerr << "no event for " << name << "\n";
                status = 1;
                break;
            }
            latencies.push_back(Milliseconds(arrived - start));
            Run(std::string("cupsenable ") + name);
        }
        if (!latencies.empty()) Report("cupsdisable -> modification event", latencies);
        watcher->Stop();
    }
    Run(scripts + "/stop-cups.sh " + cupsBase);
    std::filesystem::remove_all(base);
    return status;
}
