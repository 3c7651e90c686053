// Print jobs and print-job groups through the real dispatcher, printed on the
// private cupsd's queues and followed by the real print-jobs watcher.
#include "app/KalvService.h"
#include "jobs/FileRAW.h"
#include "jobs/JobFileInfoFactory.h"
#include "jobs/NetworkPrinter.h"
#include "jobs/PrintJobGroupHandler.h"
#include "jobs/PrintJobHandler.h"
#include "jobs/UserSelectedPrinter.h"

#include "PrintJobFrames.h"
#include "PrintTargetRig.h"
#include "printer/PdfFixtures.h"
#include "SilentListener.h"
#include "core/ConfigManager.h"
#include "server/SubscriberManager.h"
#include "support/TestSupport.h"
#include "watchers/PrintJobsWatcher.h"

#include <boost/json.hpp>
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

using namespace kalv;
using namespace kalv::server;
using namespace kalv::test;
using namespace std::chrono_literals;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Long enough for a busy machine; a request that never closes fails the test.
constexpr auto kRequestLimit = 60s;

// One reply text taken apart by WaitForClose, so that tests compare fields and not JSON. `last`
// records only that the key is there, whatever its value.
struct TReply {
    std::string type;
    json::value data;  // null for the closing message
    bool last = false;

    bool IsError() const { return type == "error"; }
    // An error's text parsed as the JSON object it carries.
    json::object ErrorObject() const { return json::parse(data.as_string()).as_object(); }
    // Gives an empty string for data that is no object, has no "result", or has one that is no
    // string. Statuses, errors and the closing message can thus be compared with a result text
    // without asking first what they are.
    std::string Result() const {
        const auto* object = data.if_object();
        const auto* result = object ? object->if_contains("result") : nullptr;
        return result && result->is_string() ? std::string(result->as_string()) : std::string();
    }
    bool IsStatus() const { return data.is_object() && data.as_object().contains("state"); }
};

// The receiving end of a dispatcher. Replies may be sent from a job's own thread while the test
// waits, so lock_ guards texts_ and each append wakes the waiters. Texts of different requests
// stay in one list in the order they came, which lets IndexOf show which request was answered
// first.
class TRecordingConnection : public IConnection {
public:
    void SendText(std::string text) override {
        std::lock_guard guard(lock_);
        texts_.push_back(std::move(text));
        changed_.notify_all();
    }
    void SendBinary(std::string) override { ADD_FAILURE() << "print jobs send no binary replies"; }
    void Close(std::uint16_t, std::string) override { ADD_FAILURE() << "a print job never closes the connection"; }
    bool IsSecure() const override { return false; }

    // Whether a message of the request came (within the request limit).
    bool WaitFor(const std::string& id) {
        // The predicate is checked before the first sleep and again at each wake-up, so a message
        // that came before this call counts too and none is missed in between.
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, kRequestLimit, [&] { return IndexOfLocked(id).has_value(); });
    }
    // Where the first message of the request came among all messages.
    std::optional<std::size_t> IndexOf(const std::string& id) {
        std::lock_guard guard(lock_);
        return IndexOfLocked(id);
    }

    // Every reply to the request up to its closing message.
    std::vector<TReply> WaitForClose(const std::string& id) {
        std::unique_lock guard(lock_);
        // A timeout is not reported here: the replies that did come are returned, and the caller's
        // checks of their number or of the closing message fail. Nothing is removed from texts_,
        // so an id used twice on one connection would find the first request's closing message and
        // return at once.
        changed_.wait_for(guard, kRequestLimit, [&] { return ClosedLocked(id); });
        std::vector<TReply> replies;
        for (const std::string& text : texts_) {
            const json::object message = json::parse(text).as_object();
            if (message.at("id").as_string() != id) continue;
            TReply reply;
            reply.type = std::string(message.at("type").as_string());
            if (const auto* data = message.if_contains("data")) reply.data = *data;
            reply.last = message.contains("last");
            replies.push_back(std::move(reply));
        }
        return replies;
    }

private:
    // Called with lock_ held, as ClosedLocked is: the wait predicates run under it, and one thread
    // cannot lock a std::mutex twice, so they must not go through IndexOf.
    std::optional<std::size_t> IndexOfLocked(const std::string& id) const {
        for (std::size_t i = 0; i < texts_.size(); ++i)
            if (json::parse(texts_[i]).as_object().at("id").as_string() == id) return i;
        return std::nullopt;
    }

    bool ClosedLocked(const std::string& id) const {
        for (const std::string& text : texts_) {
            const json::object message = json::parse(text).as_object();
            if (message.at("id").as_string() == id && message.contains("last")) return true;
        }
        return false;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
};

// A binary frame as a page sends it: magic, payload, two unread bytes and the id.
std::string Frame(std::string_view magic, const std::string& payload, const std::string& id) {
    // The id ends the frame with no length of its own. Each id in this file is eight characters
    // long, and the tests that number theirs keep to that: "fail" + 1001, "gfail" + 101.
    return std::string(magic) + payload + std::string(2, '\0') + id;
}
std::string JobFrame(const std::string& payload, const std::string& id) {
    return Frame(std::string_view("cpj\x02", 4), payload, id);
}

// C, M, the jobs one after the other, then their ranges.
std::string GroupPayload(const std::vector<std::string>& jobs) {
    std::string area;
    json::array ranges;
    for (const std::string& job : jobs) {
        // Both ends are inclusive offsets into the area, and the start is the area's size before
        // the job is added: jobs of 10 and 5 bytes give 0 to 9 and 10 to 14. A job needs at least
        // one byte, or its end would come before its start.
        ranges.push_back({{"startIndex", area.size()}, {"endIndex", area.size() + job.size() - 1}});
        area += job;
    }
    return UInt32LE(static_cast<std::uint32_t>(jobs.size())) + UInt32LE(static_cast<std::uint32_t>(area.size())) +
           area + json::serialize(ranges);
}
std::string GroupFrame(const std::vector<std::string>& jobs, const std::string& id) {
    return Frame(std::string_view("cpjg\x02", 5), GroupPayload(jobs), id);
}

