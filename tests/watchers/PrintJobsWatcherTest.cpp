#include "watchers/PrintJobsWatcher.h"

#include "JobRig.h"
#include "printer/CupsIpp.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <random>

using namespace kalv;
using namespace kalv::test;
using namespace std::chrono_literals;

namespace {

TPrintJobsWatcherTimings FastTimings() {
    TPrintJobsWatcherTimings timings;
    timings.pollInterval = 50ms;
    timings.sweepInterval = 50ms;
    return timings;
}

std::uint32_t StateOf(const TUpdate& update) {
    return update.status.state.HasValue() ? update.status.state.GetValue() : 0;
}

std::string OutcomeOf(const TUpdate& update) {
    return update.status.outcome.HasValue() ? update.status.outcome.GetValue() : "(none)";
}

// Cancels every event subscription on `queue`, of any client; how many.
std::size_t CancelQueueSubscriptions(const std::string& queue) {
    cups::TIpp request = cups::NewRequest(IPP_OP_GET_SUBSCRIPTIONS);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, cups::PrinterUri(queue).c_str());
    ippAddBoolean(request.get(), IPP_TAG_OPERATION, "my-subscriptions", 0);
    std::vector<int> ids;
    try {
        cups::TIpp response = cups::DoRequest(std::move(request));
        for (ipp_attribute_t* attr = ippFindAttribute(response.get(), "notify-subscription-id", IPP_TAG_INTEGER); attr;
             attr = ippFindNextAttribute(response.get(), "notify-subscription-id", IPP_TAG_INTEGER))
            ids.push_back(ippGetInteger(attr, 0));
    } catch (const cups::ECups&) {
        return 0;  // none
    }
    for (const int id : ids) {
        cups::TIpp cancel = cups::NewRequest(IPP_OP_CANCEL_SUBSCRIPTION);
        ippAddString(cancel.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     cups::PrinterUri(queue).c_str());
        ippAddInteger(cancel.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
        cups::DoRequest(std::move(cancel));
    }
    return ids.size();
}

// Only the final status carries the last flag and an outcome.
void ExpectOneFinalAtTheEnd(const std::vector<TUpdate>& updates) {
    ASSERT_FALSE(updates.empty());
    for (std::size_t i = 0; i + 1 < updates.size(); ++i) {
        EXPECT_FALSE(updates[i].last) << "status " << i;
        EXPECT_FALSE(updates[i].status.outcome.HasValue()) << "status " << i;
    }
    EXPECT_TRUE(updates.back().last);
}

}  // namespace

// ---- Rules ----------------------------------------------------------------------

TEST(PrintJobRules, FinalStatus) {
    struct TCase {
        std::uint32_t changeReason;
        std::optional<std::uint32_t> state;
        bool final;
    };
    const TCase cases[] = {
        {kPrinterChangeDeleteJob, kJobStatusPrinting, true},  // the change wins over the state
        {kPrinterChangeDeleteJob, std::nullopt, true},
        {kPrinterChangeSetJob, kJobStatusDeleted, true},
        {0, kJobStatusPrinted | kJobStatusRetained, true},
        {0, kJobStatusRetained, false},
        {0, kJobStatusPrinted, false},
        {kPrinterChangeSetJob | kPrinterChangeAddJob, kJobStatusPaused, false},
        {0, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "change " << c.changeReason << " state " << c.state.value_or(0));
        const TNullable<std::uint32_t> state = c.state ? TNullable<std::uint32_t>(*c.state) : TNullable<std::uint32_t>();
        EXPECT_EQ(IsFinalStatus(c.changeReason, state), c.final);
    }
}

