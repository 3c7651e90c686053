#include "watchers/PrintersWatcher.h"

#include "printer/CupsQueueCache.h"
#include "watchers/PrintersWatcherEvents.h"
#include "watchers/PrintersWatcherRig.h"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

namespace kalv {
namespace {

using test::Contains;
using test::TEventRecorder;
using test::TRecordedEvent;
using TRecorderSubscriber = TEventRecorder::TSubscriber;

std::shared_ptr<spdlog::logger> MakeLog(std::ostringstream& out) {
    auto log = std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    log->set_pattern("%v");
    return log;
}

// A callback that calls the subscriber, which outlives its subscription.
template <typename T>
TPrinterEventCallback Calls(T& subscriber) {
    return [&subscriber](std::uint32_t flags, const TExtendedInfoPrinter& update, bool last) {
        subscriber.Received(flags, update, last);
    };
}

// Until the scheduler holds the watcher's subscription; at most 10 s.
void WaitUntilSubscribed() {
    for (int i = 0; i < 1000 && test::LiveSubscriptions() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TExtendedInfoPrinter Named(const std::string& name) {
    TExtendedInfoPrinter info;
    info.name.SetValue(name);
    return info;
}

TEST(PrintersWatcher, EventsReachTheMasksThatShareABit) {
    TPrintersWatcher watcher(nullptr);
    TEventRecorder recorder;
    const std::uint32_t masks[] = {0x1, 0x4, 0x7, 0xFFFFFFFA};
    std::vector<std::unique_ptr<TRecorderSubscriber>> subscribers;
    std::vector<TCallbackSubscription> subscriptions;
    for (std::uint32_t mask : masks) {
        subscribers.push_back(std::make_unique<TRecorderSubscriber>(recorder, mask));
        subscriptions.push_back(watcher.SubscribePrinterEvents(mask, Calls(*subscribers.back())));
    }
    struct TCase {
        std::uint32_t flags;
        std::vector<std::uint32_t> reached;
    };
    const TCase cases[] = {{0x2, {0x7, 0xFFFFFFFA}}, {0x1, {0x1, 0x7}}, {0x4, {0x4, 0x7}}, {0x8, {0xFFFFFFFA}}};
    std::size_t seen = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.flags);
        watcher.NotifyPrinterEvent(c.flags, Named("p"), false);
        const auto events = recorder.Events();
        std::vector<std::uint32_t> reached;
        for (std::size_t i = seen; i < events.size(); ++i) {
            reached.push_back(events[i].mask);
            EXPECT_EQ(events[i].flags, c.flags);
        }
        seen = events.size();
        EXPECT_EQ(reached, c.reached);
    }
}

TEST(PrintersWatcher, AnUnsubscribedHandlerLeavesTheOthersSubscribed) {
    TPrintersWatcher watcher(nullptr);
    TEventRecorder recorder;
    TRecorderSubscriber first(recorder, 1), second(recorder, 1);
    auto firstSubscription = watcher.SubscribePrinterEvents(1, Calls(first));
    auto secondSubscription = watcher.SubscribePrinterEvents(1, Calls(second));
    watcher.NotifyPrinterEvent(1, Named("a"), false);
    EXPECT_EQ(recorder.Events().size(), 2u);
    firstSubscription.Reset();
    watcher.NotifyPrinterEvent(1, Named("b"), false);
    ASSERT_EQ(recorder.Events().size(), 3u);
}

struct TThrowingSubscriber {
    void Received(std::uint32_t, const TExtendedInfoPrinter&, bool) { throw std::runtime_error("page gone"); }
};

TEST(PrintersWatcher, AFailingSubscriberDoesNotStopTheDelivery) {
    std::ostringstream logText;
    TPrintersWatcher watcher(MakeLog(logText));
    TThrowingSubscriber failing;
    TEventRecorder recorder;
    TRecorderSubscriber working(recorder, 2);
    auto failingSubscription = watcher.SubscribePrinterEvents(2, Calls(failing));
    auto workingSubscription = watcher.SubscribePrinterEvents(2, Calls(working));
    EXPECT_NO_THROW(watcher.NotifyPrinterEvent(2, Named("p"), false));
    EXPECT_EQ(recorder.Events().size(), 1u);
    EXPECT_TRUE(Contains(logText.str(), "Printers Watcher: ")) << logText.str();
    EXPECT_TRUE(Contains(logText.str(), "std::runtime_error: page gone")) << logText.str();
}

// Blocks inside its callback until released.
struct TBlockingSubscriber {
    std::promise<void> entered;
    std::shared_future<void> release;
    void Received(std::uint32_t, const TExtendedInfoPrinter&, bool) {
        entered.set_value();
        release.wait();
    }
};

TEST(PrintersWatcher, UnsubscribingWaitsForARunningCallback) {
    TPrintersWatcher watcher(nullptr);
    std::promise<void> release;
    TBlockingSubscriber subscriber;
    subscriber.release = release.get_future().share();
    auto subscription = watcher.SubscribePrinterEvents(2, Calls(subscriber));
    std::thread delivery([&] { watcher.NotifyPrinterEvent(2, Named("p"), false); });
    subscriber.entered.get_future().wait();

    std::atomic<bool> unsubscribed{false};
    std::thread leaving([&] {
        subscription.Reset();
        unsubscribed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(unsubscribed);
    release.set_value();
    leaving.join();
    delivery.join();
    EXPECT_TRUE(unsubscribed);
}

struct TSelfRemovingSubscriber {
    TCallbackSubscription subscription;
    int calls = 0;
    void Received(std::uint32_t, const TExtendedInfoPrinter&, bool) {
        ++calls;
        subscription.Reset();
    }
};

TEST(PrintersWatcher, ACallbackMayUnsubscribeItself) {
    TPrintersWatcher watcher(nullptr);
    TSelfRemovingSubscriber subscriber;
    subscriber.subscription = watcher.SubscribePrinterEvents(2, Calls(subscriber));
    watcher.NotifyPrinterEvent(2, Named("p"), false);
    watcher.NotifyPrinterEvent(2, Named("p"), false);
    EXPECT_EQ(subscriber.calls, 1);
}

TEST(PrintersWatcher, ANewDefaultPrinterFollowsARefreshedList) {
    TPrintersWatcher watcher(nullptr);
    TEventRecorder recorder;
    TRecorderSubscriber modification(recorder, 0xFFFFFFFA);
    auto subscription = watcher.SubscribePrinterEvents(0xFFFFFFFA, Calls(modification));
    watcher.DefaultPrinterChanged("everywhere");
    watcher.RefreshPrinters();
    const auto events = recorder.Events();
    ASSERT_EQ(events.size(), 3u);
    const char* expected[] = {R"({"Parameters":"Printers_List_Refreshed"})", R"({"IsDefault":true,"Name":"everywhere"})",
                              R"({"Parameters":"Printers_List_Refreshed"})"};
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].flags, 2u);
        EXPECT_EQ(events[i].update, expected[i]);
    }
}

// Changes made with the CUPS tools on a cupsd of the test's own.
class PrintersWatcherOwnCups : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cups_.Started()) GTEST_SKIP() << "could not start a cupsd";
        for (std::uint32_t mask : {0x1u, 0xFFFFFFFAu, 0x4u}) {
            subscribers_.push_back(std::make_unique<TRecorderSubscriber>(recorder_, mask));
            subscriptions_.push_back(watcher_.SubscribePrinterEvents(mask, Calls(*subscribers_.back())));
        }
        watcher_.Start();
        // A change made once the watcher's subscription exists is seen.
        WaitUntilSubscribed();
        ASSERT_EQ(cups_.AddQueue("warmup"), 0);
        ASSERT_GE(recorder_.WaitFor([](const TRecordedEvent& e) { return e.mask == 1 && Contains(e.update, "warmup"); }),
                  0);
    }
    void TearDown() override { watcher_.Stop(); }

    test::TUserFolders folders_;
    test::TEventsCups cups_;
    std::ostringstream logText_;
    TPrintersWatcher watcher_{MakeLog(logText_), {std::chrono::milliseconds(100)}};
    TEventRecorder recorder_;
    std::vector<std::unique_ptr<TRecorderSubscriber>> subscribers_;
    std::vector<TCallbackSubscription> subscriptions_;
};

