// Printer lists and printer events with many queues: starts a cupsd of its own
// with the test rig's scripts, adds QUEUES raw queues, then measures
//   - "printers_list" and "printers_complete_list" (spooler only) answered
//     through the real dispatcher: with the queue cache on its own check
//     (before) and with the printers watcher vouching for it (after), beside
//     the floor, one CUPS-Get-Printers of the queues' names alone;
//   - how long a queue added or deleted takes to show in the next list while
//     the watcher vouches for it;
//   - the CPU the printers watcher costs with nothing happening, at the
//     shipped pull interval and slower ones;
//   - how long a queue added, paused or deleted takes to reach a subscriber:
//     before (the 250 ms pull the watcher used to have), after (its shipped
//     timings) and the floor (a bare subscription pulled every millisecond).
//
//   kalv_printer_list_bench RIG_SCRIPTS_FOLDER [QUEUES=500] [ROUNDS=20]
#include "app/KalvService.h"
#include "printer/CupsIpp.h"
#include "printer/CupsNotifications.h"
#include "printer/CupsQueueCache.h"
#include "server/SubscriberManager.h"
#include "watchers/InfoPrintersHandler.h"
#include "watchers/PrintersWatcher.h"

#include <boost/json/serialize.hpp>

#include <cups/cups.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

// Waits for one printer event: a kind of change (flags) to one queue.
class TEventWaiter {
public:
    void Received(std::uint32_t flags, const TExtendedInfoPrinter& update, bool) {
        if (!update.name.HasValue()) return;
        std::lock_guard guard(lock_);
        if (update.name.GetValue() == expected_ && (flags & expectedFlags_) != 0 && !done_) {
            arrived_ = TClock::now();
            done_ = true;
            signal_.notify_all();
        }
    }
    void Expect(const std::string& name, std::uint32_t flags) {
        std::lock_guard guard(lock_);
        expected_ = name;
        expectedFlags_ = flags;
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
    std::uint32_t expectedFlags_ = 0;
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


// Queue changes made with IPP requests of the bench's own, timed from just
// before the request.
void AdminRequest(ipp_op_t operation, const std::string& queue, bool addDevice = false) {
    cups::TIpp request = cups::NewRequest(operation);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, cups::PrinterUri(queue).c_str());
    if (addDevice) {
        ippAddString(request.get(), IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, "file:/dev/null");
        ippAddBoolean(request.get(), IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
        ippAddInteger(request.get(), IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
    }
    cups::DoRequest(std::move(request), "/admin/");
}

struct TChange {
    std::string what;
    std::uint32_t flags;
    std::function<void(const std::string&)> make;
    std::function<void(const std::string&)> undo;
};

const std::vector<TChange>& Changes() {
    static const std::vector<TChange> changes = {
        {"added", kPrinterChangeAddPrinter,
         [](const std::string& q) { AdminRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER, q, true); },
         [](const std::string& q) { AdminRequest(IPP_OP_CUPS_DELETE_PRINTER, q); }},
        {"paused", kPrinterChangeSetPrinter, [](const std::string& q) { AdminRequest(IPP_OP_PAUSE_PRINTER, q); },
         [](const std::string& q) { AdminRequest(IPP_OP_RESUME_PRINTER, q); }},
        {"deleted", kPrinterChangeDeletePrinter, [](const std::string& q) { AdminRequest(IPP_OP_CUPS_DELETE_PRINTER, q); },
         [](const std::string& q) { AdminRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER, q, true); }},
    };
    return changes;
}

// Each change made `rounds` times on a queue of its own; `waiter` hears the events.
void MeasureChanges(const std::string& label, TEventWaiter& waiter, int rounds, int& status) {
    for (const TChange& change : Changes()) {
        const std::string queue = "bench-change-" + change.what;
        if (change.flags != kPrinterChangeAddPrinter) AdminRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER, queue, true);
        std::vector<double> latencies;
        for (int i = 0; i < rounds; ++i) {
            // Any phase of the watcher's pulls, the same for every configuration.
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + (i * 97) % 251));
            waiter.Expect(queue, change.flags);
            const auto start = TClock::now();
            change.make(queue);
            TClock::time_point arrived;
            if (!waiter.Wait(arrived)) {
                std::cerr << "no event for " << queue << " " << change.what << "\n";
                status = 1;
                return;
            }
            latencies.push_back(Milliseconds(arrived - start));
            change.undo(queue);
        }
        if (change.flags != kPrinterChangeAddPrinter) AdminRequest(IPP_OP_CUPS_DELETE_PRINTER, queue);
        Report(label + ": queue " + change.what + " -> event", latencies);
    }
}

