// The scanners watcher's worker in the process itself: one task at a time,
// a bounded queue, and a stop that cancels the running scan and answers every
// request still waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "scanning/SaneScan.h"
#include "scanning/ScannersWatcher.h"
#include "scanning/ScanWorker.h"
#include "support/TestSupport.h"
#include "SaneRig.h"

namespace kalv::scanning {
namespace {

using namespace std::chrono_literals;

TEST(ScanWorker, TasksRunOneAtATimeAndTheQueueIsBounded) {
    TScanWorker worker(60s);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running = 0, most = 0, ran = 0;
    // Holds the worker until the test releases it, so the posts below pile up behind the first.
    // The highest number of tasks inside at the same moment is kept in most, which stays 1 if they
    // run in turn.
    const auto task = [&](TScanControl&) {
        most = std::max(most.load(), ++running);
        released.wait();
        --running;
        ++ran;
    };
    int taken = 0;
    // Posts five more than the queue holds, so some must be refused. With a limit of N, N or N + 1
    // are taken, depending on whether the worker has already lifted the first one out.
    for (std::size_t i = 0; i < TScanWorker::kMaxWaitingTasks + 5; ++i) taken += worker.Post(task) ? 1 : 0;
    // One runs, kMaxWaitingTasks wait; the first may not have left the queue yet.
    EXPECT_GE(taken, static_cast<int>(TScanWorker::kMaxWaitingTasks));
    EXPECT_LE(taken, static_cast<int>(TScanWorker::kMaxWaitingTasks) + 1);
    // Must come before Stop, which waits for the running task; in the other order both would wait
    // for ever.
    release.set_value();
    worker.Stop();
    EXPECT_EQ(most, 1);
    EXPECT_EQ(ran, taken) << "tasks still waiting at the stop run too, told that it is stopping";
}

TEST(ScanWorker, WaitingTasksAreToldTheWorkerStops) {
    TScanWorker worker(60s);
    std::promise<void> release;
    std::vector<bool> stopping;
    std::mutex lock;
    // Keeps the worker busy so that the three tasks after it are still in the queue when Stop is
    // called.
    worker.Post([&](TScanControl&) { release.get_future().wait(); });
    for (int i = 0; i < 3; ++i)
        worker.Post([&](TScanControl& control) {
            std::lock_guard guard(lock);
            stopping.push_back(control.Cancelled());
        });
    // Stop blocks until the first task ends, and it is this thread that ends it, so the call needs
    // a thread of its own.
    std::thread stopper([&] { worker.Stop(); });
    // Gives Stop time to mark the worker as stopping. Released too early, the three tasks could
    // run first and see no cancel.
    std::this_thread::sleep_for(50ms);
    release.set_value();
    stopper.join();
    // Read without the lock: once the stopper is joined, no task is left that could write.
    EXPECT_EQ(stopping, (std::vector<bool>{true, true, true}));
    EXPECT_FALSE(worker.Post([](TScanControl&) {})) << "nothing is taken after the stop";
}

// What a request whose page has gone leaves behind: a waiting task is dropped
// unanswered, a running one has its transfer cancelled, and the next one runs.
TEST(ScanWorker, CancelDropsAWaitingTaskAndCancelsARunningOne) {
    TScanWorker worker(60s);
    std::promise<void> started, cancelled;
    std::promise<bool> sawCancel;
    TScanWorker::TTaskId running = 0, waiting = 0;
    ASSERT_TRUE(worker.Post(
        [&](TScanControl& control) {
            // Stands for a transfer that obeys: the cancel function given here is what lets the
            // wait below end. It may be called once, as a second set_value on the promise would
            // throw.
            control.WatchTransfer([&] { cancelled.set_value(); });
            started.set_value();
            cancelled.get_future().wait();
            control.Unwatch();
            sawCancel.set_value(control.Cancelled());
        },
        {}, &running));
    std::atomic<bool> waitingRan = false, waitingAnswered = false;
    ASSERT_TRUE(worker.Post([&](TScanControl&) { waitingRan = true; },
                            [&](TGiveUpReason) { waitingAnswered = true; }, &waiting));
    std::promise<void> nextRan;
    ASSERT_TRUE(worker.Post([&](TScanControl& control) {
        EXPECT_FALSE(control.Cancelled()) << "a cancel belongs to its own task only";
        nextRan.set_value();
    }));
    EXPECT_NE(running, waiting);

    // The first task must have begun. Cancelled while still in the queue it would be dropped, and
    // sawCancel would never be set.
    started.get_future().wait();
    // Cancelled first, while the running task still occupies the worker; the other way round, the
    // waiting one could start in between.
    worker.Cancel(waiting);
    worker.Cancel(running);
    auto saw = sawCancel.get_future();
    ASSERT_EQ(saw.wait_for(5s), std::future_status::ready) << "the running transfer was not cancelled";
    EXPECT_TRUE(saw.get());
    ASSERT_EQ(nextRan.get_future().wait_for(5s), std::future_status::ready);
    worker.Cancel(running);  // ended: nothing happens
    worker.Stop();
    // Checked after Stop, when no task can run any more.
    EXPECT_FALSE(waitingRan);
    EXPECT_FALSE(waitingAnswered) << "nobody is left to answer";
}

// A driver stuck in a transfer: it blocks until the test lets it go and
// ignores the cancel. The state is shared because the worker's thread may
// outlive the test's scope.
struct TStuckDriver {
    std::promise<void> release;
    // Made from the promise above, so the two must stay in this order. A shared future can be
    // waited on by the worker's thread without being used up.
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    std::atomic<int> cancels = 0;

