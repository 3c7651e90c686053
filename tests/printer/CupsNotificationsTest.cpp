#include "printer/CupsNotifications.h"

#include "printer/CupsIpp.h"
#include "printer/PrinterRig.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

using namespace kalv;
using namespace std::chrono_literals;

namespace {

class CupsNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::UsePrivateCups()) << "the private cupsd is not running";
        cupsSetServer(nullptr);
        cups::ResetThreadConnection();
    }

    // Pulls until an event matches; the events pulled on the way are kept.
    static std::optional<TCupsEvent> PullUntil(TCupsEventSubscription& subscription,
                                               const std::function<bool(const TCupsEvent&)>& match,
                                               std::vector<TCupsEvent>* seen = nullptr) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            const TCupsEventBatch batch = subscription.Pull();
            EXPECT_FALSE(batch.lost);
            for (const auto& event : batch.events) {
                if (seen) seen->push_back(event);
                if (match(event)) return event;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    static void QueueRequest(ipp_op_t operation, const std::string& queue) {
        cups::TIpp request = cups::NewRequest(operation);
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     cups::PrinterUri(queue).c_str());
        cups::DoRequest(std::move(request), "/admin/");
    }

    static bool SubscriptionExists(int id) {
        cups::TIpp request = cups::NewRequest(IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES);
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
        ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
        try {
            cups::DoRequest(std::move(request));
            return true;
        } catch (const cups::ECups& e) {
            if (e.Status() == IPP_STATUS_ERROR_NOT_FOUND) return false;
            throw;
        }
    }
};

std::vector<std::string> RawQueue() { return {"-v", "file:/dev/null", "-m", "raw"}; }

}  // namespace

// A server-wide subscription hears a queue come and go, in sequence order.
TEST_F(CupsNotificationsTest, AServerSubscriptionHearsAQueueAddedAndDeleted) {
    TCupsEventSubscription subscription({}, {"printer-added", "printer-deleted"}, 60s);
    subscription.Subscribe();
    ASSERT_TRUE(subscription.IsSubscribed());
    const std::string name = test::UniqueQueueName("events");
    std::vector<TCupsEvent> seen;
    {
        test::TTestQueue queue(name, RawQueue());
        const auto added = PullUntil(
            subscription, [&](const TCupsEvent& e) { return e.printerName == name; }, &seen);
        ASSERT_TRUE(added);
        EXPECT_EQ(added->name, "printer-added");
        EXPECT_NE(added->printerState, 0);
    }
    const auto deleted = PullUntil(
        subscription, [&](const TCupsEvent& e) { return e.printerName == name && e.name == "printer-deleted"; }, &seen);
    ASSERT_TRUE(deleted);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].sequence, seen[i - 1].sequence + 1);
}

// A queue's subscription reports its jobs: created held, then released and
// completed.
TEST_F(CupsNotificationsTest, AQueueSubscriptionReportsItsJobs) {
    test::TTestQueue queue(test::UniqueQueueName("jobs"), RawQueue());
    TCupsEventSubscription subscription(queue.Name(), {"job-created", "job-state-changed", "job-completed"}, 60s);
    subscription.Subscribe();
    const auto submitted = test::RunCommand({"lp", "-d", queue.Name(), "-H", "hold", "/etc/hostname"});
    ASSERT_EQ(submitted.exitCode, 0) << submitted.output;
    const auto created = PullUntil(subscription, [](const TCupsEvent& e) { return e.name == "job-created"; });
    ASSERT_TRUE(created);
    EXPECT_GT(created->jobId, 0);
    EXPECT_EQ(created->printerName, queue.Name());

    const std::string job = queue.Name() + "-" + std::to_string(created->jobId);
    ASSERT_EQ(test::RunCommand({"lp", "-i", job, "-H", "resume"}).exitCode, 0);
    const auto ended = PullUntil(subscription, [&](const TCupsEvent& e) {
        return e.jobId == created->jobId && e.jobState == IPP_JSTATE_COMPLETED;
    });
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->jobReasons.empty());
}

// Forgotten by the scheduler, or events dropped from its cache: the pull says
// so, and a new subscription starts the sequence afresh.
TEST_F(CupsNotificationsTest, LostEventsAreReported) {
    test::TTestQueue queue(test::UniqueQueueName("lost"), RawQueue());
    struct TCase {
        std::string name;
        std::function<void(TCupsEventSubscription&)> loseEvents;
    };
    const TCase cases[] = {
        {"forgotten",
         [](TCupsEventSubscription& subscription) {
             cups::TIpp request = cups::NewRequest(IPP_OP_CANCEL_SUBSCRIPTION);
             ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
             ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id",
                           subscription.SubscriptionId());
             cups::DoRequest(std::move(request));
         }},
        // The scheduler keeps at most 100 events (MaxEvents) per subscription.
        {"overflowed",
         [&](TCupsEventSubscription&) {
             for (int i = 0; i < 60; ++i) {
                 QueueRequest(IPP_OP_PAUSE_PRINTER, queue.Name());
                 QueueRequest(IPP_OP_RESUME_PRINTER, queue.Name());
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TCupsEventSubscription subscription(queue.Name(), {"printer-state-changed"}, 60s);
        subscription.Subscribe();
        c.loseEvents(subscription);
        const TCupsEventBatch batch = subscription.Pull();
        EXPECT_TRUE(batch.lost);

        subscription.Subscribe();
        QueueRequest(IPP_OP_PAUSE_PRINTER, queue.Name());
        QueueRequest(IPP_OP_RESUME_PRINTER, queue.Name());
        std::vector<TCupsEvent> seen;
        ASSERT_TRUE(PullUntil(subscription, [](const TCupsEvent& e) { return e.printerState == IPP_PSTATE_IDLE; }, &seen));
        EXPECT_EQ(seen.front().sequence, 1);
    }
}

// A subscription replaced or dropped is cancelled on the scheduler, which
// caps how many it keeps.
TEST_F(CupsNotificationsTest, ReplacedAndDroppedSubscriptionsAreCancelled) {
    int first = 0, second = 0;
    {
        TCupsEventSubscription subscription({}, {"printer-added"}, 60s);
        subscription.Subscribe();
        first = subscription.SubscriptionId();
        subscription.Subscribe();
        second = subscription.SubscriptionId();
        EXPECT_NE(first, second);
        EXPECT_FALSE(SubscriptionExists(first));
        EXPECT_TRUE(SubscriptionExists(second));
    }
    EXPECT_FALSE(SubscriptionExists(second));
}
