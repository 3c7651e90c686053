// Print load on the program kalv over WebSocket, as a page sends it: binary
// print-job frames of 1 KB raw data to one CUPS queue, the statuses and the
// closing message read back, and printers_list requests. Each figure is
// printed beside its floor, libcups alone doing the same on the same queue in
// the same run:
//
//   - submission: frame sent -> the job is in CUPS (created, its document
//     received), one job at a time; the floor is Create-Job + Send-Document.
//     Both are seen the same way: a second connection to the scheduler asks
//     for the job until it is no longer incoming;
//   - one after another: each frame sent after the previous closing message,
//     jobs per second; the floor submits and waits for each job's end (the
//     two take turns in rounds of ten jobs);
//   - at once: the jobs split over C connections, all frames sent at once,
//     jobs per second until every closing message; the floor is the same jobs submitted back to back with
//     libcups until the last one ended: the backend's own drain rate;
//   - bursts: every job at once from one page, then from 4 pages, three
//     bursts in a row each; the slowest burst in seconds, beside the floor's
//     slowest drain of the same jobs. Jobs that failed are reported (the
//     scheduler of the rig takes 100 clients, as cupsd does by default);
//   - printers_list p50; the floor is the queue names asked with
//     CUPS-Get-Printers;
//   - a queue added, then deleted, on the scheduler -> the next printers_list
//     that shows it, and the on_printer_creation / on_printer_deletion event,
//     each from when the scheduler answered the change (made after a random
//     pause of up to 100 ms); the floor is one CUPS-Get-Printers of the names
//     asked right after, which shows it.
//
//   kalv_ws_print_load --port N --queue Q [--jobs 100] [--connections 8]
//                      [--lists 200] [--changes 20] [--origin http://localhost]
//                      [--label TEXT]
//
// CUPS_SERVER names the scheduler kalv prints to. The page's origin must be
// on kalv's allow list.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cups/cups.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using TClock = std::chrono::steady_clock;

namespace {

struct TOptions {
    std::string port;
    std::string queue;
    std::string origin = "http://localhost";
    std::string label;
    int jobs = 100;
    int connections = 8;
    int lists = 200;
    int changes = 20;
};

TOptions ParseOptions(int argc, char** argv) {
    TOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
            return argv[++i];
        };
        if (a == "--port") o.port = next();
        else if (a == "--queue") o.queue = next();
        else if (a == "--origin") o.origin = next();
        else if (a == "--label") o.label = next();
        else if (a == "--jobs") o.jobs = std::max(1, std::stoi(next()));
        else if (a == "--connections") o.connections = std::max(1, std::stoi(next()));
        else if (a == "--lists") o.lists = std::max(1, std::stoi(next()));
        else if (a == "--changes") o.changes = std::max(0, std::stoi(next()));
        else throw std::runtime_error("unknown option " + a);
    }
    if (o.port.empty() || o.queue.empty()) throw std::runtime_error("--port and --queue are required");
    return o;
}

