// Raw print jobs through the real dispatcher and handlers into a private cupsd
// (started with the test rig's scripts in a temporary folder):
//   - a 1 KB raw job: time from the frame reaching the dispatcher to the job
//     being in CUPS (the handler has submitted and closed the document and
//     subscribed the job), and to the closing message (the watcher has seen the
//     job end);
//   - jobs per second on one connection and on 8 connections, each sending its
//     jobs back to back and waiting for every closing message;
//   - a 100 MB raw job: throughput into CUPS and the process's peak memory
//     above what it held with the frame already in memory;
//   - for comparison, the scheduler's own floor: the same 1 KB submitted with
//     libcups alone (Create-Job, Send-Document) on one kept connection, with
//     the destination and its information looked up once. On an idle queue
//     cupsd starts the job's backend before it answers Send-Document, so the
//     floor is measured both with each job waited for (as the 1 KB latency
//     above) and back to back (as the jobs-per-second runs).
//
//   kalv_print_job_bench [JOBS=200] [BIG_MB=100]
#include "app/KalvService.h"
#include "jobs/PrintJobHandler.h"
#include "printer/OSPrinters.h"
#include "server/SubscriberManager.h"
#include "watchers/JobRig.h"
#include "jobs/PrintJobFrames.h"

#include <cups/cups.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace kalv;
using namespace kalv::server;
using namespace kalv::test;
using TClock = std::chrono::steady_clock;

namespace {

// Notes when each request's closing message arrives; nothing else is kept.
class TClosingConnection : public IConnection {
public:
    void SendText(std::string text) override {
        if (text.find("\"last\":true") == std::string::npos) return;
        const auto start = text.find("\"id\":\"") + 6;
        const std::string id = text.substr(start, text.find('"', start) - start);
        std::lock_guard guard(lock_);
        closed_[id] = TClock::now();
        changed_.notify_all();
    }
    void SendBinary(std::string) override {}
    void Close(std::uint16_t, std::string) override {}
    bool IsSecure() const override { return false; }

    TClock::time_point WaitClosed(const std::string& id) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return closed_.contains(id); });
        return closed_[id];
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, TClock::time_point> closed_;
};

struct TConnection {
    std::shared_ptr<TClosingConnection> link = std::make_shared<TClosingConnection>();
    std::shared_ptr<TSubscriberManager> dispatcher;

    explicit TConnection(const std::shared_ptr<const THandlerRegistry>& registry) {
        TDispatcherSetup setup;
        setup.handlers = registry;
        dispatcher = TSubscriberManager::Create(link, setup);
    }
    ~TConnection() { dispatcher->ConnectionClosed(); }
};

// Ids are 8 characters: "c", the connection, "j", the job in 5 digits.
std::string Id(int connection, int job) {
    std::string digits = std::to_string(job % 100000);
    return "c" + std::to_string(connection % 10) + "j" + std::string(5 - digits.size(), '0') + digits;
}

std::shared_ptr<const std::string> Frame(const std::string& data, const std::string& id) {
    return std::make_shared<const std::string>(std::string("cpj\x02", 4) +
                                               JobPayload(data, R"({"type":1,"name":"rawsock"})") +
                                               std::string(2, '\0') + id);
}

double Milliseconds(TClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()))];
}

long PeakResidentKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

long ResidentKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Sends `jobs` frames back to back on one connection; the time until the last
// closes. `inCups` gets each frame's time to the job being in CUPS.
TClock::duration RunConnection(int index, int jobs, const std::string& data,
                               const std::shared_ptr<const THandlerRegistry>& registry, std::vector<double>& inCups) {
    TConnection connection(registry);
    const auto start = TClock::now();
    for (int job = 0; job < jobs; ++job) {
        auto frame = Frame(data, Id(index, job));
        const auto sent = TClock::now();
        connection.dispatcher->HandleBinaryMessage(std::move(frame));
        inCups.push_back(Milliseconds(TClock::now() - sent));
    }
    TClock::time_point last = start;
    for (int job = 0; job < jobs; ++job) last = std::max(last, connection.link->WaitClosed(Id(index, job)));
    return last - start;
}

