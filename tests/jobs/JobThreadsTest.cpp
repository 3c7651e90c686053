// The threads print jobs run on: kept for the next job, never making a job
// wait for another, and waited for by the handler that started the job.
#include "jobs/JobThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace kalv;
using namespace std::chrono_literals;

TEST(JobThreads, AJobAfterAnotherRunsOnTheSameThread) {
    std::thread::id first, second;
    TJobThreads::Start([&] { first = std::this_thread::get_id(); })->Wait();
    TJobThreads::Start([&] { second = std::this_thread::get_id(); })->Wait();
    EXPECT_EQ(first, second) << "the thread (and its scheduler connection) is kept for the next job";
}

TEST(JobThreads, AStuckJobNeverHoldsAnother) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const auto stuck = TJobThreads::Start([released] { released.wait(); });
    std::atomic<bool> ran{false};
    const auto other = TJobThreads::Start([&] { ran = true; });
    other->Wait();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(stuck->Finished());
    release.set_value();
    stuck->Wait();
    EXPECT_TRUE(stuck->Finished());
}

TEST(JobThreads, WaitReturnsOnceTheJobHasReturnedAndAtOnceOnItsOwnThread) {
    std::atomic<bool> returned{false};
    std::shared_ptr<TJobRun> run;
    std::atomic<bool> waitedInside{false};
    std::shared_ptr<TJobRun>* self = &run;
    std::promise<void> published;
    std::shared_future<void> isPublished = published.get_future().share();
    run = TJobThreads::Start([&, isPublished] {
        isPublished.wait();
        (*self)->Wait();  // as a handler freed by its own job's last reference
        waitedInside = true;
        std::this_thread::sleep_for(50ms);
        returned = true;
    });
    published.set_value();
    run->Wait();
    EXPECT_TRUE(waitedInside);
    EXPECT_TRUE(returned);
}

TEST(JobThreads, OnlyAFewIdleThreadsAreKeptAfterABurst) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::shared_ptr<TJobRun>> runs;
    for (int i = 0; i < 3 * TJobThreads::kKeptIdleThreads; ++i)
        runs.push_back(TJobThreads::Start([released] { released.wait(); }));
    release.set_value();
    for (const auto& run : runs) run->Wait();
    // A finished job's thread becomes idle (or ends) just after the job returned.
    for (int i = 0; i < 100 && TJobThreads::IdleThreads() < TJobThreads::kKeptIdleThreads; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(TJobThreads::IdleThreads(), TJobThreads::kKeptIdleThreads);
}
