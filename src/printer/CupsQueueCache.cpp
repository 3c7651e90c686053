#include "printer/CupsQueueCache.h"

#include "printer/CupsIpp.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <optional>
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
    const cups::TConnectionLease lease;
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

// Whether the queue's name is one a user default names: LPDEST, PRINTER or
// a Default line of an lpoptions file. It is the default then when it exists
// (CUPS falls back to the scheduler's default only for one that does not).
bool NamedAsUserDefault(const std::string& queue) {
    const auto names = [&](std::string_view value) {
        return value.substr(0, value.find('/')) == queue;
    };
    for (const char* variable : {"LPDEST", "PRINTER"})
        if (const char* value = std::getenv(variable); value && names(value)) return true;
    const char* serverRoot = std::getenv("CUPS_SERVERROOT");
    std::vector<std::string> files{std::string(serverRoot && *serverRoot ? serverRoot : "/etc/cups") + "/lpoptions"};
    if (const char* home = std::getenv("HOME"); home && *home) files.push_back(std::string(home) + "/.cups/lpoptions");
    for (const std::string& path : files) {
        std::ifstream file(path);
        for (std::string line; std::getline(file, line);) {
            if (line.rfind("Default ", 0) != 0) continue;
            const std::string_view rest = std::string_view(line).substr(8);
            if (names(rest.substr(0, rest.find(' ')))) return true;
        }
    }
    return false;
}

// One queue as read again after an event: its listing (the default flag
// unset), its state, and whether it is the default now.
struct TReadQueue {
    std::unique_ptr<cups_dest_t, TDestsDeleter> dest{nullptr, TDestsDeleter{1}};
    std::string state;
    bool isDefault = false;
};

// Null when the queue cannot be read; `gone` when the scheduler says it has
// no such queue. On a thread of its own, for the client-side defaults as they
// are now (see above).
std::optional<TReadQueue> ReadQueueAsTheProcessIsNow(const std::string& name, bool& gone) {
    gone = false;
    const std::string server = cupsServer();
    const int port = ippPort();
    std::optional<TReadQueue> read;
    std::thread([&] {
        try {
            cupsSetServer(server.c_str());
            ippSetPort(port);
            cups::TIpp request = cups::NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
            ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                         cups::PrinterUri(name).c_str());
            ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                          static_cast<int>(std::size(kQueueStateAttributes)), nullptr, kQueueStateAttributes);
            // The state first: the destination read after it is never older.
            const cups::TIpp response = cups::DoRequest(std::move(request));
            const int type = cups::GetInteger(response.get(), "printer-type");
            TReadQueue queue;
            queue.state = QueueState(type, cups::GetInteger(response.get(), "printer-config-change-time"));
            const cups::TConnectionLease lease;
            queue.dest.reset(cupsGetNamedDest(cups::ThreadConnection(), name.c_str(), nullptr));
            if (!queue.dest) {
                gone = cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND;
                return;
            }
            queue.isDefault = (type & CUPS_PRINTER_DEFAULT) != 0 || NamedAsUserDefault(name);
            read = std::move(queue);
        } catch (const cups::ECups& e) {
            gone = e.Status() == IPP_STATUS_ERROR_NOT_FOUND;
        } catch (const std::exception&) {
        }
    }).join();
    return read;
}

// Where a queue goes in a list: the default first, the others in the order
// CUPS lists them (by name, ignoring case).
TQueueList::iterator PlaceOf(TQueueList& list, const TQueueListing& queue) {
    if (queue.isDefault) return list.begin();
    auto it = list.begin();
    if (it != list.end() && (*it)->isDefault) ++it;
    return std::find_if(it, list.end(), [&](const auto& other) {
        return strcasecmp(other->name.c_str(), queue.name.c_str()) > 0;
    });
}

// A queue an event named, read again: `read` is empty when it is gone. False
// when it cannot be read.
bool ReadChangedQueue(const std::string& name, bool deleted, std::optional<TReadQueue>& read) {
    read.reset();
    if (deleted) return true;
    bool gone = false;
    // An event read after the queue went again (it often is: events come in
    // batches) finds it gone, as a later event will say.
    read = ReadQueueAsTheProcessIsNow(name, gone);
    return read || gone;
}