// Polls the job until it has ended.
void WaitForJobEnd(http_t* http, int jobId) {
    const std::string uri = "ipp://localhost/jobs/" + std::to_string(jobId);
    for (int i = 0; i < 2000; ++i) {
        ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-state");
        ipp_t* response = cupsDoRequest(http, request, "/");
        ipp_attribute_t* state = ippFindAttribute(response, "job-state", IPP_TAG_ENUM);
        const bool ended = !state || ippGetInteger(state, 0) >= IPP_JSTATE_CANCELED;
        ippDelete(response);
        if (ended) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The scheduler's floor for the 1 KB job: libcups alone, nothing looked up twice.
void MeasureCupsFloor(const std::string& queue, const std::string& data, int jobs) {
    cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(), nullptr);
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
    http_t* poll = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
    if (!dest || !http || !poll) {
        std::printf("CUPS floor: no connection to the scheduler\n");
        return;
    }
    cups_dinfo_t* info = cupsCopyDestInfo(http, dest);
    for (const bool waitEach : {true, false}) {
        std::vector<double> times;
        int jobId = 0;
        for (int job = 0; job < jobs; ++job) {
            const auto start = TClock::now();
            cupsCreateDestJob(http, dest, info, &jobId, "floor", 0, nullptr);
            cupsStartDestDocument(http, dest, info, jobId, "floor", CUPS_FORMAT_RAW, 0, nullptr, 1);
            cupsWriteRequestData(http, data.data(), data.size());
            cupsFinishDestDocument(http, dest, info);
            times.push_back(Milliseconds(TClock::now() - start));
            if (waitEach) WaitForJobEnd(poll, jobId);
        }
        WaitForJobEnd(poll, jobId);
        std::printf("CUPS floor, 1 KB raw job %s: p50 %.2f ms  p90 %.2f ms\n",
                    waitEach ? "on an idle queue " : "back to back     ", Percentile(times, 0.5),
                    Percentile(times, 0.9));
    }
    cupsFreeDestInfo(info);
    cupsFreeDests(1, dest);
    httpClose(poll);
    httpClose(http);
}

void Run(const std::string& base, int jobs, long bigMb) {
    TPrivateCups cups(base);
    setenv("CUPS_SERVER", cups.Server().c_str(), 1);
    spdlog::set_level(spdlog::level::warn);

    auto watcher = MakeSharedThreadOwner<TPrintJobsWatcher>(nullptr);
    watcher->Start();
    app::THandlerServices services;
    services.printJobsWatcher = [watcher] { return watcher; };
    const auto registry = app::ShippedHandlers(services);

    std::string kilobyte = "^XA^FO50,50^FDbench^FS^XZ";
    while (kilobyte.size() < 1024) kilobyte.push_back(static_cast<char>(kilobyte.size() * 7 % 256));
    {
        TConnection connection(registry);
        // The first job pays for the printer list and the destination's first look-up.
        connection.dispatcher->HandleBinaryMessage(Frame(kilobyte, "warmup00"));
        connection.link->WaitClosed("warmup00");
        std::vector<double> inCups, closed;
        for (int job = 0; job < std::min(jobs, 100); ++job) {
            const std::string id = Id(0, job);
            auto frame = Frame(kilobyte, id);
            const auto start = TClock::now();
            connection.dispatcher->HandleBinaryMessage(std::move(frame));
            const auto submitted = TClock::now();
            const auto end = connection.link->WaitClosed(id);
            inCups.push_back(Milliseconds(submitted - start));
            closed.push_back(Milliseconds(end - start));
        }
        std::printf("1 KB raw job, frame to in CUPS:        p50 %.2f ms  p90 %.2f ms  max %.2f ms\n",
                    Percentile(inCups, 0.5), Percentile(inCups, 0.9), Percentile(inCups, 1.0));
        std::printf("1 KB raw job, frame to closing message: p50 %.1f ms  p90 %.1f ms  max %.1f ms\n",
                    Percentile(closed, 0.5), Percentile(closed, 0.9), Percentile(closed, 1.0));
    }

    {
        // What each file's own printer object costs before any data is sent:
        // the printer list and the queue's look-up, made anew for every file.
        std::vector<double> setUp;
        for (int i = 0; i < 50; ++i) {
            const auto start = TClock::now();
            TCupsPrinter printer;
            printer.SetPrinter("rawsock");
            setUp.push_back(Milliseconds(TClock::now() - start));
        }
        std::printf("of which a new printer object selecting the queue: p50 %.2f ms\n", Percentile(setUp, 0.5));
    }

    for (int connections : {1, 8}) {
        const int perConnection = std::max(1, jobs / connections);
        std::vector<TClock::duration> times(static_cast<std::size_t>(connections));
        std::vector<std::vector<double>> inCups(static_cast<std::size_t>(connections));
        std::vector<std::thread> threads;
        const auto start = TClock::now();
        for (int c = 0; c < connections; ++c)
            threads.emplace_back([&, c] {
                times[c] = RunConnection(c + 1, perConnection, kilobyte, registry, inCups[c]);
            });
        for (auto& thread : threads) thread.join();
        const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
        std::vector<double> all;
        for (const auto& mine : inCups) all.insert(all.end(), mine.begin(), mine.end());
        std::printf("%d connection(s), %d jobs each: %.0f jobs/s (all closed after %.2f s); "
                    "frame to in CUPS p50 %.2f ms\n",
                    connections, perConnection, connections * perConnection / seconds, seconds,
                    Percentile(all, 0.5));
    }

    MeasureCupsFloor("rawsock", kilobyte, std::min(jobs, 100));

    {
        // Built in place, so that nothing but the frame is held when the job starts.
        const std::size_t size = static_cast<std::size_t>(bigMb) << 20;
        const std::string header = R"({"type":1,"name":"rawsock"})";
        std::string frame = std::string("cpj\x02", 4) + UInt32LE(static_cast<std::uint32_t>(size));
        frame.reserve(frame.size() + size + header.size() + 10);
        for (std::size_t i = 0; i < size; ++i) frame.push_back(static_cast<char>(i * 31 % 251));
        frame += header + std::string(2, '\0') + "bigjob01";
        auto message = std::make_shared<const std::string>(std::move(frame));
        TConnection connection(registry);
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        const long residentBefore = ResidentKb();
        const auto start = TClock::now();
        connection.dispatcher->HandleBinaryMessage(std::move(message));
        const auto submitted = TClock::now();
        connection.link->WaitClosed("bigjob01");
        const auto end = TClock::now();
        const long peak = PeakResidentKb();
        const double intoCups = std::chrono::duration<double>(submitted - start).count();
        std::printf("%ld MB raw job: into CUPS in %.2f s (%.0f MB/s), closed after %.2f s\n", bigMb, intoCups,
                    bigMb / intoCups, std::chrono::duration<double>(end - start).count());
        std::printf("peak memory during the job %.1f MB, %.1f MB resident with the frame before it: %.1f MB above\n",
                    peak / 1024.0, residentBefore / 1024.0, (peak - residentBefore) / 1024.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int jobs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const long bigMb = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
    std::string base = (std::filesystem::temp_directory_path() / "kalv-bench-XXXXXX").string();
    if (!mkdtemp(base.data())) return 1;
    Run(base, jobs, bigMb);
    // The scheduler has stopped: its folder, the 100 MB sink included, goes too.
    std::filesystem::remove_all(base);
    return 0;
}