TEST_F(PrintersWatcherOwnCups, AddingPausingAndDeletingAQueueGiveTheirEvents) {
    const std::size_t start = recorder_.Events().size();
    ASSERT_EQ(cups_.AddQueue("newqueue"), 0);
    const int created = recorder_.WaitFor(
        [](const TRecordedEvent& e) { return e.mask == 1 && Contains(e.update, R"("Name":"newqueue")"); }, start);
    ASSERT_GE(created, 0);
    const auto events = recorder_.Events();
    EXPECT_EQ(events[created].flags, 1u);
    EXPECT_TRUE(Contains(events[created].update, R"("PortName":"file:/dev/null")")) << events[created].update;
    // The refreshed list is announced before the addition itself.
    bool refreshedFirst = false;
    for (int i = static_cast<int>(start); i < created; ++i)
        refreshedFirst = refreshedFirst || Contains(events[i].update, "Printers_List_Refreshed");
    EXPECT_TRUE(refreshedFirst);

    ASSERT_EQ(cups_.Run("cupsdisable newqueue"), 0);
    const int paused = recorder_.WaitFor([](const TRecordedEvent& e) {
        return e.mask == 0xFFFFFFFA && Contains(e.update, R"("Name":"newqueue")") &&
               Contains(e.update, R"("Status":"PAUSED")");
    }, created);
    ASSERT_GE(paused, 0);
    EXPECT_EQ(recorder_.Events()[paused].flags, 2u);
    EXPECT_TRUE(Contains(recorder_.Events()[paused].update, R"("StatusInfo":1)"));

    ASSERT_EQ(cups_.Run("lpadmin -x newqueue"), 0);
    const int deleted = recorder_.WaitFor(
        [](const TRecordedEvent& e) { return e.mask == 4 && Contains(e.update, R"("Name":"newqueue")"); }, paused);
    ASSERT_GE(deleted, 0);
    EXPECT_EQ(recorder_.Events()[deleted].flags, 4u);
    // No other subscription heard of the addition or the deletion.
    for (const TRecordedEvent& e : recorder_.Events()) {
        if (e.mask == 0xFFFFFFFA) {
            EXPECT_EQ(e.flags & 5u, 0u);
        }
    }
}

