/*
 * Exercises a list that delivers a value to callbacks filed under keys, and the subscriptions it
 * hands out to remove them again. A hook log records what the list reports back: exceptions from
 * callbacks, keys left without a callback, and removals that wait long. Dropping a subscription
 * ends its delivery and waits for a call running on another thread; after the list is gone it does
 * nothing. The last two tests cover the helpers for weakly held subscribers and for objects that
 * own a thread.
 */
#include "core/CallbackList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace kalv;
using namespace std::chrono_literals;

namespace {

using TList = TCallbackList<int, const std::string&>;

// What a list told its owner.
struct THookLog {
    // The hooks can run on a delivering or a dropping thread, so they append under this lock. The
    // tests read the vectors without it, after the other threads have finished.
    std::mutex lock;
    std::vector<std::string> errors;
    std::vector<int> emptiedKeys;
    std::vector<int> slowKeys;

    // The hooks keep a pointer to this log, so it must outlive the list; the tests declare it
    // first for that reason. The default of 5 s keeps slow-removal reports out of tests that don't
    // ask for them.
    TList::THooks Hooks(std::chrono::milliseconds slowAfter = 5s) {
        TList::THooks hooks;
        hooks.errorLog = [this](const std::exception& e) {
            std::lock_guard guard(lock);
            errors.emplace_back(e.what());
        };
        hooks.keyEmptied = [this](int key) {
            std::lock_guard guard(lock);
            emptiedKeys.push_back(key);
        };
        hooks.slowRemoval = [this](int key) {
            std::lock_guard guard(lock);
            slowKeys.push_back(key);
        };
        hooks.slowRemovalAfter = slowAfter;
        return hooks;
    }
};

// The vector is held by reference and must outlive the callback, while the name is copied. There
// is no lock, so deliveries have to stay on one thread. Who "a" hearing "x" adds "a:x".
TList::TCallback Appender(std::vector<std::string>& heard, std::string who) {
    return [&heard, who](const std::string& what) { heard.push_back(who + ":" + what); };
}

}  // namespace

TEST(CallbackList, DeliversToTheSelectedKeysInTheOrderOfAdding) {
    THookLog hooks;
    TList list(hooks.Hooks());
    std::vector<std::string> heard;
    // The subscriptions are kept in variables because dropping one removes its callback. A
    // callback of key 2 sits between the two of key 1, so the order within a key is tested across
    // a gap.
    auto a = list.Add(1, Appender(heard, "a"));
    auto b = list.Add(2, Appender(heard, "b"));
    auto c = list.Add(1, Appender(heard, "c"));
    struct TCase {
        int key;
        std::vector<std::string> expected;
    };
    const TCase cases[] = {{1, {"a:x", "c:x"}}, {2, {"b:x"}}, {3, {}}};
    for (const auto& c_ : cases) {
        SCOPED_TRACE(c_.key);
        heard.clear();
        // Deliver returns how many callbacks it ran; key 3 has none, so it gives 0 and nothing is
        // heard.
        EXPECT_EQ(list.Deliver([&](int key) { return key == c_.key; }, "x"), c_.expected.size());
        EXPECT_EQ(heard, c_.expected);
    }
}

TEST(CallbackList, ADroppedSubscriptionHearsNothingAndTheLastOfAKeyIsTold) {
    THookLog hooks;
    TList list(hooks.Hooks());
    std::vector<std::string> heard;
    auto a = list.Add(1, Appender(heard, "a"));
    {
        auto b = list.Add(1, Appender(heard, "b"));
    }
    EXPECT_TRUE(hooks.emptiedKeys.empty()) << "key 1 still has a callback";
    list.Deliver([](int) { return true; }, "x");
    EXPECT_EQ(heard, std::vector<std::string>{"a:x"});
    a.Reset();
    a.Reset();  // twice: nothing more
    // Removing b earlier left a under key 1, so the hook was silent then. It fires once, when a
    // goes, and the second Reset adds no entry.
    EXPECT_EQ(hooks.emptiedKeys, std::vector<int>{1});
    EXPECT_EQ(list.Size(), 0u);
}