// The list with the queue as read again, or without it when it is gone; false
// (the list untouched) when the default flag moved with the change: CUPS picks
// the default among all queues, so only the whole list can say which it is.
bool PutReadQueue(TQueueList& list, const std::string& name, std::optional<TReadQueue>& read) {
    const auto old = std::find_if(list.begin(), list.end(), [&](const auto& q) { return q->name == name; });
    const bool wasDefault = old != list.end() && (*old)->isDefault;
    if ((read ? read->isDefault : false) != wasDefault) return false;
    if (old != list.end()) list.erase(old);
    if (read) {
        read->dest->is_default = wasDefault ? 1 : 0;
        auto listing = MakeQueueListing(*read->dest);
        list.insert(PlaceOf(list, *listing), std::move(listing));
    }
    return true;
}

// How many changes heard while a list is taken are read into it; more, and
// the list is taken again.
constexpr std::size_t kMaxChangesReadIntoAList = 16;
// How many changes are noted for the lists under way at most.
constexpr std::size_t kMaxChangesHeard = 64;
// How many rounds of reading them in, each for the changes heard during the
// previous one.
constexpr int kMaxChangeRounds = 3;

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

bool Holds(const TQueueList& list, const std::string& queueName) {
    return std::any_of(list.begin(), list.end(), [&](const auto& queue) { return queue->name == queueName; });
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

std::shared_ptr<const TQueueList> TCupsQueueCache::FollowedList(const std::string& client) const {
    const auto now = std::chrono::steady_clock::now();
    if (queues_ && followToken_ != 0 && listFollowToken_ == followToken_ && now < followedUntil_ &&
        now - listedAt_ < kMaxListAge && client == fingerprint_.client)
        return queues_;
    return nullptr;
}

std::shared_ptr<const TQueueList> TCupsQueueCache::Queues() {
    NoteAsked();
    return Queues(false);
}

void TCupsQueueCache::NoteAsked() {
    lastAsked_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    std::lock_guard guard(askedLock_);
    if (onAsked_) onAsked_();
}

void TCupsQueueCache::SetAskedListener(const void* owner, std::function<void()> onAsked) {
    std::lock_guard guard(askedLock_);
    askedOwner_ = owner;
    onAsked_ = std::move(onAsked);
}

void TCupsQueueCache::RemoveAskedListener(const void* owner) {
    std::lock_guard guard(askedLock_);
    if (askedOwner_ != owner) return;
    askedOwner_ = nullptr;
    onAsked_ = nullptr;
}

std::chrono::steady_clock::time_point TCupsQueueCache::LastAsked() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastAsked_.load(std::memory_order_relaxed)));
}

std::shared_ptr<const TQueueList> TCupsQueueCache::Queues(bool ownCheck) {
    TToken token = 0;
    std::uint64_t generation = 0;
    std::uint64_t changesSeen = 0;
    {
        const std::string client = ClientFingerprint();
        std::lock_guard guard(lock_);
        if (!ownCheck)
            if (auto followed = FollowedList(client)) return followed;
        token = followToken_;
        generation = generation_;
        changesSeen = changeSerial_;
        ++listingsUnderWay_;
    }
    struct TListingEnds {
        TCupsQueueCache& cache;
        ~TListingEnds() {
            std::lock_guard guard(cache.lock_);
            if (--cache.listingsUnderWay_ == 0) cache.changesHeard_.clear();
        }
    } listingEnds{*this};

    TFingerprint fingerprint;
    try {
        fingerprint = TakeFingerprint();
    } catch (const cups::ECups&) {
        // Unchecked (no scheduler state): the list below is asked afresh and not kept.
    }
    const auto now = std::chrono::steady_clock::now();
    std::function<void()> listingTaken;
    {
        std::lock_guard guard(lock_);
        listingTaken = listingTakenHook_;
        if (queues_ && fingerprint.Same(fingerprint_) && now - listedAt_ < kMaxListAge) {
            // Found as it was after the follower began: from now on its word is enough.
            if (token != 0 && generation == generation_) listFollowToken_ = token;
            return queues_;
        }
    }
    // Built after the fingerprint was taken, so the list is never older than
    // the state it is stored under: a change in between only costs a rebuild.
    std::shared_ptr<const TQueueList> fresh = ListQueuesAsTheProcessIsNow();
    if (listingTaken) listingTaken();
    for (int round = 0;; ++round) {
        std::vector<TChangeHeard> changes;
        {
            std::lock_guard guard(lock_);
            // An invalidation heard while the list was taken may be missing
            // from it. A list taken in the second of a change is kept only on
            // a follower's word: the follower hears a later change in that
            // second, the fingerprint would not.
            const bool checked = !fingerprint.scheduler.empty() && generation == generation_;
            changes = ChangesHeardSinceLocked(changesSeen);
            changesSeen = changeSerial_;
            const bool current = changes.empty();
            const bool patchable = changes.size() <= kMaxChangesReadIntoAList && round < kMaxChangeRounds;
            if (!checked || current || !patchable) {
                const bool keep = checked && current && (!fingerprint.settling || token != 0);
                LandLocked(fresh, std::move(fingerprint), keep, token, now);
                return fresh;
            }
        }
        // Changes were heard while it was taken: the queues they name are read
        // again, as for a list held, rather than taking hundreds again.
        auto patched = std::make_shared<TQueueList>(*fresh);
        if (!ReadChangesInto(*patched, fingerprint, changes)) {
            std::lock_guard guard(lock_);
            LandLocked(fresh, std::move(fingerprint), false, token, now);
            return fresh;
        }
        fresh = std::move(patched);
    }
}

