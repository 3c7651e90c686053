// One event subscription on the CUPS scheduler, pulled by its owner
// (notify-pull-method ippget): created, renewed before its lease ends, read
// with Get-Notifications from the next sequence number on, and cancelled.
// Or one whose events the scheduler pushes to a notifier of its own
// (notify-recipient-uri, such as "dbus://"): created, renewed and cancelled
// alike, never pulled.
//
// A pull tells its caller when events were lost: the scheduler forgot the
// subscription (restart, expiry) or the sequence numbers jump (its event
// cache overflowed). The caller then subscribes again and reads afresh
// whatever it follows.
//
// Not thread-safe: one thread owns it, and its requests go over that thread's
// connection (cups::ThreadConnection).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kalv {

// One notification as Get-Notifications reports it; absent attributes stay 0
// or empty.
struct TCupsEvent {
    int sequence = 0;
    std::string name;  // notify-subscribed-event: "job-completed", "printer-added"...
    std::string printerName;
    int printerState = 0;
    std::vector<std::string> printerReasons;
    int jobId = 0;  // notify-job-id
    int jobState = 0;
    std::vector<std::string> jobReasons;
};

struct TCupsEventBatch {
    std::vector<TCupsEvent> events;  // in sequence order
    // Events were lost before these: subscribe again and read afresh.
    bool lost = false;
    // The scheduler's notify-get-interval: when it suggests asking again.
    std::optional<std::chrono::seconds> suggestedInterval;
};

class TCupsEventSubscription {
public:
    // Events of one queue, or of the whole scheduler when `queue` is empty;
    // pushed to `recipientUri`, or kept to be pulled when it is empty.
    TCupsEventSubscription(std::string queue, std::vector<std::string> events, std::chrono::seconds lease,
                           std::string recipientUri = {});
    // Cancels the subscription when it can; the lease ends it otherwise.
    ~TCupsEventSubscription();
    TCupsEventSubscription(const TCupsEventSubscription&) = delete;
    TCupsEventSubscription& operator=(const TCupsEventSubscription&) = delete;

    // A new subscription; one held before is cancelled first, so retries never
    // pile subscriptions up on the scheduler, which caps them. Throws
    // cups::ECups; when the old one cannot be cancelled because the scheduler
    // is unreachable, it is kept to be cancelled at the next try.
    void Subscribe();
    bool IsSubscribed() const { return subscriptionId_ != 0; }
    int SubscriptionId() const { return subscriptionId_; }
    const std::string& Queue() const { return queue_; }

    // Renews the lease when a third of it has passed, then reads the events
    // after the last one read. Throws cups::ECups, except for a subscription
    // the scheduler forgot (reported as `lost`, and no longer subscribed).
    // `wait`: ask the scheduler to hold the answer until an event comes
    // (notify-wait), as far as it does.
    TCupsEventBatch Pull(bool wait = false);

    // Renews the lease when a third of it has passed (Pull does it too).
    // Throws cups::ECups.
    void RenewIfDue();

    // Best effort: the lease ends a subscription that cannot be cancelled.
    void Cancel();

private:
    void Renew();
    void SendCancel(int subscriptionId);
    std::string Uri() const;

    const std::string queue_;
    const std::vector<std::string> events_;
    const std::chrono::seconds lease_;
    const std::string recipientUri_;
    int subscriptionId_ = 0;
    int abandonedId_ = 0;  // replaced while the scheduler was away, not yet cancelled
    int lastSequence_ = 0;
    std::chrono::steady_clock::time_point renewDue_;
};

}  // namespace kalv
