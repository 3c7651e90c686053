#include "printer/CupsQueueCache.h"

#include "printer/CupsIpp.h"
#include "printer/OSPrinters.h"
#include "printer/PrinterRig.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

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

namespace {

// Ends whatever a test's follower began, so no later test finds the cache
// trusting a follower that is gone.
class TFollowerGuard {
public:
    explicit TFollowerGuard(TCupsQueueCache& cache) : cache_(cache) {}
    ~TFollowerGuard() {
        for (const auto token : tokens_) cache_.FollowLost(token);
        cache_.Invalidate();
    }
    TQueueEventFollower::TToken Begin() { return tokens_.emplace_back(cache_.FollowBegan()); }

private:
    TCupsQueueCache& cache_;
    std::vector<TQueueEventFollower::TToken> tokens_;
};

TQueueEventFollower::TTime FromNow(std::chrono::milliseconds offset) {
    return std::chrono::steady_clock::now() + offset;
}

}  // namespace

// A queue added behind the cache's back stands for any change no follower
// reported: hidden only while a follower that began before the list was taken
// vouches for it; in every other case the cache's own check finds it.
TEST_F(CupsQueueCacheTest, AListIsTrustedWithoutAskingOnlyWhileAFollowerVouchesForIt) {
    using TToken = TQueueEventFollower::TToken;
    struct TCase {
        const char* what;
        // Given the cache and its guard: takes the list and vouches (or not) as the case says.
        std::function<void(TCupsQueueCache&, TFollowerGuard&)> arrange;
        bool hidden;
    };
    const std::vector<TCase> cases = {
        {"confirmed, in time",
         [](TCupsQueueCache& cache, TFollowerGuard& guard) {
             const TToken token = guard.Begin();
             cache.Queues();
             cache.FollowConfirmed(token, FromNow(std::chrono::seconds(20)));
         },
         true},
        {"confirmed, but the confirmation has run out",
         [](TCupsQueueCache& cache, TFollowerGuard& guard) {
             const TToken token = guard.Begin();
             cache.Queues();
             cache.FollowConfirmed(token, FromNow(-std::chrono::milliseconds(1)));
         },
         false},
        {"began, never confirmed",
         [](TCupsQueueCache& cache, TFollowerGuard& guard) {
             guard.Begin();
             cache.Queues();
         },
         false},
        {"confirmed, then lost",
         [](TCupsQueueCache& cache, TFollowerGuard& guard) {
             const TToken token = guard.Begin();
             cache.Queues();
             cache.FollowConfirmed(token, FromNow(std::chrono::seconds(20)));
             cache.FollowLost(token);
         },
         false},
        {"confirmed by a follower another has replaced",
         [](TCupsQueueCache& cache, TFollowerGuard& guard) {
             const TToken old = guard.Begin();
             cache.Queues();
             guard.Begin();
             cache.FollowConfirmed(old, FromNow(std::chrono::seconds(20)));
         },
         false},
        {"confirmed, for a list taken before the follower began",
         [](TCupsQueueCache& cache, TFollowerGuard& guard) {
             cache.Queues();
             cache.Queues();  // trusted on the cache's own check
             const TToken token = guard.Begin();
             cache.FollowConfirmed(token, FromNow(std::chrono::seconds(20)));
         },
         false},
    };
    TCupsQueueCache& cache = TCupsQueueCache::Instance();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TFollowerGuard guard(cache);
        cache.Invalidate();
        c.arrange(cache, guard);
        const test::TTestQueue added(test::UniqueQueueName("unheard"), {"-v", "file:/dev/null", "-m", "raw"});
        EXPECT_EQ(!kalv::Holds(*cache.Queues(), added.Name()), c.hidden);
        EXPECT_EQ(!kalv::Holds(*cache.QueuesFor("capture"), added.Name()), c.hidden) << "a job's list";
        // A queue the list does not hold is never taken on the follower's word.
        EXPECT_TRUE(kalv::Holds(*cache.QueuesFor(added.Name()), added.Name())) << "a job on the new queue";
    }
}