// Label-printer commands with bytes of every value and a marker of this run.
std::string LabelData(const std::string& marker) {
    // The marker makes the data findable in a file shared with other jobs. The 256 bytes after the
    // text include NUL, line ends and values above 127, so a step that treated the data as text or
    // converted its encoding would spoil the match.
    std::string data = "^XA^FO50,50^FD" + marker + "^FS^XZ\r\n";
    for (int i = 0; i < 256; ++i) data.push_back(static_cast<char>(i));
    return data;
}

std::string NewMarker() {
    static std::mt19937_64 random{std::random_device{}()};
    return "kalv-" + std::to_string(random());
}

std::string RawSockHeader() { return R"({"type":1,"name":"rawsock"})"; }

// Single quotes keep spaces, question marks and other shell characters of an argument as they are,
// so an argument must not hold a single quote itself. The result is that of std::system, where 0
// is success; the command's output is thrown away.
int RunArgv(const std::vector<std::string>& argv) {
    std::string command;
    for (const std::string& arg : argv) command += "'" + arg + "' ";
    return std::system((command + ">/dev/null 2>&1").c_str());
}

// Each test has its own connection, dispatcher and watcher, while the queues and the sink file are
// shared. The usual test hands a frame to the dispatcher, waits for the request's closing message,
// checks the replies, and then looks in the sink for the bytes, which it knows by their marker.
class PrintJobHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(UsePrivateCups()) << "the private cupsd is not running";
        watcher_ = StartedWatcher();
        app::THandlerServices services;
        // The lambda reads watcher_ at each call instead of keeping a copy, so a watcher put there
        // later is the one the next call gives. It captures `this`, so the dispatcher must not use
        // it after the fixture is gone.
        services.printJobsWatcher = [this] { return watcher_; };
        TDispatcherSetup setup;
        setup.handlers = app::ShippedHandlers(services);
        dispatcher_ = TSubscriberManager::Create(connection_, setup);
        sink_ = fs::path(std::getenv("KALV_CUPS_BASE")) / "out" / "sock.prn";
    }

    static std::shared_ptr<TPrintJobsWatcher> StartedWatcher() {
        TPrintJobsWatcherTimings timings;
        timings.pollInterval = 50ms;
        timings.sweepInterval = 50ms;
        auto watcher = MakeSharedThreadOwner<TPrintJobsWatcher>(nullptr, timings);
        watcher->Start();
        return watcher;
    }

    // Also runs when SetUp stopped at its fatal check, where dispatcher_ is still null. Closing
    // the connection first frees the requests and with them their shares of the watcher; only then
    // do the dispatcher and the fixture's own share go.
    void TearDown() override {
        if (dispatcher_) dispatcher_->ConnectionClosed();
        dispatcher_.reset();
        watcher_.reset();
    }

    std::vector<TReply> Run(const std::string& frame, const std::string& id) {
        dispatcher_->HandleBinaryMessage(std::make_shared<const std::string>(frame));
        return connection_->WaitForClose(id);
    }

    // The socket sink is shared with every test that prints to the queue, so a
    // job's bytes are found by their marker: the sink's content once `bytes`
    // arrived `times` times (or the wait ran out).
    std::string WaitForSink(const std::string& bytes, std::size_t times = 1) {
        std::string all;
        // Up to 500 looks 10 ms apart, so about five seconds. Running out is no failure here: the
        // content is returned as it is, and the caller's count shows what is missing.
        for (int i = 0; i < 500; ++i) {
            all = ReadFile(sink_);
            if (Occurrences(all, bytes) >= times) break;
            std::this_thread::sleep_for(10ms);
        }
        return all;
    }
    static std::size_t Occurrences(const std::string& all, const std::string& bytes) {
        std::size_t count = 0;
        // The search goes on behind the end of a match, so matches do not overlap: "aa" is found
        // once in "aaa". `bytes` must not be empty, as an empty text would match again at the same
        // place without end.
        for (auto at = all.find(bytes); at != std::string::npos; at = all.find(bytes, at + bytes.size())) ++count;
        return count;
    }

    TLoopbackSitesAllowed sites_;
    std::shared_ptr<TRecordingConnection> connection_ = std::make_shared<TRecordingConnection>();
    // What the handler rows hand to each new print request.
    std::shared_ptr<TPrintJobsWatcher> watcher_;
    std::shared_ptr<TSubscriberManager> dispatcher_;
    fs::path sink_;
};

// Parsed, every status of the job, its final status printed, done, closed.
void ExpectPrinted(const std::vector<TReply>& replies, std::string_view done) {
    // Four is the least a printed job gives: parsed, one status, done, closed. The check stands
    // first because the index size() - 2 below needs it. It leaves only this helper, so the
    // calling test goes on after a failure.
    ASSERT_GE(replies.size(), 4u);
    EXPECT_EQ(replies.front().Result(), kParsingOk);
    EXPECT_EQ(replies[replies.size() - 2].Result(), done);
    EXPECT_TRUE(replies.back().last);
    EXPECT_TRUE(replies.back().data.is_null());
    int statuses = 0;
    std::string lastOutcome;
    for (const TReply& reply : replies) {
        EXPECT_FALSE(reply.IsError()) << reply.data;
        if (!reply.IsStatus()) continue;
        ++statuses;
        const json::object& status = reply.data.as_object();
        if (const auto* outcome = status.if_contains("outcome")) lastOutcome = std::string(outcome->as_string());
    }
    EXPECT_GT(statuses, 0);
    EXPECT_EQ(lastOutcome, kOutcomePrinted);
    // The printer's document start and the page-range driver both report the
    // job: it is watched once, so it has one final status.
    const auto finals = std::count_if(replies.begin(), replies.end(), [](const TReply& r) {
        return r.IsStatus() && r.data.as_object().contains("outcome");
    });
    EXPECT_EQ(finals, 1);
}

}  // namespace