// The CPU this process used, user and system.
TClock::duration ProcessCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec;
    const auto micros = usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    return std::chrono::seconds(seconds) + std::chrono::microseconds(micros);
}

// A watcher vouching for the queue cache, as the service runs it.
std::shared_ptr<TPrintersWatcher> CacheWatcher(TPrintersWatcherTimings timings = {}) {
    auto watcher = MakeSharedThreadOwner<TPrintersWatcher>(nullptr, timings, &TCupsQueueCache::Instance());
    watcher->Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return watcher;
}

// A queue added (or deleted once listed), then the cache's list read every
// 0.2 ms: the time to the first list that shows the change.
void MeasureListCurrency(const std::string& what, int rounds, bool added, int& status) {
    std::vector<double> latencies;
    const auto make = [added](const std::string& q) {
        AdminRequest(added ? IPP_OP_CUPS_ADD_MODIFY_PRINTER : IPP_OP_CUPS_DELETE_PRINTER, q, added);
    };
    for (int i = 0; i < rounds; ++i) {
        const std::string queue = "bench-listed-" + std::to_string(i);
        if (!added) {
            AdminRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER, queue, true);
            while (!Holds(*TCupsQueueCache::Instance().Queues(), queue))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + (i * 97) % 251));
        // Listed before the change, as a service that answers lists keeps it.
        TCupsQueueCache::Instance().Queues();
        const auto start = TClock::now();
        make(queue);
        for (;;) {
            const auto list = TCupsQueueCache::Instance().Queues();
            if (Holds(*list, queue) == added) break;
            if (TClock::now() - start > std::chrono::seconds(10)) {
                std::cerr << "the list never showed " << queue << " " << what << "\n";
                status = 1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        latencies.push_back(Milliseconds(TClock::now() - start));
        if (added) AdminRequest(IPP_OP_CUPS_DELETE_PRINTER, queue);
    }
    Report(what, latencies);
}

