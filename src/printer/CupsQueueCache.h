// The process's cache of CUPS queues. Listing the queues (cupsGetDests2) and
// looking a queue up (its destination info and capabilities) cost the
// scheduler far more than a print job itself, and every job's printer object
// would otherwise pay for both. The cache keeps them, shared read-only, and
// trusts them only while one light request finds the scheduler's queues as
// they were: the same names, printer-type bits (the default bit among them)
// and printer-config-change-time, with the same client-side defaults (LPDEST,
// PRINTER, the lpoptions files) and the same scheduler.
#pragma once

#include "printer/WinUtilPrn.h"

#include <cups/cups.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kalv {

// Local queues only (no instances, remote or discovered queues), the default first.
using TQueueList = std::vector<std::shared_ptr<const TQueueListing>>;

class TCupsQueueCache {
public:
    static TCupsQueueCache& Instance();

    // The queues as the scheduler has them now; throws cups::ECups when it
    // cannot be reached.
    std::shared_ptr<const TQueueList> Queues();
    // The details of a queue of a list Queues() gave; throws EPrinter when the
    // queue cannot be looked up.
    std::shared_ptr<const TQueueDetails> Details(http_t* http, const std::shared_ptr<const TQueueListing>& queue);
    // Forgets everything; the next Queues() asks the scheduler again. For
    // whoever hears of a printer change first.
    void Invalidate();

private:
    std::mutex lock_;
    std::string fingerprint_;  // empty: nothing is trusted
    std::shared_ptr<const TQueueList> queues_;
    // Per queue name, for the listing it was looked up for.
    std::map<std::string, std::pair<std::shared_ptr<const TQueueListing>, std::shared_ptr<const TQueueDetails>>>
        details_;
};

}  // namespace kalv