void TCupsQueueCache::LandLocked(std::shared_ptr<const TQueueList> fresh, TFingerprint fingerprint, bool keep,
                                 TToken token, std::chrono::steady_clock::time_point listedAt) {
    details_.clear();
    if (!keep) {
        DropHeldLocked();
        return;
    }
    fingerprint_ = std::move(fingerprint);
    listedAt_ = listedAt;
    queues_ = std::move(fresh);
    listFollowToken_ = token;
    heldHasChangesUpTo_ = changeSerial_;
}

bool TCupsQueueCache::ReadChangesInto(TQueueList& list, TFingerprint& fingerprint,
                                      const std::vector<TChangeHeard>& changes) {
    for (const TChangeHeard& change : changes) {
        const auto known = fingerprint.queues.find(change.name);
        if (change.state && known != fingerprint.queues.end() && known->second == *change.state) continue;
        std::optional<TReadQueue> read;
        if (!ReadChangedQueue(change.name, false, read) || !PutReadQueue(list, change.name, read)) return false;
        if (read)
            fingerprint.queues[change.name] = read->state;
        else
            fingerprint.queues.erase(change.name);
        // The scheduler's fingerprint no longer describes the list: only the
        // follower's word keeps it.
        fingerprint.settling = true;
    }
    return true;
}

std::uint64_t TCupsQueueCache::NoteChangeLocked(const std::string& name, std::optional<std::string> state) {
    ++changeSerial_;
    if (listingsUnderWay_ == 0) return changeSerial_;
    if (changesHeard_.size() < kMaxChangesHeard) {
        changesHeard_.push_back({changeSerial_, name, std::move(state)});
    } else {
        // More than the lists under way could read in: they are taken again.
        ++generation_;
        changesHeard_.clear();
    }
    return changeSerial_;
}

std::vector<TCupsQueueCache::TChangeHeard> TCupsQueueCache::ChangesHeardSinceLocked(std::uint64_t serial) const {
    std::vector<TChangeHeard> changes;
    for (const TChangeHeard& change : changesHeard_) {
        if (change.serial <= serial) continue;
        const auto same =
            std::find_if(changes.begin(), changes.end(), [&](const auto& c) { return c.name == change.name; });
        if (same == changes.end()) {
            changes.push_back(change);
        } else if (same->state != change.state) {
            // Reconfigured, deleted or changed more than once: read again.
            same->state.reset();
        }
    }
    return changes;
}

