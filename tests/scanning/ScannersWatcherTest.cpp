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
    const auto task = [&](TScanControl&) {
        most = std::max(most.load(), ++running);
        released.wait();
        --running;
        ++ran;
    };
    int taken = 0;
    for (std::size_t i = 0; i < TScanWorker::kMaxWaitingTasks + 5; ++i) taken += worker.Post(task) ? 1 : 0;
    // One runs, kMaxWaitingTasks wait; the first may not have left the queue yet.
    EXPECT_GE(taken, static_cast<int>(TScanWorker::kMaxWaitingTasks));
    EXPECT_LE(taken, static_cast<int>(TScanWorker::kMaxWaitingTasks) + 1);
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
    worker.Post([&](TScanControl&) { release.get_future().wait(); });
    for (int i = 0; i < 3; ++i)
        worker.Post([&](TScanControl& control) {
            std::lock_guard guard(lock);
            stopping.push_back(control.Stopping());
        });
    std::thread stopper([&] { worker.Stop(); });
    std::this_thread::sleep_for(50ms);
    release.set_value();
    stopper.join();
    EXPECT_EQ(stopping, (std::vector<bool>{true, true, true}));
    EXPECT_FALSE(worker.Post([](TScanControl&) {})) << "nothing is taken after the stop";
}

class ScannersWatcherStop : public ::testing::Test {
protected:
    test::TTempDir folder_;
    test::TSaneRig sane_{folder_.Path() / "sane"};
    test::TEnvGuard env_{"SANE_CONFIG_DIR", sane_.Folder().string()};
};

TEST_F(ScannersWatcherStop, StoppingCancelsTheRunningScanAndAnswersTheWaitingOnes) {
    // Slow but steady, one byte every 0.2 s: the page would take hours, and
    // the stop must not wait for it.
    sane_.SetTestOptions({{"read-delay", "true"}, {"read-delay-duration", "200000"},
                          {"read-limit", "true"}, {"read-limit-size", "1"}});
    TScanJob job;
    job.scannerName = "test:0";
    job.resolution = 150;
    job.pixelMode = TPixelMode::Grayscale;
    job.imageFormat = TImageFormat::Png;
    std::vector<std::promise<std::string>> answers(3);
    {
        TScannersWatcher watcher;
        for (auto& answer : answers) {
            watcher.Scan(job, [&answer](TOutcome<TScanResult> outcome) {
                answer.set_value(std::holds_alternative<std::string>(outcome) ? std::get<std::string>(outcome)
                                                                               : "pages");
            });
        }
        std::this_thread::sleep_for(500ms);
        const auto stopping = std::chrono::steady_clock::now();
        watcher.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
    }
    for (auto& answer : answers) {
        auto future = answer.get_future();
        ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
        EXPECT_EQ(future.get(), kScanCancelled);
    }
}

}  // namespace
}  // namespace kalv::scanning