TEST_F(PrintersWatcherOwnCups, ANewDefaultPrinterIsAnnounced) {
    struct TCase {
        const char* command;
        const char* name;
    };
    // The scheduler's default, the user's own choice over it, and the
    // scheduler's again once the user's is gone.
    const TCase cases[] = {{"lpadmin -d rawsock", "rawsock"},
                           {"lpoptions -d everywhere", "everywhere"},
                           {"lpadmin -d capture", ""},
                           {"rm -f $HOME/.cups/lpoptions", "capture"}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.command);
        const std::size_t start = recorder_.Events().size();
        ASSERT_EQ(cups_.Run(c.command), 0);
        if (!*c.name) continue;  // the user's choice still wins
        const std::string expected = std::string(R"({"IsDefault":true,"Name":")") + c.name + "\"}";
        const int announced = recorder_.WaitFor([&](const TRecordedEvent& e) { return e.update == expected; }, start);
        ASSERT_GE(announced, 0);
        const auto events = recorder_.Events();
        EXPECT_EQ(events[announced].flags, 2u);
        // The list is announced as refreshed first; the scheduler's own events
        // for the queues, from the watcher's other thread, may come in between.
        EXPECT_TRUE(std::any_of(events.begin() + static_cast<std::ptrdiff_t>(start), events.begin() + announced,
                                [](const TRecordedEvent& e) { return Contains(e.update, "Printers_List_Refreshed"); }));
    }
}

