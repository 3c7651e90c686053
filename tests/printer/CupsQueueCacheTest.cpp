#include "printer/CupsQueueCache.h"

#include "printer/CupsIpp.h"
#include "printer/OSPrinters.h"
#include "printer/PrinterRig.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using namespace kalv;
using kalv::test::RunCommand;

namespace {

class CupsQueueCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kalv::test::UsePrivateCups()) << "the private cupsd is not running";
        cupsSetServer(nullptr);
        cups::ResetThreadConnection();
        ppd_ = std::string(std::getenv("KALV_CUPS_BASE")) + "/bin/passthrough.ppd";
    }

    static bool Listed(const std::string& queue) {
        TCupsPrinter printer;
        const auto& printers = printer.Printers();
        return std::find(printers.begin(), printers.end(), queue) != printers.end();
    }

    std::string ppd_;
};

}  // namespace

// Every step runs right after the previous one, so most fall in the second the
// cache was filled in: what it holds must still never hide a change.
TEST_F(CupsQueueCacheTest, AQueueAddedModifiedOrDeletedAfterTheCacheWasFilledIsSeen) {
    const std::string name = test::UniqueQueueName("cache");
    ASSERT_FALSE(Listed(name));
    std::optional<test::TTestQueue> queue;
    queue.emplace(name, std::vector<std::string>{"-v", "file:/dev/null", "-m", "raw", "-D", "before"});
    ASSERT_TRUE(Listed(name)) << "added";
    {
        TCupsPrinter printer;
        printer.SetPrinter(name);
        EXPECT_EQ(printer.SelectedDevice()->Info(), "before");
        EXPECT_FALSE(printer.SelectedDevice()->Capabilities(cups::ThreadConnection()).fromPpd);
    }

    const auto modified = RunCommand({"lpadmin", "-p", name, "-D", "after", "-P", ppd_});
    ASSERT_EQ(modified.exitCode, 0) << modified.output;
    {
        TCupsPrinter printer;
        printer.SetPrinter(name);
        EXPECT_EQ(printer.SelectedDevice()->Info(), "after") << "modified";
        EXPECT_TRUE(printer.SelectedDevice()->Capabilities(cups::ThreadConnection()).fromPpd)
            << "the queue's details were looked up again";
    }

    queue.reset();
    EXPECT_FALSE(Listed(name)) << "deleted";
}

TEST_F(CupsQueueCacheTest, AnInvalidatedCacheListsTheQueuesAgain) {
    TCupsQueueCache& cache = TCupsQueueCache::Instance();
    const auto before = cache.Queues();
    cache.Invalidate();
    const auto after = cache.Queues();
    ASSERT_NE(before, after);
    // Other tests add and delete their own queues meanwhile: only the rig's
    // queues are sure to be in both listings.
    const auto listed = [](const auto& queues, const std::string& name) {
        return std::any_of(queues->begin(), queues->end(), [&](const auto& q) { return q->name == name; });
    };
    for (const std::string name : {"capture", "rawsock", "everywhere"}) {
        EXPECT_TRUE(listed(before, name)) << name;
        EXPECT_TRUE(listed(after, name)) << name;
    }
}

// The queue's listing and details are shared; what a document is printed with is not.
TEST_F(CupsQueueCacheTest, PrinterObjectsOfOneQueueKeepTheirOwnSettings) {
    TCupsPrinter first, second;
    first.SetPrinter("rawsock");
    second.SetPrinter("rawsock");
    first.SetCopies(3);
    first.SetRawMode(true);
    EXPECT_EQ(first.Copies(), 3);
    EXPECT_EQ(second.Copies(), 1);
    EXPECT_FALSE(second.RawMode());
    EXPECT_NE(first.SelectedDevice(), second.SelectedDevice());
    EXPECT_EQ(first.SelectedDevice()->Name(), second.SelectedDevice()->Name());
}