// A list held from before a follower began, checked again once it has begun:
// found as it was, it is trusted on the follower's word (a queue added behind
// both their backs stays hidden); a queue added before the follower began shows.
TEST_F(CupsQueueCacheTest, AListCheckedAgainAfterTheFollowerBeganIsTrustedAsTheSchedulerHasIt) {
    TCupsQueueCache& cache = TCupsQueueCache::Instance();
    // A list taken in the second of a change is not held without a follower.
    const auto holdAList = [&] {
        cache.Invalidate();
        for (int i = 0; i < 30 && !cache.Held(); ++i) {
            cache.Queues();
            if (!cache.Held()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return cache.Held() != nullptr;
    };
    {
        TFollowerGuard guard(cache);
        ASSERT_TRUE(holdAList());
        const auto token = guard.Begin();
        cache.Recheck();
        cache.FollowConfirmed(token, FromNow(std::chrono::seconds(20)));
        const test::TTestQueue unheard(test::UniqueQueueName("unheard"), {"-v", "file:/dev/null", "-m", "raw"});
        EXPECT_FALSE(kalv::Holds(*cache.Queues(), unheard.Name())) << "checked with the scheduler";
    }
    {
        TFollowerGuard guard(cache);
        ASSERT_TRUE(holdAList());
        const test::TTestQueue earlier(test::UniqueQueueName("earlier"), {"-v", "file:/dev/null", "-m", "raw"});
        const auto token = guard.Begin();
        cache.Recheck();
        cache.FollowConfirmed(token, FromNow(std::chrono::seconds(20)));
        EXPECT_TRUE(kalv::Holds(*cache.QueuesFor("capture"), earlier.Name())) << "trusted without a look";
    }
}

// A followed list survives a queue's state changing as a job prints on it,
// but not a change of what it holds the queue under: the default moving (the
// printer-type's default bit), a new configuration, or a queue it never listed.
TEST_F(CupsQueueCacheTest, AStateChangeKeepsAFollowedListOnlyWhenTheQueueIsAsListed) {
    cups::TIpp request = cups::NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 cups::PrinterUri("capture").c_str());
    const cups::TIpp response = cups::DoRequest(std::move(request));
    const int type = cups::GetInteger(response.get(), "printer-type");
    const int changedAt = cups::GetInteger(response.get(), "printer-config-change-time");
    struct TCase {
        const char* what;
        std::string queue;
        int type;
        int changedAt;
        bool kept;
    };
    const std::vector<TCase> cases = {
        {"as listed", "capture", type, changedAt, true},
        {"the default moved", "capture", type ^ CUPS_PRINTER_DEFAULT, changedAt, false},
        {"configured since", "capture", type, changedAt + 1, false},
        {"not listed", test::UniqueQueueName("unlisted"), type, changedAt, false},
    };
    TCupsQueueCache& cache = TCupsQueueCache::Instance();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TFollowerGuard guard(cache);
        cache.Invalidate();
        const auto token = guard.Begin();
        const auto listed = cache.Queues();
        cache.FollowConfirmed(token, FromNow(std::chrono::seconds(20)));
        ASSERT_EQ(cache.Queues(), listed) << "the list is not trusted to begin with";
        cache.QueueStateChanged(c.queue, c.type, c.changedAt);
        EXPECT_EQ(cache.Queues() == listed, c.kept);
    }
}

namespace {

std::shared_ptr<const TQueueListing> ListingOf(const TQueueList& list, const std::string& name) {
    for (const auto& queue : list)
        if (queue->name == name) return queue;
    return nullptr;
}

}  // namespace