double Milliseconds(TClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Seconds(TClock::duration d) { return std::chrono::duration<double>(d).count(); }

double Percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

// One page's connection to kalv, with blocking calls.
class TPage {
public:
    TPage(const TOptions& o, asio::io_context& ioc) : socket_(ioc) {
        tcp::resolver resolver(ioc);
        asio::connect(socket_.next_layer(), resolver.resolve("127.0.0.1", o.port));
        socket_.next_layer().set_option(tcp::no_delay(true));
        socket_.set_option(websocket::stream_base::decorator(
            [origin = o.origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
        socket_.read_message_max(0);
        socket_.handshake("127.0.0.1", "/");
        if (Read().find("CONNECTED") == std::string::npos) throw std::runtime_error("kalv did not admit the page");
    }
    ~TPage() {
        beast::error_code ignored;
        socket_.close(websocket::close_code::normal, ignored);
    }

    std::string Read() {
        buffer_.clear();
        socket_.read(buffer_);
        return beast::buffers_to_string(buffer_.data());
    }

    void SendText(const std::string& text) {
        socket_.text(true);
        socket_.write(asio::buffer(text));
    }

    // One frame, as a browser sends a message.
    void SendBinary(const std::string& bytes) {
        socket_.binary(true);
        socket_.auto_fragment(false);
        socket_.write(asio::buffer(bytes));
    }

    // Reads until the closing message of `id`; throws on an error reply.
    void ReadUntilClosed(const std::string& id) {
        for (;;) {
            const std::string message = Read();
            if (message.find("\"id\":\"" + id + "\"") == std::string::npos) continue;
            if (message.find("\"type\":\"error\"") != std::string::npos)
                throw std::runtime_error("kalv answered an error: " + message);
            if (message.find("\"last\":true") != std::string::npos) return;
        }
    }

    // The messages answering `id`, up to its closing message, one after
    // another; throws on an error reply.
    std::string ReadReply(const std::string& id) {
        std::string reply;
        for (;;) {
            const std::string message = Read();
            if (message.find("\"id\":\"" + id + "\"") == std::string::npos) continue;
            if (message.find("\"type\":\"error\"") != std::string::npos)
                throw std::runtime_error("kalv answered an error: " + message);
            reply += message;
            if (message.find("\"last\":true") != std::string::npos) return reply;
        }
    }

    // Ends a blocking read on another thread.
    void Shutdown() {
        beast::error_code ignored;
        socket_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    }

    // Reads until `count` closing messages have arrived; the number of
    // requests that answered an error (each still closes).
    int ReadClosings(int count) {
        int errors = 0;
        while (count > 0) {
            const std::string message = Read();
            if (message.find("\"type\":\"error\"") != std::string::npos) {
                if (++errors == 1) std::fprintf(stderr, "kalv answered an error: %s\n", message.c_str());
            }
            if (message.find("\"last\":true") != std::string::npos) --count;
        }
        return errors;
    }

private:
    websocket::stream<tcp::socket> socket_;
    beast::flat_buffer buffer_;
};

std::string UInt32LE(std::uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

// The binary print-job frame: magic, data length, data, header, 2 bytes, id.
std::string PrintJobFrame(const std::string& data, const std::string& queue, const std::string& id) {
    return std::string("cpj\x02", 4) + UInt32LE(static_cast<std::uint32_t>(data.size())) + data +
           R"({"type":1,"name":")" + queue + R"("})" + std::string(2, '\0') + id;
}

// Request ids are 8 characters.
std::string JobId(int connection, int job) {
    char id[16];
    std::snprintf(id, sizeof(id), "c%dj%05d", connection % 10, job % 100000);
    return id;
}

std::string Kilobyte() {
    std::string data = "^XA^FO50,50^FDbench^FS^XZ";
    while (data.size() < 1024) data.push_back(static_cast<char>(data.size() * 7 % 256));
    return data;
}

struct THttpCloser {
    void operator()(http_t* http) const { httpClose(http); }
};
using THttp = std::unique_ptr<http_t, THttpCloser>;

THttp Connect() {
    THttp http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr));
    if (!http) throw std::runtime_error("no connection to the scheduler");
    return http;
}

enum class TJobSeen { Missing, Incoming, Received, Ended };

// Where a job stands, asked on `http`.
TJobSeen AskJob(http_t* http, int jobId) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    const std::string uri = "ipp://localhost/jobs/" + std::to_string(jobId);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    static const char* const kAttributes[] = {"job-state", "job-state-reasons"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, kAttributes);
    ipp_t* response = cupsDoRequest(http, request, "/");
    ipp_attribute_t* state = ippFindAttribute(response, "job-state", IPP_TAG_ENUM);
    TJobSeen seen = TJobSeen::Missing;
    if (state) {
        seen = ippGetInteger(state, 0) >= IPP_JSTATE_CANCELED ? TJobSeen::Ended : TJobSeen::Received;
        ipp_attribute_t* reasons = ippFindAttribute(response, "job-state-reasons", IPP_TAG_KEYWORD);
        for (int i = 0; reasons && i < ippGetCount(reasons); ++i)
            if (std::string_view(ippGetString(reasons, i, nullptr)) == "job-incoming") seen = TJobSeen::Incoming;
    }
    ippDelete(response);
    return seen;
}

// Asks for the job until it has reached `wanted`; false after 30 s.
bool WaitForJob(http_t* http, int jobId, TJobSeen wanted) {
    const auto deadline = TClock::now() + std::chrono::seconds(30);
    while (TClock::now() < deadline) {
        const TJobSeen seen = AskJob(http, jobId);
        if (seen == wanted || (wanted == TJobSeen::Received && seen == TJobSeen::Ended)) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(wanted == TJobSeen::Ended ? 2000 : 50));
    }
    return false;
}

// The newest job's id on the scheduler; 0 when there is none.
int NewestJobId(http_t* http) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-id");
    ipp_t* response = cupsDoRequest(http, request, "/");
    int newest = 0;
    for (ipp_attribute_t* attr = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER); attr;
         attr = ippFindNextAttribute(response, "job-id", IPP_TAG_INTEGER))
        newest = std::max(newest, ippGetInteger(attr, 0));
    ippDelete(response);
    return newest;
}