// A scheduler whose policy refuses every pull: each failure makes the watcher
// subscribe anew, and the subscription it replaces is cancelled first, so the
// scheduler never holds more than one of them however often it fails.
TEST(PrintersWatcherResting, AListenerWakesTheRestingPullAtOnce) {
    // Nobody listens and no list is asked for: the pull rests for a minute.
    // A listener that comes then hears the next change within the fast pull.
    test::TUserFolders folders;
    test::TEventsCups cups;
    if (!cups.Started()) GTEST_SKIP() << "could not start a cupsd";
    TPrintersWatcherTimings timings;
    timings.idlePollInterval = std::chrono::minutes(1);
    TPrintersWatcher watcher(nullptr, timings);
    watcher.Start();
    WaitUntilSubscribed();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the rest

    TEventRecorder recorder;
    TRecorderSubscriber subscriber(recorder, kPrinterChangeAddPrinter);
    const TCallbackSubscription subscription = watcher.SubscribePrinterEvents(kPrinterChangeAddPrinter, Calls(subscriber));
    ASSERT_EQ(cups.AddQueue("afterrest"), 0);
    EXPECT_GE(recorder.WaitFor([](const TRecordedEvent& e) { return Contains(e.update, "afterrest"); }, 0,
                               std::chrono::seconds(10)),
              0)
        << "the pull stayed at rest with a listener";
    watcher.Stop();
}

// A job's list asked for while the pull rests (nobody listens, no list was
// asked for lately) ends the rest at once: the watcher vouches for the lists
// of the jobs that follow, rather than leaving each to a request of its own
// until the rest is over.
TEST(PrintersWatcherResting, AListAskedForWakesTheRestingPullAtOnce) {
    test::TUserFolders folders;
    test::TEventsCups cups;
    if (!cups.Started()) GTEST_SKIP() << "could not start a cupsd";
    ASSERT_TRUE(cups.LogEveryRequest());
    TCupsQueueCache& cache = TCupsQueueCache::Instance();
    cache.Invalidate();
    TPrintersWatcherTimings timings;
    timings.idlePollInterval = std::chrono::minutes(1);
    timings.idleAfter = std::chrono::seconds(1);
    TPrintersWatcher watcher(nullptr, timings, &cache);
    watcher.Start();
    WaitUntilSubscribed();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // into the rest

    const auto pulls = [&] { return cups.AccessLogCount({" Get-Notifications "}); };
    const std::size_t before = pulls();
    ASSERT_TRUE(cache.Queues());
    std::size_t after = before;
    for (int i = 0; i < 250 && after == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        after = pulls();
    }
    watcher.Stop();
    cache.Invalidate();
    EXPECT_GT(after, before) << "the pull stayed at rest with a list asked for";
}