TEST_F(PrintJobHandlerTest, RawJobReachesTheQueueByteForByteWithProgressAndOutcome) {
    const std::string data = LabelData(NewMarker());
    const auto replies = Run(JobFrame(JobPayload(data, RawSockHeader()), "raw00001"), "raw00001");
    ExpectPrinted(replies, kPrintJobDone);
    EXPECT_EQ(Occurrences(WaitForSink(data), data), 1u);
    // The statuses name the spooler job the handler subscribed.
    const auto status = std::find_if(replies.begin(), replies.end(), [](const TReply& r) { return r.IsStatus(); });
    ASSERT_NE(status, replies.end());
    // Errors of jobs that never got to the spooler carry -1 as their id; a positive one belongs to
    // a spooler job.
    EXPECT_GT(status->data.as_object().at("id").as_int64(), 0);
}

TEST_F(PrintJobHandlerTest, ARunningJobKeepsItsWatcherWhenTheServiceReplacesIt) {
    // The service makes a fresh watcher (its settings were applied) while a
    // job runs: that job is followed to its end on the watcher it started
    // with, the connection's next job is followed too, and the old watcher
    // ends with the last request using it, though the connection lives on.
    const std::weak_ptr<TPrintJobsWatcher> old = watcher_;
    // Not through Run, which would wait for the job's end: the watcher has to be replaced while
    // this request is still open.
    dispatcher_->HandleBinaryMessage(std::make_shared<const std::string>(
        JobFrame(JobPayload(LabelData(NewMarker()), RawSockHeader()), "kept0001")));
    // The assignment drops the fixture's share of the first watcher. What keeps it alive from here
    // on is the request that took it, and `old` can tell when that share goes too.
    watcher_ = StartedWatcher();
    ExpectPrinted(connection_->WaitForClose("kept0001"), kPrintJobDone);
    ExpectPrinted(Run(JobFrame(JobPayload(LabelData(NewMarker()), RawSockHeader()), "next0001"), "next0001"),
                  kPrintJobDone);
    // Frees the requests; the dispatcher itself stays.
    dispatcher_->ConnectionClosed();
    EXPECT_TRUE(old.expired()) << "the last request using it lets it go";
}

TEST_F(PrintJobHandlerTest, CopiesRepeatTheBytesOnce) {
    const std::string data = LabelData(NewMarker());
    const auto replies = Run(JobFrame(JobPayload("PCC=3|" + data, RawSockHeader()), "copies03"), "copies03");
    ExpectPrinted(replies, kPrintJobDone);
    const std::string sink = WaitForSink(data, 3);
    EXPECT_EQ(Occurrences(sink, data), 3u);
    // Three matches would also be counted with other bytes between the copies. The tripled text is
    // found only when they stand back to back.
    EXPECT_EQ(Occurrences(sink, data + data + data), 1u) << "the copies are one job's data";
}