// libcups alone submitting the 1 KB job: Create-Job and Send-Document on one
// kept connection, the destination looked up once.
class TCupsFloor {
public:
    explicit TCupsFloor(const std::string& queue) : http_(Connect()) {
        dest_ = cupsGetNamedDest(http_.get(), queue.c_str(), nullptr);
        if (!dest_) throw std::runtime_error("no queue " + queue);
        info_ = cupsCopyDestInfo(http_.get(), dest_);
    }
    ~TCupsFloor() {
        cupsFreeDestInfo(info_);
        cupsFreeDests(1, dest_);
    }

    int Submit(const std::string& data) {
        int jobId = 0;
        cupsCreateDestJob(http_.get(), dest_, info_, &jobId, "floor", 0, nullptr);
        cupsStartDestDocument(http_.get(), dest_, info_, jobId, "floor", CUPS_FORMAT_RAW, 0, nullptr, 1);
        cupsWriteRequestData(http_.get(), data.data(), data.size());
        if (cupsFinishDestDocument(http_.get(), dest_, info_) > IPP_STATUS_OK_CONFLICTING || jobId <= 0)
            throw std::runtime_error(std::string("the floor job failed: ") + cupsLastErrorString());
        return jobId;
    }

private:
    THttp http_;
    cups_dest_t* dest_ = nullptr;
    cups_dinfo_t* info_ = nullptr;
};

struct TFigure {
    double value = 0;
    double floor = 0;
};

void PrintRow(const TOptions& o, const char* what, const char* unit, const TFigure& figure, bool lowerIsBetter) {
    const double ratio = figure.floor > 0 ? figure.value / figure.floor : 0;
    std::printf("%-12s %-44s %10.2f %10.2f %-6s %6.2fx%s\n", o.label.c_str(), what, figure.value, figure.floor, unit,
                ratio, lowerIsBetter ? "" : " (of the floor's rate)");
    std::fflush(stdout);
}

// Frame sent -> job in CUPS, one job at a time on an idle queue.
TFigure MeasureSubmission(const TOptions& o, const std::string& data, http_t* observer) {
    TCupsFloor floor(o.queue);
    asio::io_context ioc;
    TPage page(o, ioc);
    const int rounds = std::min(o.jobs, 50);
    std::vector<double> ours, floors;
    // The first job of each pays for what is looked up once.
    WaitForJob(observer, floor.Submit(data), TJobSeen::Ended);
    page.SendBinary(PrintJobFrame(data, o.queue, "warmup00"));
    page.ReadUntilClosed("warmup00");
    for (int i = 0; i < rounds; ++i) {
        // Alternating, so a busy machine weighs on both alike.
        int expected = NewestJobId(observer) + 1;
        // Submitted on a thread of its own while this one asks for the job,
        // as for kalv's job below: the scheduler answers the same questions
        // while either job comes in.
        TClock::time_point floorStart;
        auto floorSubmitted = std::async(std::launch::async, [&] {
            floorStart = TClock::now();
            return floor.Submit(data);
        });
        const bool floorArrived = WaitForJob(observer, expected, TJobSeen::Received);
        const auto floorSeen = TClock::now();
        const int floorJob = floorSubmitted.get();
        if (floorJob != expected) throw std::runtime_error("another client submits jobs to this scheduler");
        if (!floorArrived) throw std::runtime_error("the floor job never arrived");
        floors.push_back(Milliseconds(floorSeen - floorStart));
        WaitForJob(observer, floorJob, TJobSeen::Ended);

        expected = floorJob + 1;
        const std::string id = JobId(0, i);
        const auto start = TClock::now();
        page.SendBinary(PrintJobFrame(data, o.queue, id));
        if (!WaitForJob(observer, expected, TJobSeen::Received)) throw std::runtime_error("kalv's job never arrived");
        ours.push_back(Milliseconds(TClock::now() - start));
        page.ReadUntilClosed(id);
    }
    return {Percentile(ours, 0.5), Percentile(floors, 0.5)};
}