// Percent of one core this process used over `span`, with whatever runs in it.
double CpuPercentOver(std::chrono::seconds span) {
    const auto cpuBefore = ProcessCpu();
    const auto wallBefore = TClock::now();
    std::this_thread::sleep_for(span);
    return 100.0 * std::chrono::duration<double>(ProcessCpu() - cpuBefore).count() /
           std::chrono::duration<double>(TClock::now() - wallBefore).count();
}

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

        // Past the second the queues were changed in, which the cache's own
        // check never trusts.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        auto connection = std::make_shared<TCountingConnection>();
        std::shared_ptr<TPrintersWatcher> watcher;
        const auto dispatcherFor = [&] {
            app::THandlerServices services;
            services.printersWatcher = watcher;
            TDispatcherSetup setup;
            setup.handlers = app::ShippedHandlers(services);
            return TSubscriberManager::Create(connection, setup);
        };
        auto measure = [&](const std::string& what, const std::string& type, const std::string& data) {
            auto dispatcher = dispatcherFor();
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
        {
            // The floor: what the cache's own check asks each time.
            std::vector<double> samples;
            for (int i = 0; i < rounds; ++i) {
                const auto start = TClock::now();
                cups::TIpp request = cups::NewRequest(IPP_OP_CUPS_GET_PRINTERS);
                const char* names[] = {"printer-name", "printer-type", "printer-config-change-time"};
                ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr,
                              names);
                cups::DoRequest(std::move(request));
                samples.push_back(Milliseconds(TClock::now() - start));
            }
            Report("floor: CUPS-Get-Printers, names only", samples);
        }
        // Before: the watcher running without vouching for the cache, which
        // checks the scheduler on each list.
        watcher = MakeSharedThreadOwner<TPrintersWatcher>(nullptr);
        watcher->Start();
        measure("before: printers_list (own check)", "printers_list", "{}");
        measure("before: printers_complete_list, spooler_only", "printers_complete_list", R"({"spooler_only":true})");
        watcher->Stop();
        // After: the watcher vouches for the cache, as the service runs it.
        watcher = CacheWatcher();
        measure("after: printers_list (watcher vouches)", "printers_list", "{}");
        measure("after: printers_complete_list, spooler_only", "printers_complete_list", R"({"spooler_only":true})");
        measure("after: printers_complete_list, detail_level 1", "printers_complete_list", R"({"detail_level":1})");
        MeasureListCurrency("after: queue added -> in the next list", rounds, true, status);
        MeasureListCurrency("after: queue deleted -> gone from the next list", rounds, false, status);
        watcher->Stop();
        watcher.reset();

        // Idle CPU: nothing but the watcher runs in this process.
        std::printf("%-44s %6.2f %% of a core\n", "idle CPU, no watcher", CpuPercentOver(std::chrono::seconds(5)));
        for (const int pollMs : {40, 50, 80}) {
            TPrintersWatcherTimings timings;
            timings.pollInterval = std::chrono::milliseconds(pollMs);
            auto idle = CacheWatcher(timings);
            const double percent = CpuPercentOver(std::chrono::seconds(10));
            std::printf("%-44s %6.2f %% of a core\n",
                        ("idle CPU, watcher pulling every " + std::to_string(pollMs) + " ms").c_str(), percent);
            idle->Stop();
        }
    }
    {
        // Before (the 250 ms pull the watcher used to have), after (its
        // shipped timings) and the floor: a bare subscription pulled every 1 ms.
        TPrintersWatcherTimings before;
        before.pollInterval = std::chrono::milliseconds(250);
        for (const auto& [label, timings] : {std::pair{std::string("before (pull every 250 ms)"), before},
                                             std::pair{std::string("after (shipped timings)"), TPrintersWatcherTimings{}}}) {
            // As the service runs it: with the queue cache.
            auto watcher = MakeSharedThreadOwner<TPrintersWatcher>(nullptr, timings, &TCupsQueueCache::Instance());
            TEventWaiter waiter;
            auto subscription = watcher->SubscribePrinterEvents(
                kOnPrinterCreationMask | kOnPrinterModificationMask | kOnPrinterDeletionMask,
                [&waiter](std::uint32_t flags, const TExtendedInfoPrinter& update, bool last) {
                    waiter.Received(flags, update, last);
                });
            watcher->Start();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            MeasureChanges(label, waiter, rounds, status);
            subscription.Reset();
            watcher->Stop();
        }
        TEventWaiter waiter;
        std::atomic<bool> stop{false};
        std::thread floor([&] {
            TCupsEventSubscription events({}, {"printer-added", "printer-deleted", "printer-state-changed"},
                                          std::chrono::seconds(600));
            events.Subscribe();
            while (!stop) {
                for (const auto& event : events.Pull().events) {
                    TExtendedInfoPrinter info;
                    info.name.SetValue(event.printerName);
                    const std::uint32_t flags = event.name == "printer-added"     ? kPrinterChangeAddPrinter
                                                : event.name == "printer-deleted" ? kPrinterChangeDeletePrinter
                                                                                  : kPrinterChangeSetPrinter;
                    waiter.Received(flags, info, false);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            events.Cancel();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        MeasureChanges("floor (bare pull every 1 ms)", waiter, rounds, status);
        stop = true;
        floor.join();
    }
    Run(scripts + "/stop-cups.sh " + cupsBase);
    std::filesystem::remove_all(base);
    return status;
}
