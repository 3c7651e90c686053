#include "printer/CupsQueueCache.h"

#include "printer/CupsIpp.h"
#include "printer/OSPrinters.h"
#include "printer/PrinterRig.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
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

namespace {

// The cache's list once it is trusted: filled in a second in which no queue
// changed. Other tests add and delete queues meanwhile, so it is tried again.
std::shared_ptr<const TQueueList> TrustedQueues(TCupsQueueCache& cache, const std::string& queue) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const auto listed = cache.Queues();
        if (cache.QueuesFor(queue) == listed) return listed;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
}

bool Holds(const TQueueList& list, const std::string& name, const std::string& info) {
    return std::any_of(list.begin(), list.end(), [&](const auto& q) { return q->name == name && q->info == info; });
}

}  // namespace

// A job names one queue: the list is trusted on that queue's own state, so
// changes of other queues cost it nothing, and a change of its own (made in
// the very second it was listed in) is never hidden.
TEST_F(CupsQueueCacheTest, AJobsQueueIsCheckedOnItsOwnStateAndAnyChangeOfItListsAgain) {
    struct TCase {
        const char* change;
        std::vector<std::string> lpadmin;  // empty: nothing changes
        bool deleted;
        const char* infoAfter;
    };
    const TCase cases[] = {
        {"nothing", {}, false, "before"},
        {"described anew", {"-D", "after"}, false, "after"},
        {"given a driver", {"-P", "PPD"}, false, "before"},
        {"deleted", {"-x"}, true, ""},
    };
    TCupsQueueCache& cache = TCupsQueueCache::Instance();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.change);
        const std::string name = test::UniqueQueueName("jobq");
        std::optional<test::TTestQueue> queue;
        queue.emplace(name, std::vector<std::string>{"-v", "file:/dev/null", "-m", "raw", "-D", "before"});
        const auto trusted = TrustedQueues(cache, name);
        ASSERT_TRUE(trusted) << "the list was never trusted";
        if (!c.lpadmin.empty()) {
            std::vector<std::string> argv{"lpadmin"};
            if (!c.deleted) argv.insert(argv.end(), {"-p", name});
            for (const std::string& argument : c.lpadmin) argv.push_back(argument == "PPD" ? ppd_ : argument);
            if (c.deleted) argv.push_back(name);
            const auto changed = RunCommand(argv);
            ASSERT_EQ(changed.exitCode, 0) << changed.output;
        }
        const auto forJob = cache.QueuesFor(name);
        if (c.lpadmin.empty()) {
            EXPECT_EQ(forJob, trusted) << "listed again although nothing changed";
            continue;
        }
        EXPECT_NE(forJob, trusted);
        if (c.deleted)
            EXPECT_FALSE(Holds(*forJob, name, "before")) << "a deleted queue is still listed";
        else
            EXPECT_TRUE(Holds(*forJob, name, c.infoAfter));
        if (std::string(c.change) == "given a driver") {
            TCupsPrinter printer;
            printer.ListForQueue(name);
            printer.SetPrinter(name);
            EXPECT_TRUE(printer.SelectedDevice()->Capabilities(cups::ThreadConnection()).fromPpd)
                << "the queue's details were looked up again";
        }
    }
}

