// How soon a subscriber hears that a CUPS job completed, and what the
// watchers cost while they wait. Starts a private cupsd (the test rig's
// scripts) in a temporary folder, so it runs anywhere the tests run.
//
//   kalv_job_latency [jobs]        default 50 jobs per configuration
//
// Completion time is taken by a separate thread that asks the scheduler for the
// job's state every millisecond; the latency is the time from the first answer
// "completed" to the subscriber's final callback. Four configurations in the
// same run:
//   before  the watcher pulling every 250 ms, as it used to
//   shipped the watcher with its shipped timings, without a system bus (polling
//           alone) and with the rig's bus, whose job signals have it pull at once
//   floor   a bare event subscription pulled every millisecond: what any
//           client of the scheduler's notifications can reach
// and the idle CPU of the service's two watchers (printers and print jobs),
// with nothing watched and with one held job watched.
#include "watchers/JobRig.h"

#include "printer/CupsIpp.h"
#include "printer/CupsNotifications.h"
#include "watchers/PrintersWatcher.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <future>
#include <numeric>

using namespace kalv;
using namespace kalv::test;
using TClock = std::chrono::steady_clock;

namespace {

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// Share of one core the process used over `period`.
double CpuShare(std::chrono::seconds period) {
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(period);
    return (ProcessCpuSeconds() - before) / std::chrono::duration<double>(period).count();
}

int JobState(const std::string& queue, std::uint32_t jobId) {
    cups::TIpp request = cups::NewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, cups::PrinterUri(queue).c_str());
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(jobId));
    return cups::GetInteger(cups::DoRequest(std::move(request)).get(), "job-state", IPP_TAG_ENUM);
}

// Releases the held job and returns when the scheduler first says it completed.
TClock::time_point ReleaseAndTimeCompletion(const std::string& queue, std::uint32_t jobId) {
    auto completed = std::async(std::launch::async, [&] {
        while (JobState(queue, jobId) != IPP_JSTATE_COMPLETED) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto at = TClock::now();
        cups::ResetThreadConnection();
        return at;
    });
    ReleaseJob(jobId);
    return completed.get();
}

struct TFinalCallback {
    std::promise<TClock::time_point> heard;
    void OnJobUpdate(std::uint32_t, const TPrintJobStatus&, bool last) {
        if (last) heard.set_value(TClock::now());
    }
};

struct TFirstStatus {
    std::promise<void> heard;
    bool once = false;
    void OnJobUpdate(std::uint32_t, const TPrintJobStatus&, bool) {
        if (!once) heard.set_value();
        once = true;
    }
};

// The subscriber outlives its subscription.
template <typename T>
TPrintJobCallback Calls(T& subscriber) {
    return [&subscriber](std::uint32_t jobId, const TPrintJobStatus& status, bool last) {
        subscriber.OnJobUpdate(jobId, status, last);
    };
}

