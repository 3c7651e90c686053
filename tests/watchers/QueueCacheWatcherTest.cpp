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
#include <thread>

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
