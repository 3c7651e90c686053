#include "printer/CupsIpp.h"

#include "printer/SchedulerGate.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

using namespace kalv::cups;

namespace {
thread_local int recvCalls = 0;
}

// libcups reads the scheduler's answers with recv: counted here, per thread.
extern "C" __attribute__((visibility("default"))) ssize_t recv(int fd, void* buffer, size_t length, int flags) {
    ++recvCalls;
    return static_cast<ssize_t>(::syscall(SYS_recvfrom, fd, buffer, length, flags, nullptr, nullptr));
}

class CupsIppTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(kalv::test::UsePrivateCups()) << "the private cupsd is not running"; }
};

TEST_F(CupsIppTest, GetPrintersListsTheTestQueues) {
    TIpp request = NewRequest(IPP_OP_CUPS_GET_PRINTERS);
    const char* attrs[] = {"printer-name"};
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr, attrs);
    TIpp response = DoRequest(std::move(request));
    std::vector<std::string> names;
    for (ipp_attribute_t* a = ippFindAttribute(response.get(), "printer-name", IPP_TAG_NAME); a;
         a = ippFindNextAttribute(response.get(), "printer-name", IPP_TAG_NAME))
        names.emplace_back(ippGetString(a, 0, nullptr));
    for (const char* queue : {"capture", "rawsock", "everywhere"})
        EXPECT_NE(std::find(names.begin(), names.end(), queue), names.end()) << queue;
}

TEST_F(CupsIppTest, AnUnknownQueueRaisesTheSchedulersError) {
    TIpp request = NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 PrinterUri("no-such-queue").c_str());
    try {
        DoRequest(std::move(request));
        FAIL() << "expected ECups";
    } catch (const ECups& e) {
        EXPECT_EQ(e.Status(), IPP_STATUS_ERROR_NOT_FOUND);
        EXPECT_STRNE(e.what(), "");
    }
}

TEST_F(CupsIppTest, AnUnreachableSchedulerIsAnErrorNotAHang) {
    kalv::test::TTempDir dir;
    kalv::test::TEnvGuard server("CUPS_SERVER", (dir / "no.sock").string());
    cupsSetServer(nullptr);  // libcups caches the server name per thread
    ResetThreadConnection();
    EXPECT_THROW(DoRequest(NewRequest(IPP_OP_CUPS_GET_PRINTERS)), ECups);
    ResetThreadConnection();
}

TEST(CupsIpp, PrinterUriEscapesTheQueueName) {
    EXPECT_EQ(PrinterUri("capture"), "ipp://localhost/printers/capture");
    EXPECT_EQ(PrinterUri("a b"), "ipp://localhost/printers/a%20b");
}

// The scheduler's URIs carry names percent-encoded; the queue is named plainly.
TEST(CupsIpp, QueueNameOfUriUndoesThePercentEncoding) {
    const std::pair<std::string, std::string> cases[] = {
        {"ipp://localhost:631/printers/B%C3%BCro", "B\xC3\xBCro"},
        {"ipp://localhost/printers/x%25y", "x%y"},
        {"ipp://host.example/classes/a%26b", "a&b"},
        {"ipp://localhost/printers/lab+1", "lab+1"},
        {PrinterUri("n\xC3\xA4me%"), "n\xC3\xA4me%"},
        {"ipp://localhost/jobs/12", ""},
        {"ipp://localhost/printers/", ""},
        {"not a uri", ""},
    };
    for (const auto& [uri, name] : cases) EXPECT_EQ(QueueNameOfUri(uri), name) << uri;
}

// A long answer is read in large pieces: libcups alone reads one tag, length
// or value per system call once the first read is used up, hundreds of calls
// for a batch of events or a list of queues.
TEST_F(CupsIppTest, ALongAnswerTakesAFewReads) {
    TIpp request = NewRequest(IPP_OP_CUPS_GET_PRINTERS);  // every attribute of every queue
    recvCalls = 0;
    const TIpp answer = DoRequest(std::move(request));
    const int reads = recvCalls;
    int values = 0;
    for (ipp_attribute_t* attr = ippFirstAttribute(answer.get()); attr; attr = ippNextAttribute(answer.get()))
        values += ippGetCount(attr);
    ASSERT_GT(values, 1000) << "a long answer";
    ASSERT_GT(reads, 0) << "the reads are counted";
    // Read value by value, there are several reads per value; in pieces, a few
    // per thousand values (other tests add queues meanwhile, so the answer grows).
    EXPECT_LT(reads, values / 50) << values << " values";
}