// Only a job the scheduler reported completed was printed; one seen printing
// whose end nobody saw may or may not have reached paper.
TEST(PrintJobRules, Outcome) {
    struct TCase {
        std::uint32_t state;
        std::string_view outcome;
    };
    const TCase cases[] = {
        {kJobStatusError | kJobStatusPrinted, kOutcomePrinted},
        {kJobStatusError | kJobStatusPrinting | kJobStatusDeleted, kOutcomeFailed},
        {kJobStatusError, kOutcomeFailed},
        {kJobStatusSpooling, kOutcomeUnconfirmed},
        {kJobStatusComplete, kOutcomePrinted},
        {kJobStatusPrinting | kJobStatusPrinted | kJobStatusComplete | kJobStatusRetained, kOutcomePrinted},
        {WATCH_UNAVAILABLE | kJobStatusPaused, kOutcomeUnconfirmed},
        // Printing, then nothing more the scheduler said about it.
        {kJobStatusPrinting | WATCH_UNAVAILABLE, kOutcomeUnconfirmed},
        {kJobStatusPrinting | SUBSCRIPTION_TIMEOUT, kOutcomeUnconfirmed},
        {kJobStatusPrinting | NOT_IN_QUEUE, kOutcomeUnconfirmed},
        {kJobStatusPrinting | kJobStatusDeleted, kOutcomeUnconfirmed},  // cancelled while printing
        {kJobStatusPaused | kJobStatusDeleted, kOutcomeUnconfirmed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(JobStatusText(c.state));
        EXPECT_EQ(JobOutcome(c.state), c.outcome);
    }
}

TEST(PrintJobRules, CupsJobStatesBecomeStatusBits) {
    struct TCase {
        int jobState;
        std::vector<std::string> reasons;
        std::uint32_t bits;
    };
    const TCase cases[] = {
        {3, {"none"}, 0},
        {4, {"job-hold-until-specified"}, kJobStatusPaused},
        {5, {"job-printing"}, kJobStatusPrinting},
        {6, {"media-empty"}, kJobStatusPrinting | kJobStatusPaperOut},
        {6, {"printer-stopped"}, kJobStatusPrinting | kJobStatusOffline},
        {6, {"document-format-error"}, kJobStatusPrinting | kJobStatusError},
        {6, {"job-stopped"}, kJobStatusPrinting | kJobStatusUserIntervention},
        {7, {"job-canceled-by-user"}, kJobStatusDeleted},
        {8, {"aborted-by-system"}, kJobStatusError | kJobStatusDeleted},
        {9, {"job-completed-successfully"}, kJobStatusPrinted | kJobStatusComplete | kJobStatusRetained},
        {0, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jobState);
        EXPECT_EQ(JobStatusFromJobState(c.jobState, c.reasons), c.bits) << JobStatusText(c.bits);
    }
    // Whatever CUPS says at the end, the final-status rules see an end.
    for (int ended : {7, 8, 9})
        EXPECT_TRUE(IsFinalStatus(0, TNullable<std::uint32_t>(JobStatusFromJobState(ended, {})))) << ended;
}

TEST(PrintJobRules, ChangeFlagTextFollowsTheNameOrder) {
    EXPECT_EQ(ChangeFlagText(0), "");
    EXPECT_EQ(ChangeFlagText(kPrinterChangeDeleteJob), "DELETE_JOB");
    EXPECT_EQ(ChangeFlagText(0x800 | 0x400 | 0x200 | 0x100), "ADD_JOB,DELETE_JOB,SET_JOB,WRITE_JOB");
    EXPECT_EQ(ChangeFlagText(0x80000000 | 0x8000000 | 0x1), "ADD_PRINTER,TIMEOUT,SERVER");
}

// ---- Watcher ----------------------------------------------------------------------

class PrintJobsWatcherTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(UsePrivateCups()) << "the private cupsd is not running"; }

    std::shared_ptr<TPrintJobsWatcher> StartWatcher(TPrintJobsWatcherTimings timings = FastTimings()) {
        auto watcher = MakeSharedThreadOwner<TPrintJobsWatcher>(log_.Logger(), timings);
        watcher->Start();
        return watcher;
    }

    TLogCapture log_;
};

TEST_F(PrintJobsWatcherTest, AJobIdThatIsNotKnownEndsAtOnceAsUnwatchable) {
    for (const std::uint32_t jobId : {0u, 4294967295u}) {
        SCOPED_TRACE(jobId);
        auto watcher = StartWatcher();
        TRecorder recorder;
        auto subscription = watcher->SubscribeJob(jobId, "capture", recorder.Event());
        ASSERT_TRUE(recorder.WaitForLast());

        const auto updates = recorder.Updates();
        ASSERT_EQ(updates.size(), 1u);
        const TPrintJobStatus& status = updates[0].status;
        EXPECT_EQ(updates[0].jobId, jobId);
        EXPECT_EQ(status.state.GetValue(), WATCH_UNAVAILABLE);
        EXPECT_EQ(status.stateDescription.GetValue(), "WATCH_UNAVAILABLE");
        EXPECT_EQ(status.changeReason.GetValue(), 1024u);
        EXPECT_EQ(status.changeReasonDescription.GetValue(), "DELETE_JOB");
        EXPECT_EQ(status.outcome.GetValue(), kOutcomeUnconfirmed);
        EXPECT_TRUE(status.dateCompleted.HasValue());
        EXPECT_TRUE(log_.Contains("Print Jobs Watcher: job id " + std::to_string(static_cast<std::int32_t>(jobId)) +
                                  " is not valid (print cancelled or failed), nothing to watch."));

        // The subscription is gone: a later status for the job reaches nobody.
        watcher->PostFinalStatus(jobId, NOT_IN_QUEUE);
        EXPECT_FALSE(recorder.WaitForCount(2, 300ms));
    }
}