TEST_F(PrintJobHandlerTest, DefaultPrinterAndUseDefaultForAnUnknownPrinter) {
    // The default queue of this test alone, so that no other test's job
    // overwrites its file: libcups takes the user's default from LPDEST.
    const std::string queue = "kalvd-" + std::to_string(getpid());
    const fs::path rig = std::getenv("KALV_CUPS_BASE");
    const fs::path capture = rig / "out" / (queue + ".prn");
    // A file device writes only through a driver: the rig's pass-through one.
    ASSERT_EQ(RunArgv({"lpadmin", "-p", queue, "-E", "-v", "file:" + capture.string(), "-P",
                       (rig / "bin" / "passthrough.ppd").string()}),
              0);
    // Takes the queue away however the test is left, also when something throws or a fatal check
    // returns early. It is made only after lpadmin has created the queue.
    struct TQueueRemover {
        std::string name;
        ~TQueueRemover() { RunArgv({"lpadmin", "-x", name}); }
    } remover{queue};
    TEnvGuard defaultQueue{"LPDEST", queue};

    // The first header names no printer; the second names one that does not exist but allows the
    // default. Both must end in the queue from LPDEST. Without use_default the same name is
    // cancelled, as the failure tests show.
    const std::string headers[] = {R"({"type":0})", R"({"type":1,"name":"no-such-queue","use_default":true})"};
    int n = 0;
    for (const std::string& header : headers) {
        SCOPED_TRACE(header);
        const std::string data = LabelData(NewMarker());
        const std::string id = "default" + std::to_string(++n);
        ExpectPrinted(Run(JobFrame(JobPayload(data, header), id), id), kPrintJobDone);
        std::string captured;
        // WaitForSink reads only the socket sink, so this file is polled here, up to 2000 times 10
        // ms apart, about 20 s. The new marker of each round keeps the first job's bytes from
        // passing for the second's.
        for (int i = 0; i < 2000 && captured.find(data) == std::string::npos; ++i) {
            captured = ReadFile(capture);
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_NE(captured.find(data), std::string::npos);
    }
}

// Each failure ends its own request with one clear error; the connection and
// the next request go on.
TEST_F(PrintJobHandlerTest, FailuresAreErrorsOfTheirRequestOnly) {
    TTempDir scratch;
    struct TCase {
        std::string name;
        std::string payload;
        bool parsed;              // "Parsing OK" came before the failure
        std::string description;  // the error text, or the start of the cancelled object's description
    };
    // The first four rows fail while the payload is unpacked, so the error is a plain text. The
    // last two get past that and fail at the printer, which gives the cancelled object. In the
    // first row the size says 5000 bytes, but "short" and the header are all that follow.
    const TCase cases[] = {
        {"indexes", UInt32LE(5000) + "short" + RawSockHeader(), false, std::string(kJobIndexesNotConsistent)},
        {"zip without metadata", JobPayload(ZipArchive({{"a.pdf", "%PDF"}}, scratch / "a.zip"), RawSockHeader()), false,
         std::string(kInvalidZipFile)},
        {"dot-dot name",
         JobPayload(ZipArchive({{"metadata.json", R"([{"file_name":"../a.pdf","copies":1}])"}}, scratch / "b.zip"),
                    RawSockHeader()),
         false, std::string(kFileNameNotPlain)},
        {"slash name",
         JobPayload(ZipArchive({{"metadata.json", R"([{"file_name":"sub/a.pdf","copies":1}])"}}, scratch / "c.zip"),
                    RawSockHeader()),
         false, std::string(kFileNameNotPlain)},
        {"unknown printer", JobPayload("^XA^XZ", R"({"type":1,"name":"no-such-queue"})"), true,
         std::string(kJobCancelled)},
        {"refused network target",
         JobPayload("^XA^XZ", R"({"type":4,"ip":"127.0.0.1","port":)" + std::to_string(ClosedPort()) + "}"), true,
         std::string(kJobCancelled)},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "fail" + std::to_string(1000 + ++n);
        const auto replies = Run(JobFrame(c.payload, id), id);
        ASSERT_GE(replies.size(), 2u);
        std::vector<TReply> errors;
        for (const TReply& reply : replies)
            if (reply.IsError()) errors.push_back(reply);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(replies.front().Result() == kParsingOk, c.parsed);
        EXPECT_TRUE(replies.back().last);
        for (const TReply& reply : replies) EXPECT_NE(reply.Result(), kPrintJobDone);
        if (c.parsed) {
            const json::object cancelled = errors[0].ErrorObject();
            EXPECT_EQ(cancelled.at("id").as_int64(), -1);
            const std::string description(cancelled.at("description").as_string());
            // A search backwards from position 0 can match only there, so this asks whether the
            // description begins with the expected text; the size check after it then demands
            // something behind that text.
            EXPECT_EQ(description.rfind(c.description, 0), 0u) << description;
            EXPECT_GT(description.size(), c.description.size()) << "the failure's own message follows";
            // An object keeps its members in the order they were added, so comparing the list of
            // keys checks their order in the reply as well as their names.
            std::vector<std::string> keys;
            for (const auto& member : cancelled) keys.emplace_back(member.key());
            EXPECT_EQ(keys, (std::vector<std::string>{"file", "id", "description"}));
        } else {
            EXPECT_NE(std::string(errors[0].data.as_string()).find(c.description), std::string::npos) << errors[0].data;
        }
    }
    // The same connection still prints.
    const std::string data = LabelData(NewMarker());
    ExpectPrinted(Run(JobFrame(JobPayload(data, RawSockHeader()), "after001"), "after001"), kPrintJobDone);
    EXPECT_EQ(Occurrences(WaitForSink(data), data), 1u);
}

// Errors a developer can act on: the JSON parser's reason without the
// library's source file, and the page's own name for raw data.
TEST_F(PrintJobHandlerTest, ErrorsNameThePagesOwnFileAndNoLibrarySources) {
    struct TCase {
        std::string name;
        std::string payload;
        std::string file;  // the cancelled object's "file"; empty: a parse error
        std::string text;  // what the error's text (or description) contains
    };
    const std::string missingQueue = R"({"type":1,"name":"no-such-queue"})";
    // In the second row the text between "PCTAGS=" and "|" is {copies, which is not JSON. The last
    // two rows need the missing queue to fail, so that an error object with a file name comes
    // back.
    const TCase cases[] = {
        {"header not JSON", JobPayload("^XA^XZ", "{type"), "", std::string(kJobJsonInvalid) + "syntax error"},
        {"tags not JSON", JobPayload("PCTAGS={copies|^XA^XZ", missingQueue), "",
         std::string(kJobTagsNotJson) + ": syntax error"},
        {"raw data with its document name", JobPayload(R"(PCTAGS={"doc_name":"Label 17"}|^XA^XZ)", missingQueue),
         "Label 17", std::string(kJobCancelled)},
        {"raw data without a document name", JobPayload("^XA^XZ", missingQueue), std::string(kRawDataName),
         std::string(kJobCancelled)},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "name" + std::to_string(1000 + ++n);
        const auto replies = Run(JobFrame(c.payload, id), id);
        const auto error = std::find_if(replies.begin(), replies.end(), [](const TReply& r) { return r.IsError(); });
        ASSERT_NE(error, replies.end());
        const std::string text(error->data.as_string());
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        EXPECT_EQ(text.find("boost"), std::string::npos) << text;
        EXPECT_EQ(text.find(".hpp"), std::string::npos) << text;
        // A parse error's text is no JSON object, so ErrorObject would throw on it; the rows that
        // expect one leave `file` empty to skip this part.
        if (!c.file.empty()) {
            EXPECT_EQ(error->ErrorObject().at("file").as_string(), c.file);
            // "raw0" begins the working names that raw files have in the TextForPage test below.
            // The page never chose such a name, so its error must not show it.
            EXPECT_EQ(text.find("raw0"), std::string::npos) << text;
        }
    }
}

TEST_F(PrintJobHandlerTest, FailingQueueGivesTheFailedOutcomeBeforeDone) {
    const std::string queue = "kalvt-failing-" + std::to_string(getpid());
    // Nothing is expected to answer on this port, and contimeout=1 makes the socket backend stop
    // trying after a second. The abort-job policy then ends the job; under a policy that retries
    // or stops the queue it would stay unfinished and no final status would come.
    ASSERT_EQ(RunArgv({"lpadmin", "-p", queue, "-E", "-v", "socket://127.0.0.1:9/?contimeout=1", "-m", "raw", "-o",
                       "printer-error-policy=abort-job"}),
              0);
    const auto replies =
        Run(JobFrame(JobPayload("^XA^XZ", R"({"type":1,"name":")" + queue + R"("})"), "failq001"), "failq001");
    // Removed before the first check, since a fatal one would leave the test with the queue still
    // there.
    RunArgv({"lpadmin", "-x", queue});
    ASSERT_GE(replies.size(), 4u);
    EXPECT_EQ(replies.front().Result(), kParsingOk);
    const auto error = std::find_if(replies.begin(), replies.end(), [](const TReply& r) { return r.IsError(); });
    ASSERT_NE(error, replies.end());
    const json::object outcome = error->ErrorObject();
    std::vector<std::string> keys;
    for (const auto& member : outcome) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"file", "id", "outcome", "description"}));
    EXPECT_EQ(outcome.at("outcome").as_string(), kOutcomeFailed);
    EXPECT_EQ(outcome.at("description").as_string(), kOutcomeFailedDescription);
    EXPECT_GT(outcome.at("id").as_int64(), 0);
    // The outcome comes before the job is done, and done still closes the request.
    EXPECT_LT(error - replies.begin(), static_cast<std::ptrdiff_t>(replies.size()) - 2);
    EXPECT_EQ(replies[replies.size() - 2].Result(), kPrintJobDone);
    EXPECT_TRUE(replies.back().last);
}

