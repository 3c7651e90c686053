#include "printer/CupsQueueCache.h"

#include "printer/CupsIpp.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>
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

// What the cached queues depend on, in one string. `settling` is set when a
// queue changed in the second the request was sent in (or later):
// printer-config-change-time counts whole seconds, so another change in that
// second would look the same. A change after an older second always shows.
std::string QueuesFingerprint(bool& settling) {
    std::string fingerprint = std::string(cupsServer()) + ":" + std::to_string(ippPort()) + "|";
    AddEnvironment(fingerprint, "LPDEST");
    AddEnvironment(fingerprint, "PRINTER");
    const char* serverRoot = std::getenv("CUPS_SERVERROOT");
    AddFileStamp(fingerprint, std::string(serverRoot && *serverRoot ? serverRoot : "/etc/cups") + "/lpoptions");
    if (const char* home = std::getenv("HOME"); home && *home)
        AddFileStamp(fingerprint, std::string(home) + "/.cups/lpoptions");

    static const char* const kAttributes[] = {"printer-name", "printer-type", "printer-config-change-time"};
    const std::time_t asked = std::time(nullptr);
    cups::TIpp request = cups::NewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kAttributes)), nullptr, kAttributes);
    cups::TIpp response;
    try {
        response = cups::DoRequest(std::move(request));
    } catch (const cups::ECups& e) {
        // A scheduler without queues answers "not found".
        if (e.Status() != IPP_STATUS_ERROR_NOT_FOUND) throw;
        settling = false;
        return fingerprint + "no queues";
    }
    int newestChange = 0;
    for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr; attr = ippNextAttribute(response.get())) {
        const char* name = ippGetName(attr);
        if (!name) {
            fingerprint += ';';  // the next printer's group
            continue;
        }
        const std::string_view which = name;
        if (which == "printer-name") {
            fingerprint += ippGetString(attr, 0, nullptr);
        } else if (which == "printer-type" || which == "printer-config-change-time") {
            const int value = ippGetInteger(attr, 0);
            fingerprint += "," + std::to_string(value);
            if (which == "printer-config-change-time") newestChange = std::max(newestChange, value);
        }
    }
    settling = static_cast<long long>(newestChange) >= static_cast<long long>(asked);
    return fingerprint;
}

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
    bool settling = true;
    std::string fingerprint;
    try {
        fingerprint = QueuesFingerprint(settling);
    } catch (const cups::ECups&) {
        settling = true;  // unchecked: the list below is asked afresh
    }
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(lock_);
        if (!settling && queues_ && fingerprint == fingerprint_ && now - listedAt_ < kMaxListAge) return queues_;
    }
    // Built after the fingerprint was taken, so the list is never older than
    // the state it is stored under: a change in between only costs a rebuild.
    std::shared_ptr<const TQueueList> fresh = ListQueuesAsTheProcessIsNow();
    std::lock_guard guard(lock_);
    details_.clear();
    if (settling) {
        fingerprint_.clear();
        queues_.reset();
    } else {
        fingerprint_ = std::move(fingerprint);
        listedAt_ = now;
        queues_ = fresh;
    }
    return fresh;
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
    fingerprint_.clear();
    queues_.reset();
    details_.clear();
}

}  // namespace kalv