TEST(CallbackList, AThrowingCallbackIsLoggedAndTheOthersStillHear) {
    THookLog hooks;
    TList list(hooks.Hooks());
    std::vector<std::string> heard;
    auto a = list.Add(1, Appender(heard, "a"));
    auto thrower = list.Add(1, [](const std::string&) { throw std::runtime_error("page gone"); });
    // An int is no std::exception, so catching that type alone would let it escape from Deliver.
    // The error hook still gets an exception object, with a fixed text.
    auto silent = list.Add(1, [](const std::string&) { throw 42; });
    // Added after both throwers, so hearing it shows that delivery went on past them.
    auto b = list.Add(1, Appender(heard, "b"));
    EXPECT_NO_THROW(list.Deliver([](int) { return true; }, "x"));
    EXPECT_EQ(heard, (std::vector<std::string>{"a:x", "b:x"}));
    EXPECT_EQ(hooks.errors, (std::vector<std::string>{"page gone", "unknown exception"}));
}

// Dropping waits while the callback runs elsewhere, says so once when it
// waits long, and returns at once on the delivering thread itself.
TEST(CallbackList, RemovalWaitsForARunningCallbackButNotForItself) {
    THookLog hooks;
    // The limit of 100 ms lies well below the 300 ms the test waits further down, so the
    // slow-removal hook is due before the callback is released.
    TList list(hooks.Hooks(100ms));
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> returned{false};
    auto slow = list.Add(7, [&](const std::string&) {
        entered.set_value();
        released.wait();
        // This is the callback's last step. The dropping task reads the flag after its Reset, so
        // it sees true only if Reset waited for the callback to end.
        returned = true;
    });
    std::thread delivery([&] { list.Deliver([](int) { return true; }, "x"); });
    // Without this wait, Reset could remove the callback before the delivery reached it, and there
    // would be nothing to wait for.
    entered.get_future().wait();
    // The launch policy forces a separate thread; a deferred task would not start until get, and
    // wait_for would not report a timeout.
    auto dropped = std::async(std::launch::async, [&] {
        slow.Reset();
        return returned.load();
    });
    EXPECT_EQ(dropped.wait_for(300ms), std::future_status::timeout) << "returned while the callback runs";
    release.set_value();
    EXPECT_TRUE(dropped.get()) << "returned before the callback did";
    delivery.join();
    // One entry, though the wait lasted about three times the limit: the report is not repeated.
    EXPECT_EQ(hooks.slowKeys, std::vector<int>{7});

    // Declared before Add because the callback drops it from inside its own call. Waiting for that
    // call to end would block forever; the second delivery then finds no callback, so the count
    // stays 1.
    TCallbackSubscription self;
    int calls = 0;
    self = list.Add(8, [&](const std::string&) {
        ++calls;
        self.Reset();
    });
    list.Deliver([](int) { return true; }, "x");
    list.Deliver([](int) { return true; }, "x");
    EXPECT_EQ(calls, 1);
}

TEST(CallbackList, ASubscriptionMayOutliveItsList) {
    THookLog hooks;
    TCallbackSubscription subscription;
    {
        TList list(hooks.Hooks());
        subscription = list.Add(1, [](const std::string&) {});
    }
    // On a live list this would empty key 1 and call the hook.
    subscription.Reset();
    EXPECT_TRUE(hooks.emptiedKeys.empty()) << "a closed list tells its owner nothing";
}

TEST(CallbackList, AClosedListDeliversNothing) {
    THookLog hooks;
    TList list(hooks.Hooks());
    std::vector<std::string> heard;
    auto a = list.Add(1, Appender(heard, "a"));
    list.Close();
    EXPECT_EQ(list.Deliver([](int) { return true; }, "x"), 0u);
    EXPECT_TRUE(heard.empty());
    // Even with nothing marked as delivered, a closed list has nothing left to deliver, so an
    // owner that loops until this is false comes to an end.
    EXPECT_FALSE(list.HasUndelivered([](int) { return true; }, {}));
}