TEST_F(PrintJobHandlerTest, NetworkTargetIsDoneWithoutStatuses) {
    // The sink's own port: a network printer that takes the bytes.
    const std::string port = std::getenv("KALV_SOCK_PORT");
    const std::string data = LabelData(NewMarker());
    const auto replies =
        Run(JobFrame(JobPayload(data, R"({"type":4,"ip":"127.0.0.1","port":)" + port + "}"), "net00001"), "net00001");
    // Exactly three: the bytes go straight to the address, so there is no spooler job and no
    // status to report between parsed and done.
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].Result(), kParsingOk);
    EXPECT_EQ(replies[1].Result(), kPrintJobDone);
    EXPECT_TRUE(replies[2].last);
    EXPECT_EQ(Occurrences(WaitForSink(data), data), 1u);
}

TEST_F(PrintJobHandlerTest, JobThatCannotBeWatchedIsReportedAndDoesNotHoldTheRequest) {
    // Rows without the watcher: the spooler job is printed but nobody follows it.
    TDispatcherSetup setup;
    setup.handlers = app::ShippedHandlers({});
    auto connection = std::make_shared<TRecordingConnection>();
    auto dispatcher = TSubscriberManager::Create(connection, setup);
    const std::string data = LabelData(NewMarker());
    dispatcher->HandleBinaryMessage(
        std::make_shared<const std::string>(JobFrame(JobPayload(data, RawSockHeader()), "unwatch1")));
    const auto replies = connection->WaitForClose("unwatch1");
    dispatcher->ConnectionClosed();
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0].Result(), kParsingOk);
    // {"file": the raw file's name, "id": -1, "description": ...}, in that order.
    json::object expected{{"file", replies[1].data.at("file")}, {"id", -1}, {"description", kJobNotWatched}};
    // The texts are compared because two JSON objects count as equal whatever the order of their
    // members.
    EXPECT_EQ(json::serialize(replies[1].data), json::serialize(expected));
    EXPECT_FALSE(replies[1].data.at("file").as_string().empty());
    EXPECT_EQ(replies[2].Result(), kPrintJobDone);
    EXPECT_TRUE(replies[3].last);
    EXPECT_EQ(Occurrences(WaitForSink(data), data), 1u);
}

TEST_F(PrintJobHandlerTest, EmptyZipJobIsDoneAtOnce) {
    TTempDir scratch;
    const auto replies = Run(JobFrame(JobPayload(ZipArchive({{"metadata.json", "[]"}}, scratch / "e.zip"), RawSockHeader()),
                                      "emptyzip"),
                             "emptyzip");
    // An archive without metadata is refused, but an empty list in it is a valid job with no
    // files: parsed, done and closed, with nothing in between.
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].Result(), kParsingOk);
    EXPECT_EQ(replies[1].Result(), kPrintJobDone);
    EXPECT_TRUE(replies[2].last);
}

// The rig's web server, for a file a zip job names by URL.
class TWebServer {
public:
    // The start script is given a folder of its own and leaves rig.env in it, from which the port
    // is read. A constructor cannot stop the test with a fatal check, so a failed start is only
    // noted and the test asks Started().
    TWebServer() {
        const std::string scripts = KALV_PROXY_RIG_SCRIPTS;
        started_ = RunArgv({scripts + "/start-proxy.sh", base_.Path().string()}) == 0;
        std::ifstream env(base_ / "rig.env");
        for (std::string line; std::getline(env, line);) {
            // For "export KALV_HTTP_PORT=8081" the part behind the equals sign, "8081", is taken.
            // A line without that sign gives npos, which is not used, since the line cannot begin
            // with a prefix that includes it.
            const std::size_t equals = line.find('=');
            if (line.rfind("export KALV_HTTP_PORT=", 0) == 0) port_ = line.substr(equals + 1);
        }
    }
    // A destructor's body runs before its members go, so the folder is still there for the stop
    // script. The script is called after a failed start too.
    ~TWebServer() { RunArgv({std::string(KALV_PROXY_RIG_SCRIPTS) + "/stop-proxy.sh", base_.Path().string()}); }
    bool Started() const { return started_ && !port_.empty(); }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }

private:
    TTempDir base_;
    bool started_ = false;
    std::string port_;
};

TEST_F(PrintJobHandlerTest, DownloadThatAnswers404CancelsTheJob) {
    TWebServer web;
    ASSERT_TRUE(web.Started());
    TTempDir data;
    TEnvGuard dataHome("XDG_DATA_HOME", data.Path().string());
    TEnvGuard httpProxy("http_proxy", std::nullopt);
    TEnvGuard upperHttpProxy("HTTP_PROXY", std::nullopt);
    TEnvGuard allProxy("all_proxy", std::nullopt);
    TConfigManager::Open(data / "kalv.config");
    AddSite("127.0.0.1:*", true);
    const std::string url = web.Url("/files/missing.zpl");
    // The archive's label.zpl is not the label but a small JSON object with the URL to fetch it
    // from. The archive itself is in order, so "Parsing OK" comes first and the 404 shows up at
    // the download.
    const std::string zip = ZipArchive({{"metadata.json", R"([{"file_name":"label.zpl","copies":1,"file_content_type":4}])"},
                                        {"label.zpl", R"({"url":")" + url + R"("})"}},
                                       data / "d.zip");
    const auto replies = Run(JobFrame(JobPayload(zip, RawSockHeader()), "http0404"), "http0404");
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].Result(), kParsingOk);
    ASSERT_TRUE(replies[1].IsError());
    const json::object cancelled = replies[1].ErrorObject();
    EXPECT_EQ(cancelled.at("file").as_string(), "label.zpl");
    const std::string description(cancelled.at("description").as_string());
    EXPECT_EQ(description.rfind(std::string(kJobCancelled) + "Download of", 0), 0u) << description;
    EXPECT_NE(description.find("404"), std::string::npos) << description;
    EXPECT_TRUE(replies[2].last);
}

