// The process's cache of CUPS destinations: the one printer list every list,
// printer object and print path goes through. Listing the destinations
// (cupsGetDests2) and looking one up (its destination info and capabilities)
// cost the scheduler far more than a print job itself, and every job's printer
// object would otherwise pay for both. The cache keeps them, shared read-only,
// and trusts them only while one light request finds the scheduler's queues as
// they were: the same names, printer-type bits (the default bit among them)
// and printer-config-change-time, with the same client-side defaults (LPDEST,
// PRINTER, the lpoptions files) and the same scheduler; and for no longer than
// kMaxListAge, since printers found on the network come and go without the
// scheduler's queues changing. A job names one queue: the list is trusted for
// it when a request on that queue alone finds it as listed, so a job costs the
// same light request whatever the number of queues.
//
// Whoever follows the scheduler's printer events (the printers watcher) can
// spare even that request: while it keeps confirming that it heard every
// event, a list taken since it began following is trusted as it is, and the
// events that change a list patch the one queue they name (or empty the cache
// when a patch cannot be sure, as when the default moves). The follower tells
// the cache through TQueueEventFollower, so the cache knows nothing of who
// follows. A listing of hundreds of queues takes long enough for changes to be
// heard while it is taken: the queues they name are read again when it lands,
// so that it is kept current rather than thrown away and taken again.
#pragma once

#include "printer/WinUtilPrn.h"

#include <atomic>
#include <cups/cups.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kalv {

// Every destination (no instances: they are saved option sets of a queue), the
// default first: the scheduler's queues, remote ones included, and printers
// found on the network (driverless), which CUPS makes a temporary queue of
// when a job is first sent to them.
using TQueueList = std::vector<std::shared_ptr<const TQueueListing>>;

// The list of these destinations as Queues() gives it.
std::shared_ptr<const TQueueList> MakeQueueList(const cups_dest_t* dests, int count);

// The names of the list in its order; only its local queues when asked.
std::vector<std::string> QueueNames(const TQueueList& list, bool localsOnly);

// Whether the list holds a destination of that name.
bool Holds(const TQueueList& list, const std::string& queueName);

// The destination flagged as the default; empty when none is.
std::string DefaultQueueName(const TQueueList& list);

// What a follower of the scheduler's printer events tells the queue cache.
// A follower begins, then confirms after each complete read of its events,
// until it loses them (a failed read, lost events, stopped); the token of its
// beginning goes with each call, so a follower that began earlier and has not
// begun again since is not heard.
class TQueueEventFollower {
public:
    using TToken = std::uint64_t;
    using TTime = std::chrono::steady_clock::time_point;

    virtual ~TQueueEventFollower() = default;
    // The follower's subscription exists: every change from now on reaches it.
    virtual TToken FollowBegan() = 0;
    // Every event made before this read of them began has been passed on: a
    // list may be trusted without asking the scheduler until `trustedUntil`.
    virtual void FollowConfirmed(TToken token, TTime trustedUntil) = 0;
    // Events may have been missed (or will no longer be read): nothing is
    // trusted on the follower's word until it begins again.
    virtual void FollowLost(TToken token) = 0;
    // Queues may have changed in ways no event names (the scheduler restarted).
    virtual void QueuesChanged() = 0;
    // A queue was added, modified or reconfigured.
    virtual void QueueReconfigured(const std::string& name) = 0;
    virtual void QueueDeleted(const std::string& name) = 0;
    // A queue's state changed; its printer-type (the default bit among them)
    // and printer-config-change-time as read after the event. A queue the
    // list does not hold, or holds otherwise, is taken as reconfigured.
    virtual void QueueStateChanged(const std::string& name, int printerType, int configChangedAt) = 0;
};

class TCupsQueueCache : public TQueueEventFollower {
public:
    static TCupsQueueCache& Instance();

    // How long a list is trusted at most, unchanged queues or not.
    static constexpr std::chrono::seconds kMaxListAge{30};

    // The destinations as CUPS has them now; throws cups::ECups when the
    // scheduler cannot be reached or refuses the list.
    std::shared_ptr<const TQueueList> Queues();
    // The destinations for a job on `queueName`: the list held, when one light
    // request on that queue alone finds it as the list was taken (whatever
    // the number of queues); Queues() otherwise, a queue the list does not
    // hold among them.
    std::shared_ptr<const TQueueList> QueuesFor(const std::string& queueName);
    // The details of a queue of a list Queues() gave; throws EPrinter when the
    // queue cannot be looked up.
    std::shared_ptr<const TQueueDetails> Details(http_t* http, const std::shared_ptr<const TQueueListing>& queue);
    // The list held as it is, trusted or not, without asking anyone; null when
    // none is held. For what may be a moment old but must not wait for a
    // relisting (the default an event reports).
    std::shared_ptr<const TQueueList> Held();
    // When a list was last asked for (Queues or QueuesFor); the epoch when
    // never. Whoever keeps the list current may rest while nobody asks.
    std::chrono::steady_clock::time_point LastAsked() const;
    // Forgets everything; the next Queues() asks the scheduler again. For
    // whoever hears of a printer change first.
    void Invalidate();
    // Checks a list held from before the follower began against the scheduler
    // as a whole, once: found as it was, it is trusted on the follower's word
    // from then on, instead of costing every job a light request until it is
    // kMaxListAge old; found changed, it is listed again. For a follower that
    // has just begun again (its events were lost). Throws cups::ECups when
    // the scheduler cannot be asked.
    void Recheck();
    // Whoever keeps the list current while lists are asked for (the printers
    // watcher, resting meanwhile) hears each ask, on the asking thread: it
    // must not wait. One listener at a time; removing it waits for a call
    // under way.
    void SetAskedListener(const void* owner, std::function<void()> onAsked);
    void RemoveAskedListener(const void* owner);
    // For tests: runs on the listing thread once a listing is taken, before
    // the changes heard meanwhile are read into it.
    void SetListingTakenHook(std::function<void()> hook);