// A queue added after the list was taken is not in it: the whole list is asked again.
TEST_F(CupsQueueCacheTest, AJobOnAQueueTheListDoesNotHoldListsAgain) {
    TCupsQueueCache& cache = TCupsQueueCache::Instance();
    ASSERT_TRUE(TrustedQueues(cache, "rawsock"));
    const test::TTestQueue added(test::UniqueQueueName("late"), {"-v", "file:/dev/null", "-m", "raw", "-D", "late"});
    EXPECT_TRUE(Holds(*cache.QueuesFor(added.Name()), added.Name(), "late"));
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

namespace {

// A destination as cupsGetDests2 hands it over, built by hand: DNS-SD cannot
// be made to find a printer here, and no remote server relays one, so the
// list is checked at the seam where CUPS's destinations come in.
struct TDestSpec {
    const char* name;
    const char* instance;  // null: the destination itself
    std::uint32_t type;
    bool temporary;
};

struct TDests {
    cups_dest_t* dests = nullptr;
    int count = 0;
    TDests(const std::vector<TDestSpec>& specs, const std::string& defaultName) {
        for (const TDestSpec& spec : specs) {
            count = cupsAddDest(spec.name, spec.instance, count, &dests);
            cups_dest_t* dest = cupsGetDest(spec.name, spec.instance, count, dests);
            dest->num_options = cupsAddOption("printer-type", std::to_string(spec.type).c_str(), dest->num_options,
                                              &dest->options);
            dest->num_options = cupsAddOption("printer-is-temporary", spec.temporary ? "true" : "false",
                                              dest->num_options, &dest->options);
            dest->is_default = !spec.instance && defaultName == spec.name;
        }
    }
    ~TDests() { cupsFreeDests(count, dests); }
};

}  // namespace

TEST(CupsQueueList, RemoteDiscoveredAndTemporaryPrintersAreListedUnlessLocalsOnly) {
    const std::vector<TDestSpec> specs = {
        {"office", nullptr, CUPS_PRINTER_BW, false},
        {"office", "duplex", CUPS_PRINTER_BW, false},  // saved options, not a printer
        {"remote-laser", nullptr, CUPS_PRINTER_REMOTE, false},
        {"Lobby_Printer", nullptr, CUPS_PRINTER_DISCOVERED | CUPS_PRINTER_COLOR, false},
        {"driverless", nullptr, CUPS_PRINTER_COLOR, true},
        {"labels", nullptr, CUPS_PRINTER_BW, false},
    };
    struct TCase {
        std::string defaultName;
        std::vector<std::string> all;
        std::vector<std::string> localsOnly;
    };
    const TCase cases[] = {
        {"office", {"office", "driverless", "labels", "Lobby_Printer", "remote-laser"}, {"office", "labels"}},
        // The default comes first and is flagged whatever kind of printer it is.
        {"Lobby_Printer", {"Lobby_Printer", "driverless", "labels", "office", "remote-laser"}, {"labels", "office"}},
        {"remote-laser", {"remote-laser", "driverless", "labels", "Lobby_Printer", "office"}, {"labels", "office"}},
        {"driverless", {"driverless", "labels", "Lobby_Printer", "office", "remote-laser"}, {"labels", "office"}},
        {"", {"driverless", "labels", "Lobby_Printer", "office", "remote-laser"}, {"labels", "office"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.defaultName);
        const TDests dests(specs, c.defaultName);
        const auto list = MakeQueueList(dests.dests, dests.count);
        EXPECT_EQ(QueueNames(*list, false), c.all);
        EXPECT_EQ(QueueNames(*list, true), c.localsOnly);
        EXPECT_EQ(DefaultQueueName(*list), c.defaultName);
    }
}

// What CUPS lists for a driverless printer found on the network: its device
// and type, no queue yet. Looking it up makes CUPS create the temporary queue,
// and from then on it prints like any queue.
TEST_F(CupsQueueCacheTest, ADriverlessPrinterFoundOnTheNetworkPrintsThroughItsTemporaryQueue) {
    // Named as CUPS names such printers: letters, digits and "_".
    std::string name = test::UniqueQueueName("found");
    std::replace(name.begin(), name.end(), '-', '_');
    const std::string uri = "ipp://localhost:" + std::string(std::getenv("KALV_IPP_PRINTER_PORT")) + "/ipp/print";
    cups_dest_t* dests = nullptr;
    int count = cupsAddDest(name.c_str(), nullptr, 0, &dests);
    dests->num_options = cupsAddOption("device-uri", uri.c_str(), dests->num_options, &dests->options);
    dests->num_options = cupsAddOption("printer-type", std::to_string(CUPS_PRINTER_DISCOVERED).c_str(),
                                       dests->num_options, &dests->options);
    const auto list = MakeQueueList(dests, count);
    cupsFreeDests(count, dests);
    ASSERT_EQ(QueueNames(*list, false), std::vector<std::string>{name});
    ASSERT_TRUE(QueueNames(*list, true).empty());

    TPrinterDevice found(list->front());
    const TPrinterCapabilities& caps = found.Capabilities(cups::ThreadConnection());
    EXPECT_FALSE(caps.papers.empty());
    ASSERT_TRUE(Listed(name)) << "CUPS made no queue for the printer";

    TCupsPrinter printer;
    printer.SetPrinter(name);
    EXPECT_EQ(printer.GetPrinterType(), TPrinterType::Network);
    printer.BeginDoc();
    printer.BeginPage();
    printer.Canvas().TextOut(100, 100, "found on the network");
    printer.EndPage();
    const std::int32_t jobId = printer.EndDoc();
    EXPECT_GT(jobId, 0);
    EXPECT_EQ(test::RunCommand({"lpadmin", "-x", name}).exitCode, 0);
}