// The jobs of any state on the queue whose name is `title`.
int JobsTitled(const std::string& queue, const std::string& title) {
    // Finished jobs are listed too, as a short one may be over before it is counted, and the 0
    // asks for the jobs of every user. If the request fails, the count is -1, the loop does not
    // run and the answer is 0.
    cups_job_t* jobs = nullptr;
    const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
    int titled = 0;
    // A job's title can be null, which must not be compared with a std::string, so that is tested
    // first.
    for (int i = 0; i < count; ++i) titled += jobs[i].title != nullptr && title == jobs[i].title ? 1 : 0;
    cupsFreeJobs(count, jobs);
    return titled;
}

// Without a desktop nobody can turn the sheets over: the first side prints,
// the job ends with an error that says why, and the second side never goes
// (it once went at once, onto the paper tray).
TEST_F(PrintJobHandlerTest, ManualDuplexWithoutADesktopPrintsTheFirstSideOnly) {
    TTempDir scratch;
    WriteTextPdf(scratch / "two.pdf", {"FRONT", "BACK"});
    // The marker in the title ties the count at the end to this run, since the queue may hold jobs
    // of other tests or earlier runs.
    const std::string title = "duplex-" + NewMarker();
    const std::string zip = ZipArchive(
        {{"metadata.json", R"([{"file_name":"two.pdf","copies":1,"file_type":5,"manual_duplex":true,"doc_name":")" +
                               title + R"("}])"},
         {"two.pdf", ReadFile(scratch / "two.pdf")}},
        scratch / "d.zip");
    const auto replies = Run(JobFrame(JobPayload(zip, R"({"type":1,"name":"capture"})"), "duplex01"), "duplex01");
    ASSERT_GE(replies.size(), 3u);
    EXPECT_EQ(replies.front().Result(), kParsingOk);
    const auto error = std::find_if(replies.begin(), replies.end(), [](const TReply& r) { return r.IsError(); });
    ASSERT_NE(error, replies.end()) << "the job passed for printed";
    EXPECT_EQ(error->ErrorObject().at("description").as_string(),
              std::string(kJobCancelled) + std::string(kDuplexNeedsDesktop));
    EXPECT_TRUE(replies.back().last);
    EXPECT_EQ(JobsTitled("capture", title), 1) << "only the first side's job";
}

// ---- The printer the user picks -------------------------------------------------------

// The owner form of a connection: its print dialog picks `queue`, or is
// cancelled when there is none.
class TPickingForm : public IOwnerForm {
public:
    explicit TPickingForm(std::optional<std::string> queue) : queue_(std::move(queue)) {}

    TModalResult ShowMessageDlg(const std::string&, const std::string&, TMsgDlgType, TMsgDlgButtons) override {
        return TModalResult::None;
    }
    // Does what a user would do in the dialog: on OK the choice is left in the printer object, on
    // Cancel that object is not touched. The call and the preset copies are noted before the
    // choice, so they can be checked after a cancel too.
    TModalResult ShowPrintDialog(TPrinter& printer, int copies) override {
        ++asked;
        presetCopies = copies;
        if (!queue_) return TModalResult::Cancel;
        printer.SetPrinter(*queue_);
        printer.SetCopies(copies);
        return TModalResult::Ok;
    }

    // The dialog is asked for on the job's thread while the test reads the counts on its own,
    // hence the atomics.
    std::atomic<int> asked{0};
    std::atomic<int> presetCopies{0};

private:
    const std::optional<std::string> queue_;
};

TEST_F(PrintJobHandlerTest, AJobForThePrinterTheUserPicksAsksTheConnectionsOwnerForm) {
    struct TCase {
        const char* id;
        bool hasForm;
        std::optional<std::string> picked;
        std::string_view failure;  // empty: printed
    };
    const TCase cases[] = {
        {"picked01", true, "rawsock", ""},
        {"cancel01", true, std::nullopt, kUserCancelled},
        {"noform01", false, std::nullopt, kPrintDialogUnavailable},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.id);
        TPickingForm form(c.picked);
        app::THandlerServices services;
        services.printJobsWatcher = [this] { return watcher_; };
        TDispatcherSetup setup;
        setup.handlers = app::ShippedHandlers(services);
        // This shared_ptr shares ownership with an empty one: it points at the form but owns
        // nothing, so the form on the stack is not deleted through it. The form has to outlive the
        // dispatcher, which holds because it is declared first in the loop.
        if (c.hasForm) setup.ownerForm = std::shared_ptr<server::IOwnerForm>(std::shared_ptr<void>(), &form);
        auto connection = std::make_shared<TRecordingConnection>();
        auto dispatcher = TSubscriberManager::Create(connection, setup);
        const std::string data = LabelData(NewMarker());
        dispatcher->HandleBinaryMessage(
            std::make_shared<const std::string>(JobFrame(JobPayload("PCC=2|" + data, R"({"type":5})"), c.id)));
        const auto replies = connection->WaitForClose(c.id);
        dispatcher->ConnectionClosed();

        EXPECT_EQ(form.asked, c.hasForm ? 1 : 0);
        EXPECT_EQ(form.presetCopies, c.hasForm ? 2 : 0);
        if (c.failure.empty()) {
            ExpectPrinted(replies, kPrintJobDone);
            EXPECT_EQ(Occurrences(WaitForSink(data + data), data + data), 1u);
            continue;
        }
        ASSERT_EQ(replies.size(), 3u);
        ASSERT_TRUE(replies[1].IsError());
        EXPECT_EQ(replies[1].ErrorObject().at("description").as_string(), std::string(kJobCancelled) + std::string(c.failure));
        EXPECT_TRUE(replies[2].last);
        EXPECT_EQ(Occurrences(ReadFile(sink_), data), 0u);
    }
}

// ---- Stalled devices ----------------------------------------------------------------