// Cancels every event subscription the calling thread's scheduler holds, as
// a scheduler that dropped them would have.
void CancelEverySubscription() {
    cups::TIpp request = cups::NewRequest(IPP_OP_GET_SUBSCRIPTIONS);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddBoolean(request.get(), IPP_TAG_OPERATION, "my-subscriptions", 0);
    const cups::TIpp response = cups::DoRequest(std::move(request));
    for (ipp_attribute_t* attr = ippFindAttribute(response.get(), "notify-subscription-id", IPP_TAG_INTEGER); attr;
         attr = ippFindNextAttribute(response.get(), "notify-subscription-id", IPP_TAG_INTEGER)) {
        cups::TIpp cancel = cups::NewRequest(IPP_OP_CANCEL_SUBSCRIPTION);
        ippAddString(cancel.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
        ippAddInteger(cancel.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id",
                      ippGetInteger(attr, 0));
        cups::DoRequest(std::move(cancel));
    }
}

// Events lost (the scheduler dropped the subscription, or its event cache
// overflowed) have the watcher subscribe anew. The list the queue cache held
// from before is checked once then, so that it is trusted on the watcher's
// word again, rather than costing every job a request of its own until the
// list is old enough to be taken afresh.
TEST(PrintersWatcherResubscribed, AListHeldFromBeforeIsTrustedOnTheWatchersWordAgain) {
    test::TUserFolders folders;
    test::TEventsCups cups;
    if (!cups.Started()) GTEST_SKIP() << "could not start a cupsd";
    ASSERT_TRUE(cups.LogEveryRequest());
    ASSERT_EQ(cups.AddQueue("busy"), 0);
    TCupsQueueCache& cache = TCupsQueueCache::Instance();
    cache.Invalidate();
    TPrintersWatcherTimings timings;
    // Vouching far longer than the test takes: no pull late under load ends it.
    timings.listTrustMargin = std::chrono::seconds(60);
    TPrintersWatcher watcher(nullptr, timings, &cache);
    watcher.Start();
    WaitUntilSubscribed();
    // Listed a second after the queue came: a list of the second of a change
    // would be listed again on the next ask anyway.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(Holds(*cache.Queues(), "busy"));

    const auto subscribes = [&] { return cups.AccessLogCount({" Create-Printer-Subscriptions "}); };
    const auto pulls = [&] { return cups.AccessLogCount({" Get-Notifications "}); };
    const std::size_t subscribed = subscribes();
    CancelEverySubscription();
    for (int i = 0; i < 500 && subscribes() == subscribed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(subscribes(), subscribed) << "the watcher did not subscribe again";
    // Two pulls on: the list was checked right after subscribing, and the
    // first pull's word has reached the cache.
    const std::size_t pulled = pulls();
    for (int i = 0; i < 500 && pulls() < pulled + 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(pulls(), pulled + 2) << "the watcher stopped pulling";

    const auto lookups = [&] {
        return cups.AccessLogCount({" Get-Printer-Attributes "}) + cups.AccessLogCount({" CUPS-Get-Printers "});
    };
    const std::size_t before = lookups();
    for (int job = 0; job < 10; ++job) {
        ASSERT_TRUE(Holds(*cache.QueuesFor("busy"), "busy"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::size_t asked = lookups() - before;
    watcher.Stop();
    cache.Invalidate();
    EXPECT_EQ(asked, 0u) << "jobs' lists looked up with the scheduler";
}

TEST(PrintersWatcherRefusedPulls, EachRetryCancelsTheSubscriptionItReplaces) {
    test::TUserFolders folders;
    test::TEventsCups cups;
    if (!cups.Started()) GTEST_SKIP() << "could not start a cupsd";
    ASSERT_TRUE(cups.RefuseOperation("Get-Notifications"));
    const std::string refusal = "Returning HTTP Forbidden for Get-Notifications";
    constexpr std::size_t kFailures = 200;

    std::ostringstream logText;
    TPrintersWatcherTimings timings{std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    timings.idlePollInterval = timings.pollInterval;  // pulls at once, listened to or not
    TPrintersWatcher watcher(MakeLog(logText), timings);
    watcher.Start();
    std::size_t most = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (cups.ErrorLogCount(refusal) < kFailures && std::chrono::steady_clock::now() < deadline) {
        most = std::max(most, test::LiveSubscriptions());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::size_t failures = cups.ErrorLogCount(refusal);
    most = std::max(most, test::LiveSubscriptions());
    watcher.Stop();

    EXPECT_GE(failures, kFailures);
    EXPECT_LE(most, 1u) << "subscriptions alive at once over " << failures << " failed pulls";
    EXPECT_EQ(test::LiveSubscriptions(), 0u) << "the last one outlived the watcher";
    EXPECT_TRUE(Contains(logText.str(), "monitoring loop failed, restarting it: ")) << logText.str();
}

// A raw job on `queue` by one request to the queue itself, so that the
// scheduler's access log holds no lookup of the client's; its job id.
int PrintRawJob(const std::string& queue, const std::filesystem::path& document) {
    cups::TIpp request = cups::NewRequest(IPP_OP_PRINT_JOB);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, cups::PrinterUri(queue).c_str());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, CUPS_FORMAT_RAW);
    cups::TIpp response(cupsDoFileRequest(cups::ThreadConnection(), request.release(),
                                          ("/printers/" + queue).c_str(), document.c_str()));
    return cups::GetInteger(response.get(), "job-id", IPP_TAG_INTEGER);
}

bool JobEnded(int jobId) {
    cups::TIpp request = cups::NewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr,
                 ("ipp://localhost/jobs/" + std::to_string(jobId)).c_str());
    return cups::GetInteger(cups::DoRequest(std::move(request)).get(), "job-state", IPP_TAG_ENUM) >= IPP_JSTATE_CANCELED;
}

// Every job moves its queue's state several times. With nobody listening for
// printer events, the watcher reads a queue at most once a pull (for the
// queue cache), and neither the printer nor the default for an event nobody
// hears.
TEST(PrintersWatcherUnlistened, JobsCostAtMostOneReadOfTheirQueueAPull) {
    test::TUserFolders folders;
    test::TEventsCups cups;
    if (!cups.Started()) GTEST_SKIP() << "could not start a cupsd";
    ASSERT_TRUE(cups.LogEveryRequest());
    ASSERT_EQ(cups.AddQueue("busy"), 0);
    const test::TTempDir dir;
    const std::filesystem::path document = dir / "page.prn";
    test::WriteFile(document, "a page\n");
    TCupsQueueCache& cache = TCupsQueueCache::Instance();
    cache.Invalidate();
    TPrintersWatcherTimings timings;
    timings.idlePollInterval = std::chrono::milliseconds(100);
    TPrintersWatcher watcher(nullptr, timings, &cache);
    watcher.Start();
    WaitUntilSubscribed();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the default read at the start
    ASSERT_TRUE(cache.Queues());  // a list the queues' changes are checked against

    const auto queueReads = [&] { return cups.AccessLogCount({"\"POST / HTTP", " Get-Printer-Attributes "}); };
    const auto defaultReads = [&] { return cups.AccessLogCount({" CUPS-Get-Default "}); };
    const auto pulls = [&] { return cups.AccessLogCount({" Get-Notifications "}); };
    const std::size_t readsBefore = queueReads(), defaultsBefore = defaultReads(), pullsBefore = pulls();
    for (int job = 0; job < 5; ++job) {
        const int jobId = PrintRawJob("busy", document);
        ASSERT_GT(jobId, 0) << cupsLastErrorString();
        for (int i = 0; i < 500 && !JobEnded(jobId); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last changes pulled
    const std::size_t reads = queueReads() - readsBefore, pulled = pulls() - pullsBefore;
    watcher.Stop();
    cache.Invalidate();

    EXPECT_GT(reads, 0u) << "the queue cache was never told of the queue's changes";
    EXPECT_LE(reads, pulled) << "queue reads over " << pulled << " pulls";
    EXPECT_EQ(defaultReads(), defaultsBefore);
}

TEST(PrintersWatcherNoScheduler, AnUnreachableSchedulerIsLoggedOnceAndRetried) {
    test::TUserFolders folders;
    test::PointCupsAt("/nonexistent/cups.sock");
    std::ostringstream logText;
    {
        TPrintersWatcher watcher(MakeLog(logText), {std::chrono::milliseconds(50), std::chrono::milliseconds(50)});
        watcher.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    const std::string text = logText.str();
    const auto first = text.find("Printers Watcher: monitoring loop failed, restarting it: ");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("monitoring loop failed", first + 40), std::string::npos) << text;
}

}  // namespace
}  // namespace kalv