// Jobs per second, each sent after the previous one's closing message. The
// floor and kalv take turns in rounds of ten jobs, so that a machine whose
// load changes during the run weighs on both alike.
TFigure MeasureOneAfterAnother(const TOptions& o, const std::string& data, http_t* observer) {
    constexpr int kRound = 10;
    TCupsFloor floor(o.queue);
    asio::io_context ioc;
    TPage page(o, ioc);
    TClock::duration ours{}, floors{};
    for (int done = 0; done < o.jobs; done += kRound) {
        const int count = std::min(kRound, o.jobs - done);
        auto start = TClock::now();
        for (int i = 0; i < count; ++i) WaitForJob(observer, floor.Submit(data), TJobSeen::Ended);
        floors += TClock::now() - start;

        start = TClock::now();
        for (int i = done; i < done + count; ++i) {
            const std::string id = JobId(1, i);
            page.SendBinary(PrintJobFrame(data, o.queue, id));
            page.ReadUntilClosed(id);
        }
        ours += TClock::now() - start;
    }
    return {o.jobs / Seconds(ours), o.jobs / Seconds(floors)};
}

struct TBurst {
    TClock::duration took{};
    int errors = 0;
};

// Every frame sent at once, split over `connections` pages, until every
// closing message (each sent once the job ended in CUPS).
TBurst SendAtOnce(const TOptions& o, const std::string& data, int connections) {
    std::vector<std::thread> pages;
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(connections));
    std::atomic<int> errors{0};
    const auto start = TClock::now();
    for (int c = 0; c < connections; ++c) {
        const int share = o.jobs / connections + (c < o.jobs % connections ? 1 : 0);
        pages.emplace_back([&, c, share] {
            try {
                asio::io_context ioc;
                TPage page(o, ioc);
                for (int i = 0; i < share; ++i) page.SendBinary(PrintJobFrame(data, o.queue, JobId(c + 2, i)));
                errors += page.ReadClosings(share);
            } catch (...) {
                failures[static_cast<std::size_t>(c)] = std::current_exception();
            }
        });
    }
    for (auto& page : pages) page.join();
    const TBurst burst{TClock::now() - start, errors.load()};
    for (const auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
    return burst;
}

// The floor of a burst: the same jobs submitted back to back with libcups
// until the last one ended, the backend's own drain.
TClock::duration FloorDrain(const TOptions& o, const std::string& data, http_t* observer) {
    TCupsFloor floor(o.queue);
    const auto start = TClock::now();
    int last = 0;
    for (int i = 0; i < o.jobs; ++i) last = floor.Submit(data);
    WaitForJob(observer, last, TJobSeen::Ended);
    return TClock::now() - start;
}

// Jobs per second with every frame sent at once over the connections, until
// every closing message.
TFigure MeasureAtOnce(const TOptions& o, const std::string& data, http_t* observer) {
    const double drainRate = o.jobs / Seconds(FloorDrain(o, data, observer));
    const TBurst burst = SendAtOnce(o, data, o.connections);
    if (burst.errors > 0) std::printf("  (%d of the %d jobs at once failed)\n", burst.errors, o.jobs);
    return {o.jobs / Seconds(burst.took), drainRate};
}

// A page printing a batch of labels: every job at once from `pages` pages,
// three bursts in a row; the slowest burst, beside the floor's drain of the
// same jobs. Every job must print: a failed one is reported.
TFigure MeasureBursts(const TOptions& o, const std::string& data, http_t* observer, int pages) {
    TClock::duration slowest{}, floorSlowest{};
    int errors = 0;
    for (int burst = 0; burst < 3; ++burst) {
        floorSlowest = std::max(floorSlowest, FloorDrain(o, data, observer));
        const TBurst ours = SendAtOnce(o, data, pages);
        slowest = std::max(slowest, ours.took);
        errors += ours.errors;
    }
    if (errors > 0) std::printf("  (%d of the %d jobs of three bursts failed)\n", errors, 3 * o.jobs);
    return {Seconds(slowest), Seconds(floorSlowest)};
}