    // Both closures hold the shared pointer, so the state lives as long as the thread that waits
    // on it. The cancel is counted and otherwise ignored. A driver serves one task: started can be
    // set just once.
    static TScanWorker::TTask Task(const std::shared_ptr<TStuckDriver>& driver) {
        return [driver](TScanControl& control) {
            control.WatchTransfer([driver] { ++driver->cancels; });
            driver->started.set_value();
            driver->released.wait();
        };
    }
};

// Records how a request was given up.
struct TGivenUp {
    std::promise<TGiveUpReason> promise;
    std::future<TGiveUpReason> future = promise.get_future();
    TScanWorker::TGiveUp Callback() {
        // Refers to this object, which must therefore outlive the request. Being answered twice
        // would throw from set_value, so the record also guards against a second answer.
        return [this](TGiveUpReason reason) { promise.set_value(reason); };
    }
};

TEST(ScanWorker, ADriverThatIgnoresTheCancelIsGivenUpAndTheWorkerResumesWhenItReturns) {
    // Times short enough for the silence limit and the wait after the cancel to pass well within
    // the 3 s allowed below.
    TScanWorker worker(100ms, 200ms);
    const auto driver = std::make_shared<TStuckDriver>();
    TGivenUp stuck, waiting, refused;
    std::atomic<bool> waitingRan = false;
    ASSERT_TRUE(worker.Post(TStuckDriver::Task(driver), stuck.Callback()));
    ASSERT_TRUE(worker.Post([&](TScanControl&) { waitingRan = true; }, waiting.Callback()));

    ASSERT_EQ(stuck.future.wait_for(3s), std::future_status::ready) << "the stuck request is answered";
    EXPECT_EQ(stuck.future.get(), TGiveUpReason::TimedOut);
    ASSERT_EQ(waiting.future.wait_for(1s), std::future_status::ready) << "so is the one waiting behind it";
    EXPECT_EQ(waiting.future.get(), TGiveUpReason::DriverStuck);
    EXPECT_FALSE(worker.Post([](TScanControl&) {}, refused.Callback())) << "new requests are refused at once";
    // Waits for no time at all: the refusal has to be reported before Post returns.
    ASSERT_EQ(refused.future.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(refused.future.get(), TGiveUpReason::DriverStuck);
    EXPECT_EQ(driver->cancels, 1);

    driver->release.set_value();
    std::promise<void> ran;
    bool taken = false;
    // The worker needs a moment to notice that the driver is back, so the post is repeated until
    // it is taken. Refused tasks do not run, and the loop ends at the first one taken, so ran is
    // set once.
    for (const auto until = std::chrono::steady_clock::now() + 3s; !taken && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms))
        taken = worker.Post([&](TScanControl&) { ran.set_value(); });
    ASSERT_TRUE(taken) << "the worker takes tasks again once the driver returns";
    EXPECT_EQ(ran.get_future().wait_for(3s), std::future_status::ready);
    // By now a later task has run, so the older one would have had its turn before it.
    EXPECT_FALSE(waitingRan) << "a request already answered is not run";
}

TEST(ScanWorker, StopDoesNotWaitForADriverAlreadyStuck) {
    const auto driver = std::make_shared<TStuckDriver>();
    TGivenUp stuck;
    auto worker = std::make_unique<TScanWorker>(100ms, 200ms);
    ASSERT_TRUE(worker->Post(TStuckDriver::Task(driver), stuck.Callback()));
    // Makes sure that the driver has been given up before the stop is timed.
    ASSERT_EQ(stuck.future.wait_for(3s), std::future_status::ready);

    const auto stopping = std::chrono::steady_clock::now();
    worker->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s) << "well within the stop grace";
    // Destroying the worker must not wait either. The driver is released afterwards, and the
    // thread still holds its state through the shared pointer.
    worker.reset();
    // The thread left behind ends once its driver returns.
    driver->release.set_value();
}

class ScannersWatcherStop : public ::testing::Test {
protected:
    test::TTempDir folder_;
    // Depends on the member above, as the guard below depends on this one. The watcher runs in the
    // test's own process, so the variable has to be set here before SANE is used.
    test::TSaneRig sane_{folder_.Path() / "sane"};
    test::TEnvGuard env_{"SANE_CONFIG_DIR", sane_.Folder().string()};
};

TEST_F(ScannersWatcherStop, StoppingCancelsTheRunningScanAndAnswersTheWaitingOnes) {
    // Slow but steady, one byte every 0.2 s: the page would take hours, and
    // the stop must not wait for it.
    sane_.SetTestOptions({{"read-delay", "true"}, {"read-delay-duration", "200000"},
                          {"read-limit", "true"}, {"read-limit-size", "1"}});
    // Grey at 150 dpi is 472 x 590 = 278480 bytes; at one byte each 0.2 s that is more than 15
    // hours.
    TScanJob job;
    job.scannerName = "test:0";
    job.resolution = 150;
    job.pixelMode = TPixelMode::Grayscale;
    job.imageFormat = TImageFormat::Png;
    // One scan runs and two wait behind it. The promises stand outside the block because the
    // callbacks refer to them for as long as the watcher lives.
    std::vector<std::promise<std::string>> answers(3);
    {
        TScannersWatcher watcher;
        for (auto& answer : answers) {
            // The outcome holds either an error text or a result. A result is recorded as "pages",
            // so a scan that finished would show up as a wrong answer.
            watcher.Scan(job, [&answer](TOutcome<TScanResult> outcome) {
                answer.set_value(std::holds_alternative<std::string>(outcome) ? std::get<std::string>(outcome)
                                                                               : "pages");
            });
        }
        // Lets the first scan get into its transfer, so that Stop meets a running scan as well as
        // waiting ones.
        std::this_thread::sleep_for(500ms);
        const auto stopping = std::chrono::steady_clock::now();
        watcher.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
    }
    for (auto& answer : answers) {
        auto future = answer.get_future();
        // The watcher is gone by now, so an answer not yet given would never come; there is
        // nothing to wait for.
        ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
        EXPECT_EQ(future.get(), kScanCancelled);
    }
}

}  // namespace
}  // namespace kalv::scanning
