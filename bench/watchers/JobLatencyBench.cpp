// How soon a subscriber hears that a CUPS job completed, and what the watcher
// costs while it waits. Starts a private cupsd (the test rig's scripts) in a
// temporary folder, so it runs anywhere the tests run.
//
//   kalv_job_latency [jobs]        default 20 jobs
//
// Completion time is taken by a separate thread that asks the scheduler for the
// job's state every millisecond; the latency is the time from the first answer
// "completed" to the subscriber's final callback.
#include "watchers/JobRig.h"

#include "printer/CupsIpp.h"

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

double Milliseconds(TClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    const int jobs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    std::string base = (std::filesystem::temp_directory_path() / "kalv-bench-XXXXXX").string();
    if (!mkdtemp(base.data())) return 1;
    TPrivateCups cups(base);
    setenv("CUPS_SERVER", cups.Server().c_str(), 1);
    TTestQueue queue(TTestQueue::Working());
    auto log = spdlog::default_logger();
    log->set_level(spdlog::level::warn);

    TPrintJobsWatcher watcher(log);
    watcher.Start();
    std::printf("idle, nothing watched:      %.3f%% of a core\n", 100 * CpuShare(std::chrono::seconds(5)));

    const std::uint32_t held = SubmitJob(queue.Name(), true);
    TFirstStatus first;
    watcher.SubscribeJob(held, queue.Name(), MakePrintJobUpdateEvent<&TFirstStatus::OnJobUpdate>(&first));
    first.heard.get_future().wait();
    std::printf("idle, one held job watched: %.3f%% of a core (poll every %lld ms)\n",
                100 * CpuShare(std::chrono::seconds(5)),
                static_cast<long long>(watcher.Timings().pollInterval.count()));

    std::vector<double> latencies;
    for (int i = 0; i < jobs; ++i) {
        const std::uint32_t jobId = SubmitJob(queue.Name(), true);
        TFinalCallback callback;
        auto heard = callback.heard.get_future();
        TFirstStatus subscribed;
        watcher.SubscribeJob(jobId, queue.Name(), MakePrintJobUpdateEvent<&TFinalCallback::OnJobUpdate>(&callback));
        watcher.SubscribeJob(jobId, queue.Name(), MakePrintJobUpdateEvent<&TFirstStatus::OnJobUpdate>(&subscribed));
        subscribed.heard.get_future().wait();

        auto completed = std::async(std::launch::async, [&] {
            while (JobState(queue.Name(), jobId) != IPP_JSTATE_COMPLETED)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return TClock::now();
        });
        ReleaseJob(jobId);
        const auto completedAt = completed.get();
        const auto heardAt = heard.get();
        latencies.push_back(Milliseconds(heardAt - completedAt));
        watcher.UnsubscribeJobs(&callback);
        watcher.UnsubscribeJobs(&subscribed);
    }
    CancelJob(held);

    std::sort(latencies.begin(), latencies.end());
    const double mean = std::accumulate(latencies.begin(), latencies.end(), 0.0) / latencies.size();
    std::printf("completion -> final callback over %d jobs: min %.1f ms, median %.1f ms, mean %.1f ms, max %.1f ms\n",
                jobs, latencies.front(), latencies[latencies.size() / 2], mean, latencies.back());
    std::filesystem::remove_all(base);
    return 0;
}
