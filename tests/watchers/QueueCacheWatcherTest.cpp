// The printers watcher hears of every queue's state change, a job starting
// and ending on it among them; none of that changes what the queue cache
// holds, so the next job on the queue finds the list still trusted instead of
// listing every queue and looking its queue up again.
#include "printer/CupsQueueCache.h"
#include "printer/PrinterRig.h"
#include "watchers/PrintersWatcher.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kalv {
namespace {

// The cache's list once it is trusted for `queue` (see CupsQueueCacheTest).
std::shared_ptr<const TQueueList> TrustedQueues(TCupsQueueCache& cache, const std::string& queue) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const auto listed = cache.Queues();
        if (cache.QueuesFor(queue) == listed) return listed;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
}

TEST(QueueCacheWithPrintersWatcher, AJobPrintedOnAQueueLeavesItsListTrusted) {
    ASSERT_TRUE(test::UsePrivateCups()) << "the private cupsd is not running";
    const TPrintersWatcherTimings timings{std::chrono::milliseconds(20)};
    TPrintersWatcher watcher(nullptr, timings);
    watcher.Start();
    TCupsQueueCache& cache = TCupsQueueCache::Instance();
    const auto trusted = TrustedQueues(cache, "rawsock");
    ASSERT_TRUE(trusted) << "the list was never trusted";

    const std::filesystem::path document = std::filesystem::temp_directory_path() / "kalv-cache-watcher.prn";
    test::WriteFile(document, "state change\n");
    const auto printed = test::RunCommand({"lp", "-d", "rawsock", "-o", "raw", document.string()});
    ASSERT_EQ(printed.exitCode, 0) << printed.output;
    // The queue goes from idle to printing and back; the watcher pulls each change.
    for (int i = 0; i < 100 && test::RunCommand({"lpstat", "-o", "rawsock"}).output.find("rawsock-") !=
                                   std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::filesystem::remove(document);

    EXPECT_EQ(cache.QueuesFor("rawsock"), trusted) << "the queue's state changes emptied the cache";
}

}  // namespace
}  // namespace kalv

namespace kalv {
namespace {

// Lists until `seen` holds for the cache's list; false after `patience`.
bool ListedWithin(TCupsQueueCache& cache, const std::function<bool(const TQueueList&)>& seen,
                  std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    do {
        if (seen(*cache.Queues())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

std::string InfoOf(const TQueueList& list, const std::string& name) {
    for (const auto& queue : list)
        if (queue->name == name) return queue->info;
    return "(not listed)";
}

// The watcher vouches for the cache's list far longer than it takes to change
// a queue: a change it did not pass on would stay hidden.
TPrintersWatcherTimings LongTrust() {
    TPrintersWatcherTimings timings{std::chrono::milliseconds(20)};
    timings.listTrustMargin = std::chrono::seconds(60);
    return timings;
}

class QueueCacheFollowedByWatcher : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::UsePrivateCups()) << "the private cupsd is not running";
        cache_.Invalidate();
        watcher_.Start();
        // Listed once the watcher vouches: two pulls later at most.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cache_.Queues();
    }
    void TearDown() override {
        watcher_.Stop();
        cache_.Invalidate();
    }

    TCupsQueueCache& cache_ = TCupsQueueCache::Instance();
    TPrintersWatcher watcher_{nullptr, LongTrust(), &TCupsQueueCache::Instance()};
};

TEST_F(QueueCacheFollowedByWatcher, AQueueAddedModifiedOrDeletedShowsInTheNextLists) {
    const std::string name = test::UniqueQueueName("followed");
    const auto patience = std::chrono::seconds(2);
    std::optional<test::TTestQueue> queue;
    queue.emplace(name, std::vector<std::string>{"-v", "file:/dev/null", "-m", "raw", "-D", "before"});
    EXPECT_TRUE(ListedWithin(cache_, [&](const TQueueList& list) { return InfoOf(list, name) == "before"; }, patience))
        << "added";

    const auto modified = test::RunCommand({"lpadmin", "-p", name, "-D", "after"});
    ASSERT_EQ(modified.exitCode, 0) << modified.output;
    EXPECT_TRUE(ListedWithin(cache_, [&](const TQueueList& list) { return InfoOf(list, name) == "after"; }, patience))
        << "modified";

    queue.reset();
    EXPECT_TRUE(ListedWithin(cache_, [&](const TQueueList& list) { return !Holds(list, name); }, patience))
        << "deleted";
}

TEST_F(QueueCacheFollowedByWatcher, AStoppedWatcherLeavesTheCacheToItsOwnCheck) {
    watcher_.Stop();
    const test::TTestQueue added(test::UniqueQueueName("unwatched"), {"-v", "file:/dev/null", "-m", "raw"});
    EXPECT_TRUE(Holds(*cache_.Queues(), added.Name()));
}

}  // namespace
}  // namespace kalv
