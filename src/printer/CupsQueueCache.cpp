#include "printer/CupsQueueCache.h"

#include "printer/CupsIpp.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string_view>
#include <thread>

namespace kalv {

namespace {

struct TDestsDeleter {
    int count = 0;
    void operator()(cups_dest_t* dests) const { cupsFreeDests(count, dests); }
};

void AddFileStamp(std::string& fingerprint, const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        fingerprint += "-|";
        return;
    }
    fingerprint += std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + ":" +
                   std::to_string(info.st_size) + "|";
}

void AddEnvironment(std::string& fingerprint, const char* name) {
    const char* value = std::getenv(name);
    fingerprint += value ? std::string("=") + value : std::string("-");
    fingerprint += '|';
}

// What the cached queues depend on in this process, without asking the
// scheduler: which scheduler, and the client-side defaults.
std::string ClientFingerprint() {
    std::string fingerprint = std::string(cupsServer()) + ":" + std::to_string(ippPort()) + "|";
    AddEnvironment(fingerprint, "LPDEST");
    AddEnvironment(fingerprint, "PRINTER");
    const char* serverRoot = std::getenv("CUPS_SERVERROOT");
    AddFileStamp(fingerprint, std::string(serverRoot && *serverRoot ? serverRoot : "/etc/cups") + "/lpoptions");
    if (const char* home = std::getenv("HOME"); home && *home)
        AddFileStamp(fingerprint, std::string(home) + "/.cups/lpoptions");
    return fingerprint;
}

// The printer attributes a queue's cached listing and details depend on.
const char* const kQueueStateAttributes[] = {"printer-name", "printer-type", "printer-config-change-time"};

// One queue's state as the scheduler has it: printer-type (the default bit
// among them) and printer-config-change-time.
std::string QueueState(int type, int changedAt) { return std::to_string(type) + "," + std::to_string(changedAt); }

// printer-config-change-time counts whole seconds, so a change in the second
// the scheduler was asked in (or later) could be followed by another that looks
// the same: such a state is not trusted. A change after an older second always shows.
bool Settling(int newestChange, std::time_t asked) {
    return static_cast<long long>(newestChange) >= static_cast<long long>(asked);
}

}  // namespace

TCupsQueueCache::TFingerprint TCupsQueueCache::TakeFingerprint() {
    TFingerprint taken;
    taken.client = ClientFingerprint();
    const std::time_t asked = std::time(nullptr);
    cups::TIpp request = cups::NewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kQueueStateAttributes)), nullptr, kQueueStateAttributes);
    cups::TIpp response;
    try {
        response = cups::DoRequest(std::move(request));
    } catch (const cups::ECups& e) {
        // A scheduler without queues answers "not found".
        if (e.Status() != IPP_STATUS_ERROR_NOT_FOUND) throw;
        taken.scheduler = "no queues";
        return taken;
    }
    int newestChange = 0;
    std::string name;
    int type = 0, changedAt = 0;
    const auto endOfPrinter = [&] {
        if (name.empty()) return;
        std::string state = QueueState(type, changedAt);
        taken.scheduler += name + "," + state + ";";
        taken.queues[name] = std::move(state);
        newestChange = std::max(newestChange, changedAt);
        name.clear();
        type = changedAt = 0;
    };
    for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr; attr = ippNextAttribute(response.get())) {
        const char* attrName = ippGetName(attr);
        if (!attrName) {
            endOfPrinter();  // the next printer's group
            continue;
        }
        const std::string_view which = attrName;
        if (which == "printer-name") name = ippGetString(attr, 0, nullptr);
        else if (which == "printer-type") type = ippGetInteger(attr, 0);
        else if (which == "printer-config-change-time") changedAt = ippGetInteger(attr, 0);
    }
    endOfPrinter();
    if (taken.scheduler.empty()) taken.scheduler = "no queues";
    taken.settling = Settling(newestChange, asked);
    return taken;
}