TEST_F(PrintJobsWatcherTest, AThrowingCallbackIsLoggedAndTheOthersStillHearTheEnd) {
    const auto thrower = [](std::uint32_t, const TPrintJobStatus&, bool) { throw std::runtime_error("page gone"); };
    auto watcher = StartWatcher();
    TRecorder before, after;
    auto beforeSubscription = watcher->SubscribeJob(0, "capture", before.Event());
    auto throwerSubscription = watcher->SubscribeJob(0, "capture", thrower);
    auto afterSubscription = watcher->SubscribeJob(0, "capture", after.Event());
    ASSERT_TRUE(after.WaitForLast());
    EXPECT_TRUE(before.WaitForLast(0ms));
    EXPECT_TRUE(log_.WaitFor("Print Jobs Watcher: error while notifying subscribers: std::runtime_error: page gone"));
}

// The end of a job is delivered outside the lock, so a page can subscribe to
// the job just then: it hears the same end instead of waiting forever.
TEST_F(PrintJobsWatcherTest, APageThatSubscribesWhileTheEndIsDeliveredHearsIt) {
    auto watcher = StartWatcher();
    TRecorder late;
    TCallbackSubscription lateSubscription;
    const auto joiner = [&](std::uint32_t jobId, const TPrintJobStatus&, bool last) {
        if (last) lateSubscription = watcher->SubscribeJob(jobId, "capture", late.Event());
    };
    auto subscription = watcher->SubscribeJob(0, "capture", joiner);
    ASSERT_TRUE(late.WaitForLast());
    const auto updates = late.Updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(StateOf(updates[0]), WATCH_UNAVAILABLE);
    EXPECT_EQ(OutcomeOf(updates[0]), kOutcomeUnconfirmed);
}

TEST_F(PrintJobsWatcherTest, AnUnknownQueueGivesTheUnavailableStatus) {
    auto watcher = StartWatcher();
    TRecorder recorder;
    auto subscription = watcher->SubscribeJob(4242, "kalv-no-such-queue", recorder.Event());
    ASSERT_TRUE(recorder.WaitForLast());
    const auto updates = recorder.Updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(StateOf(updates[0]), WATCH_UNAVAILABLE);
    EXPECT_EQ(OutcomeOf(updates[0]), kOutcomeUnconfirmed);
    EXPECT_TRUE(log_.Contains("Print Jobs Watcher: printer `kalv-no-such-queue` unavailable, job 4242 will not be watched"));
}