double Milliseconds(TClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct TFigures {
    std::string name;
    std::vector<double> latencies;  // sorted
    double idleCpu = -1;            // percent of a core
    double heldCpu = -1;
};

double Percentile(const std::vector<double>& sorted, double p) {
    const auto at = static_cast<std::size_t>(p * (sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

TFigures MeasureWatcher(const std::string& name, const TTestQueue& queue, TPrintJobsWatcherTimings jobTimings,
                        TPrintersWatcherTimings printerTimings, int jobs) {
    TFigures figures{name, {}, 0, 0};
    auto log = spdlog::default_logger();
    // Both watchers, as the service runs them.
    TPrintersWatcher printers(log, printerTimings);
    printers.Start();
    TPrintJobsWatcher watcher(log, jobTimings);
    watcher.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    figures.idleCpu = 100 * CpuShare(std::chrono::seconds(5));

    const std::uint32_t held = SubmitJob(queue.Name(), true);
    TFirstStatus first;
    auto heldSubscription = watcher.SubscribeJob(held, queue.Name(), Calls(first));
    first.heard.get_future().wait();
    // Measured once the held job has been still for a while, as it stays.
    std::this_thread::sleep_for(jobTimings.quietAfter + std::chrono::milliseconds(500));
    figures.heldCpu = 100 * CpuShare(std::chrono::seconds(5));

    for (int i = 0; i < jobs; ++i) {
        const std::uint32_t jobId = SubmitJob(queue.Name(), true);
        TFinalCallback callback;
        auto heard = callback.heard.get_future();
        TFirstStatus subscribed;
        auto finalSubscription = watcher.SubscribeJob(jobId, queue.Name(), Calls(callback));
        auto firstSubscription = watcher.SubscribeJob(jobId, queue.Name(), Calls(subscribed));
        subscribed.heard.get_future().wait();
        const auto completedAt = ReleaseAndTimeCompletion(queue.Name(), jobId);
        figures.latencies.push_back(Milliseconds(heard.get() - completedAt));
    }
    heldSubscription.Reset();
    CancelJob(held);
    std::sort(figures.latencies.begin(), figures.latencies.end());
    return figures;
}

// A bare subscription on the queue, pulled every millisecond.
TFigures MeasureFloor(const TTestQueue& queue, int jobs) {
    TFigures figures{"floor (bare pull every 1 ms)", {}, -1, -1};
    for (int i = 0; i < jobs; ++i) {
        const std::uint32_t jobId = SubmitJob(queue.Name(), true);
        std::promise<TClock::time_point> heard;
        std::atomic<bool> subscribed{false};
        std::thread puller([&] {
            TCupsEventSubscription events(queue.Name(), {"job-completed"}, std::chrono::seconds(60));
            events.Subscribe();
            subscribed = true;
            for (bool done = false; !done;) {
                for (const auto& event : events.Pull().events)
                    if (event.jobId == static_cast<int>(jobId)) done = true;
                if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            heard.set_value(TClock::now());
            events.Cancel();
            cups::ResetThreadConnection();
        });
        while (!subscribed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto completedAt = ReleaseAndTimeCompletion(queue.Name(), jobId);
        figures.latencies.push_back(Milliseconds(heard.get_future().get() - completedAt));
        puller.join();
    }
    std::sort(figures.latencies.begin(), figures.latencies.end());
    return figures;
}

// Whether the scheduler holds a Get-Notifications with notify-wait until an
// event comes: how long an answer without events takes.
double NotifyWaitMilliseconds(const TTestQueue& queue) {
    TCupsEventSubscription events(queue.Name(), {"job-completed"}, std::chrono::seconds(60));
    events.Subscribe();
    const auto start = TClock::now();
    const TCupsEventBatch batch = events.Pull(true);
    const double took = Milliseconds(TClock::now() - start);
    std::printf("Get-Notifications with notify-wait, no event: answered after %.1f ms, %zu events, "
                "notify-get-interval %lld s\n",
                took, batch.events.size(),
                static_cast<long long>(batch.suggestedInterval ? batch.suggestedInterval->count() : -1));
    return took;
}

void Print(const TFigures& f) {
    const double mean = std::accumulate(f.latencies.begin(), f.latencies.end(), 0.0) / f.latencies.size();
    std::printf("%-30s completion -> final status over %zu jobs: p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms  mean %6.1f ms",
                f.name.c_str(), f.latencies.size(), Percentile(f.latencies, 0.5), Percentile(f.latencies, 0.99),
                f.latencies.back(), mean);
    if (f.idleCpu >= 0)
        std::printf("  | idle CPU: nothing watched %.3f%%, one held job %.3f%% of a core", f.idleCpu, f.heldCpu);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int jobs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    std::string base = (std::filesystem::temp_directory_path() / "kalv-bench-XXXXXX").string();
    if (!mkdtemp(base.data())) return 1;
    TPrivateCups cups(base);
    setenv("CUPS_SERVER", cups.Server().c_str(), 1);
    // The rig's own system bus, where its cupsd's D-Bus notifier sends the job signals.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + base + "/dbus/system_bus_socket").c_str(), 1);
    TTestQueue queue(TTestQueue::Working());
    spdlog::default_logger()->set_level(spdlog::level::warn);

    NotifyWaitMilliseconds(queue);
    TPrintJobsWatcherTimings before;
    before.pollInterval = std::chrono::milliseconds(250);
    before.fastPollInterval = before.pollInterval;
    before.busSignals = false;
    TPrintersWatcherTimings printersBefore;
    printersBefore.pollInterval = std::chrono::milliseconds(250);
    TPrintJobsWatcherTimings polled;
    polled.busSignals = false;
    const TFigures figures[] = {
        MeasureWatcher("before (pull every 250 ms)", queue, before, printersBefore, jobs),
        MeasureWatcher("shipped, no system bus (polls)", queue, polled, {}, jobs),
        MeasureWatcher("shipped, with the job signals", queue, {}, {}, jobs),
        MeasureFloor(queue, jobs),
    };
    for (const auto& f : figures) Print(f);
    std::filesystem::remove_all(base);
    return 0;
}
