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
#pragma once

#include "printer/WinUtilPrn.h"

#include <cups/cups.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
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

// The destination flagged as the default; empty when none is.
std::string DefaultQueueName(const TQueueList& list);

class TCupsQueueCache {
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
    // Forgets everything; the next Queues() asks the scheduler again. For
    // whoever hears of a printer change first.
    void Invalidate();

private:
    // What a list is trusted under: the client-side defaults, and each
    // queue's state as one light request on the scheduler found them.
    struct TFingerprint {
        std::string client;
        std::string scheduler;  // empty: nothing is trusted
        std::map<std::string, std::string> queues;  // name: its state
        bool settling = false;  // a queue changed in the second it was taken in

        bool Same(const TFingerprint& other) const {
            return !scheduler.empty() && client == other.client && scheduler == other.scheduler;
        }
    };
    // Throws cups::ECups when the scheduler cannot be asked.
    static TFingerprint TakeFingerprint();

    std::mutex lock_;
    TFingerprint fingerprint_;
    std::chrono::steady_clock::time_point listedAt_;
    std::shared_ptr<const TQueueList> queues_;
    // Per queue name, for the listing it was looked up for.
    std::map<std::string, std::pair<std::shared_ptr<const TQueueListing>, std::shared_ptr<const TQueueDetails>>>
        details_;
};

}  // namespace kalv