// What one pass delivered is not delivered again; a callback added
// meanwhile is, and the delivered ones can be removed without a hook call.
TEST(CallbackList, DeliveredCallbacksAreCountedAndRemovedByNumber) {
    THookLog hooks;
    TList list(hooks.Hooks());
    std::vector<std::string> heard;
    TCallbackSubscription late;
    auto a = list.Add(1, [&](const std::string& what) {
        heard.push_back("a:" + what);
        // Adds to the list from inside a delivery, which must not deadlock. The newcomer takes no
        // part in the running pass, so the first Deliver returns 1 and the second reaches it
        // alone.
        if (!late) late = list.Add(1, Appender(heard, "late"));
    });
    std::set<std::uint64_t> delivered;
    const auto all = [](int) { return true; };
    // The set is both input and output: callbacks whose numbers are in it are skipped, and those
    // that run are added.
    EXPECT_EQ(list.Deliver(all, &delivered, "end"), 1u);
    EXPECT_TRUE(list.HasUndelivered(all, delivered));
    EXPECT_EQ(list.Deliver(all, &delivered, "end"), 1u);
    EXPECT_FALSE(list.HasUndelivered(all, delivered));
    EXPECT_EQ(heard, (std::vector<std::string>{"a:end", "late:end"}));
    list.Remove(delivered);
    EXPECT_EQ(list.Size(), 0u);
    EXPECT_TRUE(hooks.emptiedKeys.empty());
}

TEST(CallbackList, AWeaklyBoundSubscriberThatIsGoneIsSkipped) {
    struct TSubscriber {
        int calls = 0;
        void Heard(const std::string&) { ++calls; }
    };
    THookLog hooks;
    TList list(hooks.Hooks());
    auto subscriber = std::make_shared<TSubscriber>();
    // The binding holds a weak pointer, so the subscription doesn't keep its subscriber alive.
    auto subscription = list.Add(1, BindWeak(std::weak_ptr(subscriber), &TSubscriber::Heard));
    list.Deliver([](int) { return true; }, "x");
    EXPECT_EQ(subscriber->calls, 1);
    const std::weak_ptr<TSubscriber> gone = subscriber;
    subscriber.reset();
    EXPECT_NO_THROW(list.Deliver([](int) { return true; }, "x"));
    // Neither the list nor the earlier delivery may have kept a strong reference.
    EXPECT_TRUE(gone.expired());
}

// An owner whose last reference goes on its own thread is not destroyed
// there: it could not join that thread.
TEST(CallbackList, AThreadOwnerReleasedOnItsOwnThreadEndsElsewhere) {
    struct TOwner {
        std::thread thread;
        std::promise<std::thread::id> destroyedOn;
        std::function<void()> work;
        // An empty or joined std::thread has an id that matches no running thread, so this is
        // false before the thread is assigned and after it is joined.
        bool RunsOnOwnThread() const { return std::this_thread::get_id() == thread.get_id(); }
        ~TOwner() {
            if (thread.joinable()) thread.join();  // std::terminate on its own thread
            destroyedOn.set_value(std::this_thread::get_id());
        }
    };
    auto owner = MakeSharedThreadOwner<TOwner>();
    // Taken now because the owner, with its promise, is gone by the time the result is read.
    auto destroyedOn = owner->destroyedOn.get_future();
    std::promise<std::thread::id> ranOn;
    std::promise<void> started;
    // The extra holder lets the thread give up the last reference at a chosen line, not whenever
    // its function object happens to be destroyed.
    auto last = std::make_shared<std::shared_ptr<TOwner>>(owner);
    owner->thread = std::thread([last, &ranOn, ready = started.get_future().share()]() mutable {
        // Holds the thread back until the test has stored the thread object, read its id and
        // dropped its own references. Otherwise the reset below might not release the last one.
        ready.wait();
        ranOn.set_value(std::this_thread::get_id());
        last->reset();  // the last reference
    });
    const auto ownThread = owner->thread.get_id();
    owner.reset();
    last = nullptr;  // the thread's copy of the holder is now the only one
    started.set_value();
    // The time limit turns an owner that is never destroyed into a failure, not a hang.
    ASSERT_EQ(destroyedOn.wait_for(5s), std::future_status::ready);
    EXPECT_NE(destroyedOn.get(), ownThread);
    EXPECT_EQ(ranOn.get_future().get(), ownThread);
}