// Printing runs on the job's own thread: while a printer takes no data, the
// connection's other requests are answered, and the job fails with the stall
// error once the limit set by DeviceWriteTimeout has passed.
TEST_F(PrintJobHandlerTest, AStalledPrinterFailsItsJobWhileOtherRequestsAreAnswered) {
    TTempDir data;
    TConfigManager::Open(data / "kalv.config");
    TConfigManager::SetString(config_key::kDeviceWriteTimeout, "1");
    TSilentListener silent;
    ASSERT_NE(silent.Port(), 0);
    const std::string header = R"({"type":4,"ip":"127.0.0.1","port":)" + std::to_string(silent.Port()) + "}";
    // The data is larger than the socket buffers. A smaller amount would fit into them, the writes
    // would succeed with nobody reading, and the job would count as printed. The frame goes to the
    // dispatcher directly, since Run would block until the stall is over.
    dispatcher_->HandleBinaryMessage(std::make_shared<const std::string>(
        JobFrame(JobPayload(std::string(kMoreThanSocketBuffers, 'x'), header), "stall001")));
    // Asked while the job is stuck on its printer, and answered before the job ends.
    dispatcher_->HandleTextMessage(R"({"id":"ping0001","type":"ping"})");
    const auto pong = connection_->WaitForClose("ping0001");
    const auto replies = connection_->WaitForClose("stall001");
    ASSERT_EQ(pong.size(), 2u);
    EXPECT_EQ(json::serialize(pong[0].data), R"({"pong":null})");
    // Index 0 is the job's "Parsing OK", so a pong at 1 came before the job's error. Had it waited
    // for the job, it would stand behind that error.
    EXPECT_EQ(connection_->IndexOf("ping0001"), 1u) << "the ping waited for the job";

    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].Result(), kParsingOk);
    ASSERT_TRUE(replies[1].IsError());
    const std::string description(replies[1].ErrorObject().at("description").as_string());
    EXPECT_EQ(description, std::string(kJobCancelled) + std::string(kNetworkPrintFailed) + "The printer took no data for 1 s");
    EXPECT_TRUE(replies[2].last);
}