// A job followed from held to its end: every status reaches the subscriber,
// the last one marked and carrying the outcome the job's history gives.
TEST_F(PrintJobsWatcherTest, AJobIsFollowedToItsOutcome) {
    struct TCase {
        std::string name;
        std::string device;
        std::vector<std::string> options;
        void (*end)(std::uint32_t);
        std::string_view outcome;
        std::uint32_t finalBits;
    };
    const TCase cases[] = {
        {"printed", TTestQueue::Working(), {}, ReleaseJob, kOutcomePrinted,
         kJobStatusPrinted | kJobStatusComplete | kJobStatusRetained},
        {"backend fails", TTestQueue::Failing(), {"printer-error-policy=abort-job"}, ReleaseJob, kOutcomeFailed,
         kJobStatusError | kJobStatusDeleted},
        // Cancelled before it printed anything: nothing says it reached paper.
        // (The scheduler sends no event for it; the job is read again.)
        {"cancelled", TTestQueue::Working(), {}, CancelJob, kOutcomeUnconfirmed, kJobStatusDeleted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTestQueue queue(c.device, c.options);
        auto watcher = StartWatcher();
        TRecorder recorder;
        const std::uint32_t jobId = SubmitJob(queue.Name(), true);
        auto subscription = watcher->SubscribeJob(jobId, queue.Name(), recorder.Event());
        ASSERT_TRUE(recorder.WaitForCount(1));
        EXPECT_EQ(StateOf(recorder.Updates()[0]) & kJobStatusPaused, kJobStatusPaused);

        c.end(jobId);
        ASSERT_TRUE(recorder.WaitForLast());
        const auto updates = recorder.Updates();
        ExpectOneFinalAtTheEnd(updates);
        for (const auto& update : updates) EXPECT_EQ(update.jobId, jobId);
        const TUpdate& final = updates.back();
        EXPECT_EQ(StateOf(final) & c.finalBits, c.finalBits) << JobStatusText(StateOf(final));
        EXPECT_EQ(OutcomeOf(final), c.outcome);
        EXPECT_TRUE(final.status.dateCreation.HasValue());
        EXPECT_TRUE(final.status.dateCompleted.HasValue());
        EXPECT_TRUE(log_.Contains("Print Jobs Watcher: watching printer `" + queue.Name() + "`"));
    }
}

// Where the scheduler's notifier reaches a system bus (the rig's own), its
// signals have the queue read at once: a job's end arrives long before the
// next poll would have been due.
TEST_F(PrintJobsWatcherTest, TheSchedulersSignalsHaveTheQueueReadAtOnce) {
    TTestQueue queue(TTestQueue::Working());
    TPrintJobsWatcherTimings timings = FastTimings();
    timings.fastFor = 0ms;
    timings.pollInterval = timings.quietPollInterval = timings.signalledPollInterval = 10min;
    auto watcher = StartWatcher(timings);
    TRecorder recorder;
    const std::uint32_t jobId = SubmitJob(queue.Name(), true);
    auto subscription = watcher->SubscribeJob(jobId, queue.Name(), recorder.Event());
    ASSERT_TRUE(recorder.WaitForCount(1));
    ASSERT_TRUE(log_.WaitFor("Print Jobs Watcher: job events are signalled on the system bus"));

    ReleaseJob(jobId);
    ASSERT_TRUE(recorder.WaitForLast());
    EXPECT_EQ(OutcomeOf(recorder.Updates().back()), kOutcomePrinted);
}

// A page printing job after job on one queue: the queue's subscription serves
// them all, and is cancelled once the queue has had no watched job for a while.
TEST_F(PrintJobsWatcherTest, OneSubscriptionServesAQueueUntilItRestsAWhile) {
    TTestQueue queue(TTestQueue::Working());
    TPrintJobsWatcherTimings timings = FastTimings();
    timings.idleWatchLinger = 5s;
    auto watcher = StartWatcher(timings);
    for (int job = 0; job < 3; ++job) {
        TRecorder recorder;
        auto subscription = watcher->SubscribeJob(SubmitJob(queue.Name(), false), queue.Name(), recorder.Event());
        ASSERT_TRUE(recorder.WaitForLast());
        EXPECT_EQ(OutcomeOf(recorder.Updates().back()), kOutcomePrinted);
    }
    EXPECT_EQ(log_.Count("Print Jobs Watcher: watching printer `" + queue.Name() + "`"), 1u);
    EXPECT_TRUE(log_.WaitFor("Print Jobs Watcher: stopped watching printer `" + queue.Name() + "`"));
}

// The scheduler forgets a resting queue's subscription (its queue was
// recreated, or it restarted): the queue's next job is still followed to its end.
TEST_F(PrintJobsWatcherTest, AQueueWhoseRestingSubscriptionWasLostStillFollowsItsNextJob) {
    TTestQueue queue(TTestQueue::Working());
    auto watcher = StartWatcher();
    TRecorder first;
    auto firstSubscription = watcher->SubscribeJob(SubmitJob(queue.Name(), false), queue.Name(), first.Event());
    ASSERT_TRUE(first.WaitForLast());
    firstSubscription.Reset();
    ASSERT_GT(CancelQueueSubscriptions(queue.Name()), 0u);

    TRecorder next;
    const std::uint32_t jobId = SubmitJob(queue.Name(), true);
    auto nextSubscription = watcher->SubscribeJob(jobId, queue.Name(), next.Event());
    ASSERT_TRUE(next.WaitForCount(1));
    ReleaseJob(jobId);
    ASSERT_TRUE(next.WaitForLast());
    EXPECT_EQ(OutcomeOf(next.Updates().back()), kOutcomePrinted);
}

// Queues left with no watched job keep their subscriptions only up to a few:
// the scheduler caps the subscriptions of every client together.
TEST_F(PrintJobsWatcherTest, OnlyAFewRestingQueuesStaySubscribed) {
    std::vector<std::unique_ptr<TTestQueue>> queues;
    for (int i = 0; i < 10; ++i) queues.push_back(std::make_unique<TTestQueue>(TTestQueue::Working()));
    TPrintJobsWatcherTimings timings = FastTimings();
    timings.idleWatchLinger = 10min;
    auto watcher = StartWatcher(timings);
    for (const auto& queue : queues) {
        TRecorder recorder;
        auto subscription = watcher->SubscribeJob(SubmitJob(queue->Name(), false), queue->Name(), recorder.Event());
        ASSERT_TRUE(recorder.WaitForLast());
    }
    // The first queues' subscriptions went as the later ones came to rest.
    EXPECT_TRUE(log_.WaitFor("Print Jobs Watcher: stopped watching printer `" + queues[1]->Name() + "`"));
    for (std::size_t i = 2; i < queues.size(); ++i)
        EXPECT_FALSE(log_.Contains("Print Jobs Watcher: stopped watching printer `" + queues[i]->Name() + "`")) << i;
}

// The scheduler counts a job's size in whole kilobytes. Once the sender
// reports the exact size, the job's statuses give it, and never more bytes
// printed than that; unreported, the scheduler's kilobytes stay.
TEST_F(PrintJobsWatcherTest, TheSizeTheSenderReportsIsTheJobsTotal) {
    const auto documentSize = static_cast<std::uint32_t>(std::filesystem::file_size(SampleDocument()));
    ASSERT_LT(documentSize, 1024u);
    struct TCase {
        std::string name;
        bool reported;
        std::uint32_t total;
    };
    const TCase cases[] = {
        {"reported", true, documentSize},
        {"not reported", false, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTestQueue queue(TTestQueue::Working());
        auto watcher = StartWatcher();
        TRecorder recorder;
        const std::uint32_t jobId = SubmitJob(queue.Name(), true);
        auto subscription = watcher->SubscribeJob(jobId, queue.Name(), recorder.Event());
        ASSERT_TRUE(recorder.WaitForCount(1));
        if (c.reported) watcher->ReportBytesSent(jobId, documentSize);
        const std::size_t reportedAt = recorder.Updates().size();

        // A status that counts in kilobytes, as the scheduler's do.
        TPrintJobStatus counted;
        counted.jobId.SetValue(jobId);
        counted.totalBytes.SetValue(1024);
        counted.printedBytes.SetValue(1024);
        watcher->PostStatus(counted);
        ReleaseJob(jobId);
        ASSERT_TRUE(recorder.WaitForLast());

        const auto updates = recorder.Updates();
        EXPECT_EQ(OutcomeOf(updates.back()), kOutcomePrinted);
        ASSERT_TRUE(updates.back().status.totalBytes.HasValue());
        std::size_t withTotal = 0;
        for (std::size_t i = reportedAt; i < updates.size(); ++i) {
            const TPrintJobStatus& status = updates[i].status;
            if (!status.totalBytes.HasValue()) continue;
            ++withTotal;
            EXPECT_EQ(status.totalBytes.GetValue(), c.total) << "status " << i;
            if (status.printedBytes.HasValue()) {
                EXPECT_LE(status.printedBytes.GetValue(), c.total) << "status " << i;
            }
        }
        EXPECT_GE(withTotal, 2u);
    }
}

// Subscribed only after the scheduler was done with it, or under the wrong
// queue: the job still ends, with what can be known.
TEST_F(PrintJobsWatcherTest, ALateOrMisroutedSubscriptionStillEnds) {
    TTestQueue queue(TTestQueue::Working());
    auto watcher = StartWatcher();

    const std::uint32_t done = SubmitJob(queue.Name(), false);
    for (int i = 0; i < 200 && RunCommand({"lpstat", "-W", "completed", "-o", queue.Name()}).output.find(
                                   queue.Name() + "-" + std::to_string(done)) == std::string::npos;
         ++i)
        std::this_thread::sleep_for(50ms);
    TRecorder late;
    auto lateSubscription = watcher->SubscribeJob(done, queue.Name(), late.Event());
    ASSERT_TRUE(late.WaitForLast());
    EXPECT_EQ(OutcomeOf(late.Updates().back()), kOutcomePrinted);

    const std::uint32_t held = SubmitJob(queue.Name(), true);
    TRecorder misrouted;
    auto misroutedSubscription = watcher->SubscribeJob(held, "capture", misrouted.Event());
    ASSERT_TRUE(misrouted.WaitForLast());
    const auto updates = misrouted.Updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(StateOf(updates[0]), NOT_IN_QUEUE);
    EXPECT_EQ(OutcomeOf(updates[0]), kOutcomeUnconfirmed);
    CancelJob(held);
}

// A held job is silent for long stretches: it is probed, found queued and
// kept, and its queue's subscription outlives several leases.
TEST_F(PrintJobsWatcherTest, AHeldJobStaysOpenThroughProbesAndLeases) {
    TPrintJobsWatcherTimings timings = FastTimings();
    timings.silentJobLimit = 200ms;
    timings.zombieGrace = 200ms;
    timings.subscriptionLease = 3s;
    TTestQueue queue(TTestQueue::Working());
    auto watcher = StartWatcher(timings);
    TRecorder recorder;
    const std::uint32_t jobId = SubmitJob(queue.Name(), true);
    auto subscription = watcher->SubscribeJob(jobId, queue.Name(), recorder.Event());
    ASSERT_TRUE(recorder.WaitForCount(1));

    std::this_thread::sleep_for(3500ms);
    for (const auto& update : recorder.Updates()) EXPECT_FALSE(update.last);
    EXPECT_FALSE(log_.Contains("closing zombie subscription"));

    ReleaseJob(jobId);
    ASSERT_TRUE(recorder.WaitForLast());
    EXPECT_EQ(OutcomeOf(recorder.Updates().back()), kOutcomePrinted);
    // Renewed in time: the scheduler never forgot the subscription.
    EXPECT_FALSE(log_.Contains("renewing the subscription")) << log_.Text();
}

TEST_F(PrintJobsWatcherTest, SubscribersOfOneJobEachHearItUntilTheyLeave) {
    TTestQueue queue(TTestQueue::Working());
    auto watcher = StartWatcher();
    TRecorder first, second;
    const std::uint32_t jobId = SubmitJob(queue.Name(), true);
    TCallbackSubscription firstSubscriptions[] = {
        watcher->SubscribeJob(jobId, queue.Name(), first.Event()),
        watcher->SubscribeJob(jobId, queue.Name(), first.Event()),  // the same subscriber twice: called twice
    };
    auto secondSubscription = watcher->SubscribeJob(jobId, queue.Name(), second.Event());
    ASSERT_TRUE(second.WaitForCount(1));
    ASSERT_TRUE(first.WaitForCount(2));
    EXPECT_EQ(first.Updates().size(), 2u);

    for (auto& subscription : firstSubscriptions) subscription.Reset();
    ReleaseJob(jobId);
    ASSERT_TRUE(second.WaitForLast());
    EXPECT_EQ(first.Updates().size(), 2u);
    EXPECT_EQ(OutcomeOf(second.Updates().back()), kOutcomePrinted);
}

TEST_F(PrintJobsWatcherTest, UnsubscribeWaitsForARunningCallbackButNotForItself) {
    auto timings = FastTimings();
    timings.callbackWaitWarning = 200ms;
    auto watcher = StartWatcher(timings);

    // The callback runs until the test has seen the unsubscribing thread wait
    // for it, however slowly either thread is scheduled.
    struct TSlow {
        std::promise<void> entered;
        std::shared_future<void> release;
        std::atomic<bool> returned{false};
        void OnJobUpdate(std::uint32_t, const TPrintJobStatus&, bool) {
            entered.set_value();
            release.wait();
            returned = true;
        }
    } slow;
    std::promise<void> release;
    slow.release = release.get_future().share();
    auto slowSubscription = watcher->SubscribeJob(
        0, "capture", [&slow](std::uint32_t jobId, const TPrintJobStatus& status, bool last) {
            slow.OnJobUpdate(jobId, status, last);
        });
    slow.entered.get_future().wait();
    auto unsubscribed = std::async(std::launch::async, [&] {
        slowSubscription.Reset();
        return slow.returned.load();
    });
    const std::string warning =
        "Print Jobs Watcher: still waiting for a running callback of job 0 before releasing its subscriber (> 5 s).";
    EXPECT_TRUE(log_.WaitFor(warning));
    EXPECT_EQ(unsubscribed.wait_for(0ms), std::future_status::timeout) << "returned while the callback runs";
    release.set_value();
    EXPECT_TRUE(unsubscribed.get()) << "returned before the callback did";
    EXPECT_EQ(log_.Count(warning), 1u);

    TCallbackSubscription selfRemoving;
    std::promise<void> done;
    selfRemoving = watcher->SubscribeJob(0, "capture", [&](std::uint32_t, const TPrintJobStatus&, bool) {
        selfRemoving.Reset();
        done.set_value();
    });
    EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

// One notification client follows the jobs of every queue, however many
// queues there are: real ones to their end, missing ones to "unavailable".
TEST_F(PrintJobsWatcherTest, OneClientFollowsJobsOnEveryQueue) {
    TTestQueue first(TTestQueue::Working()), second(TTestQueue::Working());
    auto watcher = StartWatcher();
    TRecorder printed[2], missing;
    std::vector<TCallbackSubscription> subscriptions;
    const std::uint32_t jobs[] = {SubmitJob(first.Name(), true), SubmitJob(second.Name(), true)};
    subscriptions.push_back(watcher->SubscribeJob(jobs[0], first.Name(), printed[0].Event()));
    subscriptions.push_back(watcher->SubscribeJob(jobs[1], second.Name(), printed[1].Event()));
    constexpr std::uint32_t kMissingQueues = 70;
    for (std::uint32_t i = 1; i <= kMissingQueues; ++i)
        subscriptions.push_back(
            watcher->SubscribeJob(900000 + i, "kalv-missing-" + std::to_string(i), missing.Event()));
    for (auto& recorder : printed) ASSERT_TRUE(recorder.WaitForCount(1));
    for (const auto jobId : jobs) ReleaseJob(jobId);

    for (auto& recorder : printed) {
        ASSERT_TRUE(recorder.WaitForLast());
        EXPECT_EQ(OutcomeOf(recorder.Updates().back()), kOutcomePrinted);
    }
    ASSERT_TRUE(missing.WaitForCount(kMissingQueues));
    for (const auto& update : missing.Updates()) {
        EXPECT_TRUE(update.last);
        EXPECT_EQ(StateOf(update), WATCH_UNAVAILABLE);
    }
}

// The watcher goes while a page still holds its subscription: nobody is
// called any more, and the subscription dropped later reaches nothing.
TEST_F(PrintJobsWatcherTest, ASubscriptionMayOutliveItsWatcher) {
    TTestQueue queue(TTestQueue::Working());
    auto watcher = StartWatcher();
    TRecorder recorder;
    const std::uint32_t jobId = SubmitJob(queue.Name(), true);
    auto subscription = watcher->SubscribeJob(jobId, queue.Name(), recorder.Event());
    ASSERT_TRUE(recorder.WaitForCount(1));
    const std::weak_ptr<TPrintJobsWatcher> gone = watcher;
    watcher.reset();
    EXPECT_TRUE(gone.expired());
    CancelJob(jobId);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder.Updates().size(), 1u);
    subscription.Reset();
}

// A page's handler, kept alive by its callback, may hold the watcher's last
// reference (its connection went meanwhile): the watcher then ends on another
// thread than its own, which it joins.
TEST_F(PrintJobsWatcherTest, TheLastReferenceMayGoInsideACallback) {
    const long loggerUsers = log_.Logger().use_count();
    auto watcher = StartWatcher();
    auto pageReference = std::make_shared<std::shared_ptr<TPrintJobsWatcher>>(watcher);
    std::promise<void> testLetGo, pageLetGo;
    auto subscription = watcher->SubscribeJob(
        0, "capture", [pageReference, gate = testLetGo.get_future().share(), &pageLetGo](
                          std::uint32_t, const TPrintJobStatus&, bool) {
            gate.wait();
            pageReference->reset();
            pageLetGo.set_value();
        });
    watcher.reset();
    testLetGo.set_value();
    ASSERT_EQ(pageLetGo.get_future().wait_for(5s), std::future_status::ready);
    // The watcher is gone once it no longer holds the log.
    for (int i = 0; i < 500 && log_.Logger().use_count() > loggerUsers; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(log_.Logger().use_count(), loggerUsers);
}

// Subscribers come and go on several threads while statuses keep arriving:
// nothing reaches a subscriber once its subscriptions are dropped.
TEST_F(PrintJobsWatcherTest, SubscribersComeAndGoWhileStatusesFlow) {
    TTestQueue queue(TTestQueue::Working());
    auto watcher = StartWatcher();
    std::vector<std::uint32_t> jobs;
    for (int i = 0; i < 3; ++i) jobs.push_back(SubmitJob(queue.Name(), true));

    // Its subscriptions are dropped by the test's thread, or by the
    // subscriber itself from inside a callback: under its lock, as a handler does.
    struct TSubscriber {
        std::mutex lock;
        std::vector<TCallbackSubscription> subscriptions;
        std::atomic<bool> subscribed{false};
        std::atomic<bool> removeItself{false};
        std::atomic<int> calls{0};
        std::atomic<int> lateCalls{0};
        void OnJobUpdate(std::uint32_t, const TPrintJobStatus&, bool) {
            if (!subscribed) ++lateCalls;
            ++calls;
            std::this_thread::sleep_for(100us);
            if (removeItself.exchange(false)) DropSubscriptions();
        }
        void DropSubscriptions() {
            std::vector<TCallbackSubscription> dropped;
            {
                std::lock_guard guard(lock);
                dropped.swap(subscriptions);
            }
        }
    };
    std::atomic<bool> stop{false};
    std::thread pump([&] {
        for (std::uint32_t n = 0; !stop; ++n) {
            TPrintJobStatus status;
            status.jobId.SetValue(jobs[n % jobs.size()]);
            status.state.SetValue(kJobStatusPaused);
            watcher->PostStatus(std::move(status));
            std::this_thread::sleep_for(50us);
        }
    });
    std::vector<std::thread> workers;
    std::atomic<int> totalCalls{0}, totalLate{0};
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&, t] {
            std::mt19937 random(t);
            for (int round = 0; round < 150; ++round) {
                auto subscriber = std::make_shared<TSubscriber>();
                subscriber->removeItself = random() % 4 == 0;
                subscriber->subscribed = true;
                for (const auto jobId : jobs) {
                    auto subscription = watcher->SubscribeJob(
                        jobId, queue.Name(), BindWeak(std::weak_ptr(subscriber), &TSubscriber::OnJobUpdate));
                    std::lock_guard guard(subscriber->lock);
                    subscriber->subscriptions.push_back(std::move(subscription));
                }
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                subscriber->DropSubscriptions();
                subscriber->subscribed = false;
                std::this_thread::sleep_for(1ms);  // a late call would show here
                totalCalls += subscriber->calls;
                totalLate += subscriber->lateCalls;
            }
        });
    for (auto& worker : workers) worker.join();
    stop = true;
    pump.join();
    for (const auto jobId : jobs) CancelJob(jobId);

    EXPECT_EQ(totalLate, 0);
    EXPECT_GT(totalCalls, 0);
    EXPECT_FALSE(log_.Contains("error while notifying subscribers"));
}

// ---- A scheduler that dies or hangs under a watched job ------------------------

class PrintJobsWatcherOwnCupsTest : public ::testing::Test {
protected:
    TTempDir base_;
    TLogCapture log_;
};

TEST_F(PrintJobsWatcherOwnCupsTest, ASchedulerThatDiesEndsItsJobsAsUnwatchable) {
    TPrivateCups cups(base_.Path());
    TEnvGuard server("CUPS_SERVER", cups.Server());
    TPrintJobsWatcher watcher(log_.Logger(), FastTimings());
    watcher.Start();
    TRecorder recorder;
    const std::uint32_t jobId = SubmitJob("capture", true);
    auto subscription = watcher.SubscribeJob(jobId, "capture", recorder.Event());
    ASSERT_TRUE(recorder.WaitForCount(1));

    cups.Stop();
    ASSERT_TRUE(recorder.WaitForLast()) << log_.Text();
    const auto updates = recorder.Updates();
    const TUpdate& final = updates.back();
    EXPECT_EQ(StateOf(final), WATCH_UNAVAILABLE);
    EXPECT_EQ(OutcomeOf(final), kOutcomeUnconfirmed);  // it was only ever held
    EXPECT_TRUE(log_.Contains(
        "Print Jobs Watcher: notifications for printer `capture` stopped working; closing its watched jobs."));
}

// The job is printing when its scheduler is killed: nobody saw it end, so
// it was not "printed".
TEST_F(PrintJobsWatcherOwnCupsTest, AJobPrintingWhenTheSchedulerIsKilledEndsUnconfirmed) {
    TPrivateCups cups(base_.Path());
    TEnvGuard server("CUPS_SERVER", cups.Server());
    TSilentPrinter printer;
    TTestQueue queue(printer.DeviceUri());
    TPrintJobsWatcher watcher(log_.Logger(), FastTimings());
    watcher.Start();
    TRecorder recorder;
    const std::uint32_t jobId = SubmitJob(queue.Name(), true);
    auto subscription = watcher.SubscribeJob(jobId, queue.Name(), recorder.Event());
    ASSERT_TRUE(recorder.WaitForCount(1));
    ReleaseJob(jobId);
    ASSERT_TRUE(recorder.WaitForState(kJobStatusPrinting)) << log_.Text();

    ASSERT_EQ(kill(cups.CupsdPid(), SIGKILL), 0);
    ASSERT_TRUE(recorder.WaitForLast()) << log_.Text();
    const auto updates = recorder.Updates();
    const TUpdate& final = updates.back();
    EXPECT_EQ(StateOf(final), WATCH_UNAVAILABLE);
    EXPECT_EQ(OutcomeOf(final), kOutcomeUnconfirmed);
    EXPECT_TRUE(log_.Contains("Print Jobs Watcher: notifications for printer `" + queue.Name() +
                              "` stopped working; closing its watched jobs."));
}

TEST_F(PrintJobsWatcherOwnCupsTest, ASchedulerThatHangsTimesItsJobsOut) {
    TPrivateCups cups(base_.Path());
    TEnvGuard server("CUPS_SERVER", cups.Server());
    TPrintJobsWatcherTimings timings = FastTimings();
    timings.silentJobLimit = 300ms;
    timings.zombieGrace = 300ms;
    TPrintJobsWatcher watcher(log_.Logger(), timings);
    watcher.Start();
    TRecorder recorder;
    const std::uint32_t jobId = SubmitJob("capture", true);
    auto subscription = watcher.SubscribeJob(jobId, "capture", recorder.Event());
    ASSERT_TRUE(recorder.WaitForCount(1));

    ASSERT_EQ(kill(cups.CupsdPid(), SIGSTOP), 0);
    const bool ended = recorder.WaitForLast();
    kill(cups.CupsdPid(), SIGCONT);
    ASSERT_TRUE(ended) << log_.Text();
    const auto updates = recorder.Updates();
    const TUpdate& final = updates.back();
    EXPECT_EQ(StateOf(final), SUBSCRIPTION_TIMEOUT);
    EXPECT_EQ(final.status.stateDescription.GetValue(), "SUBSCRIPTION_TIMEOUT");
    EXPECT_FALSE(final.status.changeReason.HasValue());
    EXPECT_EQ(OutcomeOf(final), kOutcomeUnconfirmed);
    EXPECT_TRUE(log_.Contains("Print Jobs Watcher: closing zombie subscription for job " + std::to_string(jobId) +
                              " (no terminal event received within 0 minutes)."));
}