    TToken FollowBegan() override;
    void FollowConfirmed(TToken token, TTime trustedUntil) override;
    void FollowLost(TToken token) override;
    void QueuesChanged() override { Invalidate(); }
    void QueueReconfigured(const std::string& name) override { Patch(name, false); }
    void QueueDeleted(const std::string& name) override { Patch(name, true); }
    void QueueStateChanged(const std::string& name, int printerType, int configChangedAt) override;

private:
    void NoteAsked();
    std::atomic<std::chrono::steady_clock::rep> lastAsked_{0};
    std::mutex askedLock_;
    const void* askedOwner_ = nullptr;
    std::function<void()> onAsked_;
    // What a list is trusted under: the client-side defaults, and each
    // queue's state as one light request on the scheduler found them.
    struct TFingerprint {
        std::string client;
        std::string scheduler;  // empty: nothing is trusted
        std::map<std::string, std::string> queues;  // name: its state
        bool settling = false;  // a queue changed in the second it was taken in

        bool Same(const TFingerprint& other) const {
            return !scheduler.empty() && !settling && !other.settling && client == other.client &&
                   scheduler == other.scheduler;
        }
    };
    // Throws cups::ECups when the scheduler cannot be asked.
    static TFingerprint TakeFingerprint();
    // The list held, when the follower vouches for it and the client-side
    // defaults are as it was taken under; null otherwise. Under lock_.
    std::shared_ptr<const TQueueList> FollowedList(const std::string& client) const;
    // Lists a fresh list and keeps it when it may be trusted; `ownCheck`: even
    // while a follower vouches for the list held.
    std::shared_ptr<const TQueueList> Queues(bool ownCheck);
    // Invalidate, under lock_: lists being taken now are not kept either.
    void ForgetLocked();
    // Drops the list held, under lock_; lists being taken now read the
    // changes heard meanwhile into themselves.
    void DropHeldLocked();

    // A queue an event named while a list was being taken; with the state the
    // event reported when it was a state change (nothing to read again when
    // the listing found the queue in that state).
    struct TChangeHeard {
        std::uint64_t serial = 0;
        std::string name;
        std::optional<std::string> state;
    };
    // Counts the change and notes it for the listings under way; under lock_.
    std::uint64_t NoteChangeLocked(const std::string& name, std::optional<std::string> state);
    // The changes noted after `serial`, each queue once; under lock_.
    std::vector<TChangeHeard> ChangesHeardSinceLocked(std::uint64_t serial) const;
    // Reads the changed queues again into a fresh list and the fingerprint it
    // was taken under; false when the list cannot be patched (a queue that
    // cannot be read, the default moved) and must be taken again.
    static bool ReadChangesInto(TQueueList& list, TFingerprint& fingerprint, const std::vector<TChangeHeard>& changes);
    // Keeps a fresh list or drops what is held, under lock_.
    void LandLocked(std::shared_ptr<const TQueueList> fresh, TFingerprint fingerprint, bool keep, TToken token,
                    std::chrono::steady_clock::time_point listedAt);
    // A followed list with one queue read again (or removed): relisting
    // hundreds of queues for a change of one would take far longer than the
    // change takes to be heard. Anything it cannot patch empties the cache.
    void Patch(const std::string& name, bool deleted);

    std::mutex lock_;
    // The list held and the state it was taken under; a settling fingerprint
    // still names the queues' states for QueueStateChanged.
    TFingerprint fingerprint_;
    // The follower's beginning (0: none follows) and how long it vouches.
    TToken followToken_ = 0;
    TTime followedUntil_;
    // The follower's beginning the list held was taken after; 0: none.
    TToken listFollowToken_ = 0;
    // Counts invalidations: a list taken across one is not kept.
    std::uint64_t generation_ = 0;
    // Counts the changes events named; those heard while lists are being
    // taken are noted for them (a bounded few, beyond which the lists under
    // way are not kept).
    std::uint64_t changeSerial_ = 0;
    int listingsUnderWay_ = 0;
    std::vector<TChangeHeard> changesHeard_;
    // The list held has every change up to this serial in it (a patched list
    // has its own change too, but not one patched beside it).
    std::uint64_t heldHasChangesUpTo_ = 0;
    std::function<void()> listingTakenHook_;
    std::chrono::steady_clock::time_point listedAt_;
    std::shared_ptr<const TQueueList> queues_;
    // Per queue name, for the listing it was looked up for.
    std::map<std::string, std::pair<std::shared_ptr<const TQueueListing>, std::shared_ptr<const TQueueDetails>>>
        details_;
};

}  // namespace kalv