std::shared_ptr<const TQueueList> TCupsQueueCache::QueuesFor(const std::string& queueName) {
    NoteAsked();
    std::shared_ptr<const TQueueList> trusted;
    std::string recorded;
    {
        const std::string client = ClientFingerprint();
        std::lock_guard guard(lock_);
        const auto it = fingerprint_.queues.find(queueName);
        if (auto followed = FollowedList(client)) {
            // A queue the list does not hold may be new: only the scheduler can say.
            if (Holds(*followed, queueName)) return followed;
        } else if (queues_ && it != fingerprint_.queues.end() && !fingerprint_.settling &&
                   client == fingerprint_.client && std::chrono::steady_clock::now() - listedAt_ < kMaxListAge) {
            trusted = queues_;
            recorded = it->second;
        }
    }
    if (!trusted) return Queues(true);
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
        return Queues(true);  // gone, or not a queue of this scheduler: the whole list says which
    }
    const int changedAt = cups::GetInteger(response.get(), "printer-config-change-time");
    const std::string state = QueueState(cups::GetInteger(response.get(), "printer-type"), changedAt);
    if (cups::GetString(response.get(), "printer-name") != queueName || state != recorded || Settling(changedAt, asked))
        return Queues(true);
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

void TCupsQueueCache::SetListingTakenHook(std::function<void()> hook) {
    std::lock_guard guard(lock_);
    listingTakenHook_ = std::move(hook);
}

std::shared_ptr<const TQueueList> TCupsQueueCache::Held() {
    std::lock_guard guard(lock_);
    return queues_;
}

void TCupsQueueCache::Recheck() {
    {
        std::lock_guard guard(lock_);
        if (!queues_ || followToken_ == 0 || listFollowToken_ == followToken_) return;
    }
    Queues(true);
}

void TCupsQueueCache::Invalidate() {
    std::lock_guard guard(lock_);
    ForgetLocked();
}

void TCupsQueueCache::ForgetLocked() {
    ++generation_;
    DropHeldLocked();
}

void TCupsQueueCache::DropHeldLocked() {
    fingerprint_ = {};
    queues_.reset();
    listFollowToken_ = 0;
    details_.clear();
}

void TCupsQueueCache::Patch(const std::string& name, bool deleted) {
    std::shared_ptr<const TQueueList> held;
    std::uint64_t serial = 0;
    {
        std::lock_guard guard(lock_);
        details_.erase(name);
        // Lists being taken now read the queue again when they land.
        serial = NoteChangeLocked(name, std::nullopt);
        if (!queues_ || listFollowToken_ == 0 || listFollowToken_ != followToken_) {
            DropHeldLocked();
            return;
        }
        held = queues_;
    }
    std::optional<TReadQueue> read;
    if (!ReadChangedQueue(name, deleted, read)) {
        Invalidate();
        return;
    }
    auto patched = std::make_shared<TQueueList>(*held);
    const bool defaultKept = PutReadQueue(*patched, name, read);
    std::lock_guard guard(lock_);
    if (queues_ != held) {
        // Replaced meanwhile: a list taken since has this change; one patched
        // for another change beside this one may not.
        if (heldHasChangesUpTo_ < serial) DropHeldLocked();
        return;
    }
    if (!defaultKept) {
        ForgetLocked();
        return;
    }
    if (read)
        fingerprint_.queues[name] = read->state;
    else
        fingerprint_.queues.erase(name);
    // The scheduler's fingerprint no longer describes the list: only the
    // follower's word keeps it.
    fingerprint_.settling = true;
    queues_ = std::move(patched);
}

TCupsQueueCache::TToken TCupsQueueCache::FollowBegan() {
    static std::atomic<TToken> lastToken{0};
    std::lock_guard guard(lock_);
    followToken_ = ++lastToken;
    followedUntil_ = {};
    return followToken_;
}

void TCupsQueueCache::FollowConfirmed(TToken token, TTime trustedUntil) {
    std::lock_guard guard(lock_);
    if (token != 0 && token == followToken_) followedUntil_ = std::max(followedUntil_, trustedUntil);
}

void TCupsQueueCache::FollowLost(TToken token) {
    std::lock_guard guard(lock_);
    if (token != 0 && token == followToken_) followToken_ = 0;
}

void TCupsQueueCache::QueueStateChanged(const std::string& name, int printerType, int configChangedAt) {
    std::unique_lock guard(lock_);
    std::string state = QueueState(printerType, configChangedAt);
    const auto it = fingerprint_.queues.find(name);
    if (!queues_ || (it != fingerprint_.queues.end() && it->second == state)) {
        // Lists being taken now read the queue again unless they found it so.
        NoteChangeLocked(name, std::move(state));
        return;
    }
    guard.unlock();
    Patch(name, false);
}

}  // namespace kalv