namespace {

std::shared_ptr<const TQueueList> ListQueues() {
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(cups::ThreadConnection(), &dests);
    std::unique_ptr<cups_dest_t, TDestsDeleter> owned(dests, TDestsDeleter{count});
    // No destination at all may also be a scheduler that went away meanwhile;
    // a scheduler without queues answers "not found".
    if (count == 0 && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) cups::ThrowIfLastError("Printers");
    return MakeQueueList(dests, count);
}

// libcups reads the client-side defaults (HOME, CUPS_SERVERROOT, their
// lpoptions files) once per thread, so a list built on a long-lived thread may
// follow an environment the fingerprint no longer checks. Built on a thread of
// its own, the list follows the environment as it is now, whichever thread
// asks; the caller's scheduler goes with it.
std::shared_ptr<const TQueueList> ListQueuesAsTheProcessIsNow() {
    const std::string server = cupsServer();
    const int port = ippPort();
    std::shared_ptr<const TQueueList> list;
    std::exception_ptr failure;
    std::thread([&] {
        try {
            cupsSetServer(server.c_str());
            ippSetPort(port);
            list = ListQueues();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
    return list;
}

}  // namespace

std::shared_ptr<const TQueueList> MakeQueueList(const cups_dest_t* dests, int count) {
    auto list = std::make_shared<TQueueList>();
    for (int i = 0; i < count; ++i) {
        const cups_dest_t& dest = dests[i];
        if (dest.instance) continue;
        auto queue = MakeQueueListing(dest);
        if (queue->isDefault)
            list->insert(list->begin(), std::move(queue));
        else
            list->push_back(std::move(queue));
    }
    return list;
}

std::vector<std::string> QueueNames(const TQueueList& list, bool localsOnly) {
    std::vector<std::string> names;
    for (const auto& queue : list)
        if (!localsOnly || IsLocalQueue(*queue)) names.push_back(queue->name);
    return names;
}

std::string DefaultQueueName(const TQueueList& list) {
    for (const auto& queue : list)
        if (queue->isDefault) return queue->name;
    return {};
}

TCupsQueueCache& TCupsQueueCache::Instance() {
    static TCupsQueueCache cache;
    return cache;
}

std::shared_ptr<const TQueueList> TCupsQueueCache::Queues() {
    TFingerprint fingerprint;
    try {
        fingerprint = TakeFingerprint();
    } catch (const cups::ECups&) {
        fingerprint.settling = true;  // unchecked: the list below is asked afresh
    }
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(lock_);
        if (!fingerprint.settling && queues_ && fingerprint.Same(fingerprint_) && now - listedAt_ < kMaxListAge)
            return queues_;
    }
    // Built after the fingerprint was taken, so the list is never older than
    // the state it is stored under: a change in between only costs a rebuild.
    std::shared_ptr<const TQueueList> fresh = ListQueuesAsTheProcessIsNow();
    std::lock_guard guard(lock_);
    details_.clear();
    if (fingerprint.settling) {
        fingerprint_ = {};
        queues_.reset();
    } else {
        fingerprint_ = std::move(fingerprint);
        listedAt_ = now;
        queues_ = fresh;
    }
    return fresh;
}

std::shared_ptr<const TQueueList> TCupsQueueCache::QueuesFor(const std::string& queueName) {
    std::shared_ptr<const TQueueList> trusted;
    std::string recorded, client;
    {
        std::lock_guard guard(lock_);
        const auto it = fingerprint_.queues.find(queueName);
        if (queues_ && it != fingerprint_.queues.end() && std::chrono::steady_clock::now() - listedAt_ < kMaxListAge) {
            trusted = queues_;
            recorded = it->second;
            client = fingerprint_.client;
        }
    }
    if (!trusted || ClientFingerprint() != client) return Queues();
    const std::time_t asked = std::time(nullptr);
    cups::TIpp request = cups::NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 cups::PrinterUri(queueName).c_str());
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kQueueStateAttributes)), nullptr, kQueueStateAttributes);
    cups::TIpp response;
    try {
        response = cups::DoRequest(std::move(request));
    } catch (const cups::ECups&) {
        return Queues();  // gone, or not a queue of this scheduler: the whole list says which
    }
    const int changedAt = cups::GetInteger(response.get(), "printer-config-change-time");
    const std::string state = QueueState(cups::GetInteger(response.get(), "printer-type"), changedAt);
    if (cups::GetString(response.get(), "printer-name") != queueName || state != recorded || Settling(changedAt, asked))
        return Queues();
    return trusted;
}

std::shared_ptr<const TQueueDetails> TCupsQueueCache::Details(http_t* http,
                                                              const std::shared_ptr<const TQueueListing>& queue) {
    {
        std::lock_guard guard(lock_);
        if (auto it = details_.find(queue->name); it != details_.end() && it->second.first == queue)
            return it->second.second;
    }
    std::shared_ptr<const TQueueDetails> fresh = LookUpQueueDetails(http, *queue);
    std::lock_guard guard(lock_);
    // Kept only for the list still trusted: details of an older listing may
    // describe a queue that has changed since.
    if (queues_ && std::find(queues_->begin(), queues_->end(), queue) != queues_->end())
        details_[queue->name] = {queue, fresh};
    return fresh;
}

void TCupsQueueCache::Invalidate() {
    std::lock_guard guard(lock_);
    fingerprint_ = {};
    queues_.reset();
    details_.clear();
}

}  // namespace kalv