namespace {

// Runs `work` on a thread of its own whose libcups calls go through `gate`,
// with its own thread connection; rethrows what `work` threw.
template <typename F>
void ThroughGate(const kalv::test::TSchedulerGate& gate, F work) {
    std::exception_ptr failure;
    std::thread([&] {
        cupsSetServer(gate.Path().c_str());
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        ResetThreadConnection();
    }).join();
    if (failure) std::rethrow_exception(failure);
}

TIpp AskForPrinters() {
    TIpp request = NewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
    return DoRequest(std::move(request));
}

}  // namespace

// A scheduler with too many clients turns new connections away or leaves them
// waiting to be accepted: the request waits for it instead of failing.
TEST_F(CupsIppTest, ARequestOutlastsABusySchedulerAtTheDoor) {
    struct TCase {
        const char* what;
        std::function<void(kalv::test::TSchedulerGate&)> busy;
        std::function<void(kalv::test::TSchedulerGate&)> calm;  // 300 ms later
    };
    const TCase cases[] = {
        {"new connections closed unread", [](auto& gate) { gate.TurnAwayNext(3); }, [](auto&) {}},
        {"no connection accepted for a while", [](auto& gate) { gate.HoldDoor(); },
         [](auto& gate) { gate.OpenDoor(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kalv::test::TSchedulerGate gate(std::getenv("CUPS_SERVER"));
        c.busy(gate);
        std::thread calm([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            c.calm(gate);
        });
        try {
            ThroughGate(gate, [] { AskForPrinters(); });
        } catch (const ECups& e) {
            ADD_FAILURE() << e.what();
        }
        calm.join();
    }
}

// A kept connection the scheduler closed while it was idle is reopened.
TEST_F(CupsIppTest, AConnectionClosedWhileIdleIsReopened) {
    kalv::test::TSchedulerGate gate(std::getenv("CUPS_SERVER"));
    ThroughGate(gate, [&] {
        AskForPrinters();
        gate.CloseIdleRelays();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        AskForPrinters();
        TakeThreadConnection();
        gate.CloseIdleRelays();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_NO_THROW(AskForPrinters());
    });
}

// A document's connection is one the scheduler has answered on, and it
// serves the thread again once given back: no new connection per document.
TEST_F(CupsIppTest, TheThreadConnectionIsTakenProvenAndGivenBack) {
    kalv::test::TSchedulerGate gate(std::getenv("CUPS_SERVER"));
    ThroughGate(gate, [&] {
        gate.TurnAwayNext(2);  // a new connection must prove itself first
        TPooledConnection taken = TakeThreadConnection();
        ASSERT_TRUE(taken);
        const int accepted = gate.Accepted();
        EXPECT_EQ(accepted, 3);
        ReturnThreadConnection(std::move(taken));
        AskForPrinters();
        taken = TakeThreadConnection();
        ReturnThreadConnection(std::move(taken));
        EXPECT_EQ(gate.Accepted(), accepted) << "the given-back connection serves again";
    });
}

// Threads asking at once share a few connections: a burst of callers queues
// for the pool instead of crowding the scheduler's limit of clients. A thread
// holding a document's connection still gets another without waiting.
TEST_F(CupsIppTest, ThreadsAtOnceShareTheBoundedPool) {
    kalv::test::TSchedulerGate gate(std::getenv("CUPS_SERVER"));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 40; ++i) {
        threads.emplace_back([&] {
            cupsSetServer(gate.Path().c_str());
            try {
                for (int request = 0; request < 3; ++request) AskForPrinters();
            } catch (const ECups&) {
                ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    // At no time more than the pool's connections: one the scheduler dropped
    // may be replaced, never added to.
    EXPECT_LE(gate.PeakOpen(), kSchedulerConnections);
    EXPECT_LE(SchedulerConnectionsTaken(), kSchedulerConnections);

    ThroughGate(gate, [&] {
        std::vector<TPooledConnection> documents;
        for (int i = 0; i < kSchedulerConnections + 2; ++i) documents.push_back(TakeThreadConnection());
        EXPECT_NO_THROW(AskForPrinters());
        for (TPooledConnection& document : documents) ReturnThreadConnection(std::move(document));
    });
    EXPECT_LE(SchedulerConnectionsTaken(), kSchedulerConnections);
}

// A scheduler that never answers fails the request with that reason (libcups'
// own text would be "Success"), once its patience is spent.
TEST_F(CupsIppTest, ASchedulerThatNeverAnswersIsNamedAsSuch) {
    kalv::test::TSchedulerGate gate(std::getenv("CUPS_SERVER"));
    gate.TurnAwayNext(1 << 30);
    ThroughGate(gate, [] {
        try {
            AskForPrinters();
            ADD_FAILURE() << "answered";
        } catch (const ECups& e) {
            EXPECT_FALSE(e.Unreachable());
            EXPECT_NE(std::string(e.what()).find("closed the connection without answering"), std::string::npos)
                << e.what();
        }
    });
}