// A change a follower reports reads that one queue again: the list shows it at
// once, and every other queue keeps the listing it had (nothing was relisted).
TEST_F(CupsQueueCacheTest, AFollowedListIsPatchedForTheOneQueueAChangeNames) {
    TCupsQueueCache& cache = TCupsQueueCache::Instance();
    TFollowerGuard guard(cache);
    const std::string name = test::UniqueQueueName("patched");
    std::optional<test::TTestQueue> queue;
    const auto token = guard.Begin();
    const auto listed = cache.Queues();
    cache.FollowConfirmed(token, FromNow(std::chrono::seconds(20)));
    const auto rigQueue = ListingOf(*listed, "capture");
    ASSERT_TRUE(rigQueue);

    queue.emplace(name, std::vector<std::string>{"-v", "file:/dev/null", "-m", "raw", "-D", "before"});
    cache.QueueReconfigured(name);
    auto patched = cache.Queues();
    ASSERT_TRUE(ListingOf(*patched, name)) << "added";
    EXPECT_EQ(ListingOf(*patched, name)->info, "before");
    EXPECT_EQ(ListingOf(*patched, "capture"), rigQueue);
    EXPECT_EQ(cache.QueuesFor(name), patched) << "a job on the added queue";

    const auto modified = RunCommand({"lpadmin", "-p", name, "-D", "after"});
    ASSERT_EQ(modified.exitCode, 0) << modified.output;
    cache.QueueReconfigured(name);
    patched = cache.Queues();
    ASSERT_TRUE(ListingOf(*patched, name));
    EXPECT_EQ(ListingOf(*patched, name)->info, "after") << "modified";
    EXPECT_EQ(ListingOf(*patched, "capture"), rigQueue);

    queue.reset();
    // Events come in batches: one read after the queue went finds it gone.
    cache.QueueReconfigured(name);
    patched = cache.Queues();
    EXPECT_FALSE(ListingOf(*patched, name)) << "gone before its change was read";
    EXPECT_EQ(ListingOf(*patched, "capture"), rigQueue);
    cache.QueueDeleted(name);
    patched = cache.Queues();
    EXPECT_FALSE(ListingOf(*patched, name)) << "deleted";
    EXPECT_EQ(ListingOf(*patched, "capture"), rigQueue);

    // Still in the order CUPS lists them, default first.
    std::vector<std::string> names = QueueNames(*patched, false);
    const std::string defaultName = DefaultQueueName(*patched);
    if (!defaultName.empty()) {
        ASSERT_EQ(names.front(), defaultName);
        names.erase(names.begin());
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }));
}

// Hundreds of queues take long enough to list for changes to be heard
// meanwhile. Each is read into the list when it lands, so the list shows it
// and is kept: the next ask needs no listing of its own. Only an invalidation,
// or more changes than are worth reading one by one, has it taken again.
TEST_F(CupsQueueCacheTest, AChangeHeardWhileAListIsTakenIsReadIntoIt) {
    const std::string added = test::UniqueQueueName("added");
    const std::string deleted = test::UniqueQueueName("deleted");
    std::optional<test::TTestQueue> addedQueue;
    std::optional<test::TTestQueue> deletedQueue;
    deletedQueue.emplace(deleted, std::vector<std::string>{"-v", "file:/dev/null", "-m", "raw"});
    struct TCase {
        const char* what;
        std::function<void(TCupsQueueCache&)> change;
        std::string shown;   // a queue the list must hold
        std::string hidden;  // and one it must not
        bool kept;
    };
    const std::vector<TCase> cases = {
        {"a queue added",
         [&](TCupsQueueCache& cache) {
             addedQueue.emplace(added, std::vector<std::string>{"-v", "file:/dev/null", "-m", "raw"});
             cache.QueueReconfigured(added);
         },
         added, "", true},
        {"a queue deleted",
         [&](TCupsQueueCache& cache) {
             deletedQueue.reset();
             cache.QueueDeleted(deleted);
         },
         "capture", deleted, true},
        {"a queue's state changed", [](TCupsQueueCache& cache) { cache.QueueStateChanged("capture", 0, 0); },
         "capture", "", true},
        {"invalidated", [](TCupsQueueCache& cache) { cache.Invalidate(); }, "capture", "", false},
        {"more changes than are read one by one",
         [](TCupsQueueCache& cache) {
             for (int i = 0; i < 20; ++i) cache.QueueReconfigured("never-added-" + std::to_string(i));
         },
         "capture", "", false},
    };
    TCupsQueueCache& cache = TCupsQueueCache::Instance();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TFollowerGuard guard(cache);
        cache.Invalidate();
        const auto token = guard.Begin();
        cache.FollowConfirmed(token, FromNow(std::chrono::seconds(20)));
        bool changed = false;
        cache.SetListingTakenHook([&] {
            if (std::exchange(changed, true)) return;
            c.change(cache);
        });
        const auto listed = cache.Queues();
        cache.SetListingTakenHook(nullptr);
        ASSERT_TRUE(changed);
        EXPECT_TRUE(kalv::Holds(*listed, c.shown));
        if (!c.hidden.empty()) {
            EXPECT_FALSE(kalv::Holds(*listed, c.hidden));
        }
        EXPECT_EQ(cache.Held() == listed, c.kept);
    }
}