// A connection that closes cancels its job's device I/O at once, however long
// the stall limit, and the job's folder goes with the job.
TEST_F(PrintJobHandlerTest, ClosingTheConnectionCancelsAStalledJobAndDeletesItsFolder) {
    TTempDir data;
    TConfigManager::Open(data / "kalv.config");
    // A day in seconds (24 * 3600), so the stall limit cannot be what ends this job during the
    // test.
    TConfigManager::SetString(config_key::kDeviceWriteTimeout, "86400");
    TTempDir jobs;
    // The job's folder is made under TMPDIR. This one is fresh and used by this test alone, so
    // finding it empty at the end means the job's folder is gone.
    TEnvGuard tmpdir("TMPDIR", jobs.Path().string());
    TSilentListener silent;
    ASSERT_NE(silent.Port(), 0);
    const std::string header = R"({"type":4,"ip":"127.0.0.1","port":)" + std::to_string(silent.Port()) + "}";
    dispatcher_->HandleBinaryMessage(std::make_shared<const std::string>(
        JobFrame(JobPayload(std::string(kMoreThanSocketBuffers, 'x'), header), "closed01")));
    ASSERT_TRUE(connection_->WaitFor("closed01"));
    // The job's file is written in full before it goes to the printer.
    bool written = false;
    // Up to 1000 looks, about ten seconds. The size has to match exactly, since a file still being
    // written is already listed but is shorter.
    for (int i = 0; i < 1000 && !written; ++i) {
        for (const auto& entry : fs::recursive_directory_iterator(jobs.Path()))
            written = written || (entry.is_regular_file() && entry.file_size() == kMoreThanSocketBuffers);
        if (!written) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(written);

    dispatcher_->ConnectionClosed();
    // Looked at without any wait: the folder has to be gone by the time ConnectionClosed returns.
    EXPECT_TRUE(fs::is_empty(jobs.Path()));
}

// ---- Groups ----------------------------------------------------------------------

TEST_F(PrintJobHandlerTest, GroupPrintsEveryJobInOrderWithItsIndex) {
    const std::string marker = NewMarker();
    std::vector<std::string> jobs, data;
    for (int i = 0; i < 3; ++i) {
        data.push_back(LabelData(marker + "-" + std::to_string(i)));
        jobs.push_back(JobPayload(data.back(), RawSockHeader()));
    }
    const auto replies = Run(GroupFrame(jobs, "group003"), "group003");
    ASSERT_GE(replies.size(), 4u);
    EXPECT_EQ(replies.front().Result(), kParsingOk);
    EXPECT_EQ(replies[replies.size() - 2].Result(), kPrintJobGroupDone);
    EXPECT_TRUE(replies.back().last);
    std::map<std::int64_t, std::string> outcomes;
    for (const TReply& reply : replies) {
        EXPECT_FALSE(reply.IsError()) << reply.data;
        if (!reply.IsStatus()) continue;
        const json::object& status = reply.data.as_object();
        ASSERT_TRUE(status.contains("client_job_index")) << status;
        EXPECT_EQ((status.end() - 1)->key(), "client_job_index");
        if (const auto* outcome = status.if_contains("outcome"))
            outcomes[status.at("client_job_index").as_int64()] = std::string(outcome->as_string());
    }
    EXPECT_EQ(outcomes, (std::map<std::int64_t, std::string>{
                            {0, "printed"}, {1, "printed"}, {2, "printed"}}));
    // In group order, each once (other tests' jobs may come in between).
    const std::string sink = WaitForSink(data[2]);
    // The sink was read once the last job's bytes had come, when the earlier jobs' should be there
    // too. Rising positions mean that the group's order was kept.
    std::vector<std::size_t> positions;
    for (const std::string& bytes : data) {
        EXPECT_EQ(Occurrences(sink, bytes), 1u);
        positions.push_back(sink.find(bytes));
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
}

TEST_F(PrintJobHandlerTest, GroupGoesOnAfterAFailingJobAndReportsItsIndex) {
    const std::string data = LabelData(NewMarker());
    // The first job names a queue that does not exist and the second a good one, so the second's
    // bytes in the sink show that the group went on.
    const std::vector<std::string> jobs = {JobPayload("^XA^XZ", R"({"type":1,"name":"no-such-queue"})"),
                                           JobPayload(data, RawSockHeader())};
    const auto replies = Run(GroupFrame(jobs, "groupf01"), "groupf01");
    std::vector<json::object> errors;
    for (const TReply& reply : replies)
        if (reply.IsError()) errors.push_back(reply.ErrorObject());
    ASSERT_EQ(errors.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& member : errors[0]) keys.emplace_back(member.key());
    // In an error the index stands before the description, while in a status it is the last
    // member.
    EXPECT_EQ(keys, (std::vector<std::string>{"file", "id", "client_job_index", "description"}));
    EXPECT_EQ(errors[0].at("client_job_index").as_int64(), 0);
    EXPECT_EQ(std::string(errors[0].at("description").as_string()).rfind(kJobCancelled, 0), 0u);
    EXPECT_EQ(replies[replies.size() - 2].Result(), kPrintJobGroupDone);
    EXPECT_TRUE(replies.back().last);
    EXPECT_EQ(Occurrences(WaitForSink(data), data), 1u);
}

TEST_F(PrintJobHandlerTest, GroupFailuresEndOnlyTheirRequest) {
    struct TCase {
        std::string name;
        std::string payload;
        std::string error;
        bool parsed;
    };
    const std::string goodJob = JobPayload("^XA^XZ", R"({"type":4,"ip":"127.0.0.1","port":)" +
                                                         std::string(std::getenv("KALV_SOCK_PORT")) + "}");
    // One range over the whole job, written by hand: GroupPayload takes the count from its jobs,
    // so it cannot build a group that says 2 and lists one range.
    const std::string ranges = R"([{"startIndex":0,"endIndex":)" + std::to_string(goodJob.size() - 1) + "}]";
    // In the last row the group's own numbers agree, so "Parsing OK" comes first; only the second
    // job's payload is wrong, with a size of 9999 in front of three bytes.
    const TCase cases[] = {
        {"count differs", UInt32LE(2) + UInt32LE(static_cast<std::uint32_t>(goodJob.size())) + goodJob + ranges,
         std::string(kGroupCountMismatch), false},
        {"no jobs", GroupPayload({}), "", true},
        // The second job's payload is broken: the first is printed, the request ends with the error.
        {"broken second job", GroupPayload({goodJob, UInt32LE(9999) + "x{}"}), std::string(kJobIndexesNotConsistent),
         true},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "gfail" + std::to_string(100 + ++n);
        const auto replies = Run(Frame(std::string_view("cpjg\x02", 5), c.payload, id), id);
        ASSERT_GE(replies.size(), 2u);
        EXPECT_EQ(replies.front().Result() == kParsingOk, c.parsed);
        EXPECT_TRUE(replies.back().last);
        if (c.error.empty()) {
            ASSERT_EQ(replies.size(), 3u);
            EXPECT_EQ(replies[1].Result(), kPrintJobGroupDone);
        } else {
            const TReply& error = replies[replies.size() - 2];
            ASSERT_TRUE(error.IsError());
            EXPECT_NE(std::string(error.data.as_string()).find(c.error), std::string::npos) << error.data;
            // A job that cannot be printed lets its group go on to done, as the test before shows;
            // a job that cannot be unpacked ends the request without it.
            for (const TReply& reply : replies) EXPECT_NE(reply.Result(), kPrintJobGroupDone);
        }
    }
    // The connection goes on.
    ExpectPrinted(Run(JobFrame(JobPayload(LabelData(NewMarker()), RawSockHeader()), "gafter01"), "gafter01"),
                  kPrintJobDone);
}

// ---- Texts ----------------------------------------------------------------------

TEST(PrintJobTexts, FilesAreNamedAsThePageNamedThem) {
    // The three files cover the ways a page's name for a file is found: a raw file without a name
    // is "raw data", a document name stands for a raw file's own, and a file from the metadata
    // keeps its file name.
    TJobFileRAW raw;
    raw.SetFolder("/tmp/pfgA1B2/");
    raw.SetFileName("raw0A9A");
    TJobFileRAW named;
    named.SetFolder("/tmp/pfgA1B2/");
    named.SetFileName("raw0A9B");
    named.SetDocName("Label 17");
    const std::unique_ptr<TJobFileInfo> pdf =
        TJobFileInfoFactory().JobFileInfoFromJson({{"file_name", "report.pdf"}, {"copies", 1}, {"file_type", 5}});
    pdf->SetFolder("/tmp/pfgA1B2/");
    struct TCase {
        const TJobFileInfo& file;
        std::string text;
        std::string forPage;
    };
    // The folder goes together with the working name, whether the text holds the full path or the
    // bare name. The last row already has the page's name and must come through unchanged.
    const TCase cases[] = {
        {raw, "Cannot open file \"/tmp/pfgA1B2/raw0A9A\". No such file", "Cannot open file \"raw data\". No such file"},
        {raw, "Could not read file \"raw0A9A\"", "Could not read file \"raw data\""},
        {named, "Cannot open file \"/tmp/pfgA1B2/raw0A9B\". ", "Cannot open file \"Label 17\". "},
        {*pdf, "/tmp/pfgA1B2/report.pdf: Page does not exist", "report.pdf: Page does not exist"},
        {*pdf, "report.pdf: Invalid Page Range", "report.pdf: Invalid Page Range"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TextForPage(c.text, c.file), c.forPage);
    }
    EXPECT_EQ(PageFileName(raw), kRawDataName);
    EXPECT_EQ(PageFileName(named), "Label 17");
    EXPECT_EQ(PageFileName(*pdf), "report.pdf");
}

TEST(PrintJobTexts, OutcomeErrorsAndDuplexPrompt) {
    const std::pair<std::optional<std::string>, std::optional<std::string_view>> cases[] = {
        {"failed", kOutcomeFailedDescription},
        {"printed", std::nullopt},
        // The user's settings are always there on this system.
        {"unconfirmed", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [outcome, description] : cases) {
        SCOPED_TRACE(outcome.value_or("(none)"));
        TPrintJobStatus status;
        if (outcome) status.outcome = TNullable<std::string>(*outcome);
        EXPECT_EQ(OutcomeErrorDescription(status), description);
    }
    // An empty text asks for the built-in prompt; a text of the page's own is given back as it is,
    // with nothing added.
    EXPECT_EQ(DuplexPromptText(""), "First half of the print job has been printed.\r\nPlease flip over the printed "
                                    "papers for the second side printing and then click [OK];");
    EXPECT_EQ(DuplexPromptText("Turn the pile"), "Turn the pile");
}