// printers_list p50; the floor asks the scheduler for the queue names.
TFigure MeasurePrintersList(const TOptions& o, http_t* observer) {
    std::vector<double> ours, floors;
    asio::io_context ioc;
    TPage page(o, ioc);
    for (int i = 0; i < o.lists; ++i) {
        const std::string id = "pl" + std::to_string(100000 + i).substr(0, 6);
        auto start = TClock::now();
        page.SendText(R"({"id":")" + id + R"(","type":"printers_list","data":"{}"})");
        page.ReadUntilClosed(id);
        ours.push_back(Milliseconds(TClock::now() - start));

        start = TClock::now();
        ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
        ippDelete(cupsDoRequest(observer, request, "/"));
        floors.push_back(Milliseconds(TClock::now() - start));
    }
    return {Percentile(ours, 0.5), Percentile(floors, 0.5)};
}

// Adds a raw queue to the scheduler, or deletes it, as lpadmin does.
void ChangeQueue(http_t* http, const std::string& name, bool deleted) {
    ipp_t* request = ippNewRequest(deleted ? IPP_OP_CUPS_DELETE_PRINTER : IPP_OP_CUPS_ADD_MODIFY_PRINTER);
    const std::string uri = "ipp://localhost/printers/" + name;
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    if (!deleted) {
        ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, "file:/dev/null");
        ippAddBoolean(request, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
        ippAddInteger(request, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
    }
    ippDelete(cupsDoRequest(http, request, "/admin/"));
    if (cupsLastError() > IPP_STATUS_OK_CONFLICTING)
        throw std::runtime_error("the scheduler refused the queue change: " + std::string(cupsLastErrorString()));
}

// Whether the scheduler's own list of names holds the queue.
bool SchedulerLists(http_t* http, const std::string& name) {
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
    ipp_t* response = cupsDoRequest(http, request, "/");
    bool listed = false;
    for (ipp_attribute_t* attr = ippFindAttribute(response, "printer-name", IPP_TAG_NAME); attr && !listed;
         attr = ippFindNextAttribute(response, "printer-name", IPP_TAG_NAME))
        listed = name == ippGetString(attr, 0, nullptr);
    ippDelete(response);
    return listed;
}

// A page subscribed to printer creation and deletion: when each event naming
// one of the bench's queues arrived.
class TPrinterEventPage {
public:
    TPrinterEventPage(const TOptions& o, const std::string& prefix) : prefix_(prefix), page_(o, ioc_) {
        const std::pair<std::string, std::string> subscriptions[] = {{"evadd001", "on_printer_creation"},
                                                                     {"evdel001", "on_printer_deletion"}};
        for (const auto& [id, type] : subscriptions) {
            page_.SendText(R"({"id":")" + id + R"(","type":")" + type + R"(","data":"{}"})");
            while (page_.Read().find(id) == std::string::npos) {
            }
        }
        reader_ = std::thread([this] { ReadEvents(); });
    }
    ~TPrinterEventPage() {
        page_.Shutdown();
        reader_.join();
    }

    // When the event arrived; nullopt when it has not within 5 s.
    std::optional<TClock::time_point> WaitFor(const std::string& name, bool deleted) {
        std::unique_lock guard(lock_);
        const std::string key = (deleted ? "del:" : "add:") + name;
        arrived_.wait_for(guard, std::chrono::seconds(5), [&] { return seen_.count(key) > 0; });
        const auto it = seen_.find(key);
        if (it == seen_.end()) return std::nullopt;
        return it->second;
    }

private:
    void ReadEvents() {
        try {
            for (;;) {
                const std::string message = page_.Read();
                const auto now = TClock::now();
                const auto at = message.find(prefix_);
                if (at == std::string::npos) continue;
                const std::string name = message.substr(at, prefix_.size() + 4);
                const bool deleted = message.find("evdel001") != std::string::npos;
                std::lock_guard guard(lock_);
                seen_.emplace((deleted ? "del:" : "add:") + name, now);
                arrived_.notify_all();
            }
        } catch (const std::exception&) {
            // The page was shut down.
        }
    }

    std::string prefix_;
    asio::io_context ioc_;
    TPage page_;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::map<std::string, TClock::time_point> seen_;
};

struct TQueueChangeFigures {
    TFigure addedListed, addedEvent, deletedListed, deletedEvent;
};

// A queue added, then deleted -> the next printers_list that shows it, and its
// event; from when the scheduler answered the change. The floor is one
// CUPS-Get-Printers of the names right after it.
TQueueChangeFigures MeasureQueueChanges(const TOptions& o, http_t* observer) {
    // Fixed width: no name is the start of another.
    const std::string prefix = "wsbench" + std::to_string(getpid() % 100000) + "_";
    TPrinterEventPage events(o, prefix);
    asio::io_context ioc;
    TPage page(o, ioc);
    std::vector<double> listed[2], floors[2], evented[2];
    int missed = 0, requestId = 0;
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause(0, 100000);
    for (int round = 0; round < o.changes; ++round) {
        char suffix[16];
        std::snprintf(suffix, sizeof(suffix), "%04d", round % 10000);
        const std::string name = prefix + suffix;
        for (const bool deleted : {false, true}) {
            // Changes come at any moment of kalv's reading cycle: made right
            // after the previous event, each would land just after a read.
            std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
            ChangeQueue(observer, name, deleted);
            const auto changed = TClock::now();
            // Asked at once, then again until it shows, as a page refreshing its list.
            for (;;) {
                char id[16];
                std::snprintf(id, sizeof(id), "ql%06d", requestId++ % 1000000);
                page.SendText(R"({"id":")" + std::string(id) + R"(","type":"printers_list","data":"{}"})");
                const bool holds = page.ReadReply(id).find(name) != std::string::npos;
                if (holds != deleted) break;
            }
            listed[deleted].push_back(Milliseconds(TClock::now() - changed));
            const auto floorStart = TClock::now();
            if (SchedulerLists(observer, name) == deleted) throw std::runtime_error("the scheduler did not list the change");
            floors[deleted].push_back(Milliseconds(TClock::now() - floorStart));
            if (const auto at = events.WaitFor(name, deleted))
                evented[deleted].push_back(Milliseconds(*at - changed));
            else
                ++missed;
        }
    }
    if (missed > 0) std::printf("  (%d of the %d printer events did not arrive within 5 s)\n", missed, 2 * o.changes);
    const auto figure = [&](const std::vector<double>& ours, bool deleted) {
        return TFigure{Percentile(ours, 0.5), Percentile(floors[deleted], 0.5)};
    };
    return {figure(listed[0], false), figure(evented[0], false), figure(listed[1], true), figure(evented[1], true)};
}

void Run(const TOptions& o) {
    const std::string data = Kilobyte();
    THttp observer = Connect();
    std::printf("%-12s %-44s %10s %10s %-6s %7s\n", "run", "figure", "kalv", "floor", "unit", "ratio");
    PrintRow(o, "1 KB raw job, frame sent -> in CUPS, p50", "ms", MeasureSubmission(o, data, observer.get()), true);
    PrintRow(o, ("one after another, " + std::to_string(o.jobs) + " jobs").c_str(), "jobs/s",
             MeasureOneAfterAnother(o, data, observer.get()), false);
    PrintRow(o, (std::to_string(o.jobs) + " jobs at once on " + std::to_string(o.connections) + " connections").c_str(),
             "jobs/s", MeasureAtOnce(o, data, observer.get()), false);
    for (const int pages : {1, 4})
        PrintRow(o,
                 (std::to_string(o.jobs) + " at once from " + std::to_string(pages) + " page" +
                  (pages > 1 ? "s" : "") + ", slowest of 3")
                     .c_str(),
                 "s", MeasureBursts(o, data, observer.get(), pages), true);
    PrintRow(o, "printers_list, p50", "ms", MeasurePrintersList(o, observer.get()), true);
    if (o.changes > 0) {
        const TQueueChangeFigures changes = MeasureQueueChanges(o, observer.get());
        PrintRow(o, "queue added -> in the next list, p50", "ms", changes.addedListed, true);
        PrintRow(o, "queue added -> creation event, p50", "ms", changes.addedEvent, true);
        PrintRow(o, "queue deleted -> gone from the next list, p50", "ms", changes.deletedListed, true);
        PrintRow(o, "queue deleted -> deletion event, p50", "ms", changes.deletedEvent, true);
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Run(ParseOptions(argc, argv));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "kalv_ws_print_load: " << e.what() << "\n";
        return 1;
    }
}
