#include "printer/CupsIpp.h"

#include "printer/SpoolerSession.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kalv::cups {

namespace {

// One open connection and what is known of it.
struct TOpenConnection {
    THttp http;
    // The scheduler has answered on it, so it accepted it: a new connection
    // may be closed unanswered when the scheduler has too many clients.
    bool answered = false;
    // The scheduler it goes to, as cupsServer() and ippPort() named it.
    std::string server;
    int port = 0;
    std::chrono::steady_clock::time_point idleSince;
};

// An idle connection the scheduler has not closed: nothing to read, not even
// the end. (cupsd closes idle clients after its Timeout, and at restart.)
bool IdleAndOpen(http_t* http) {
    if (httpGetState(http) != HTTP_STATE_WAITING) return true;  // mid-request: its owner reads on
    const int callersErrno = errno;  // libcups reads errno for some of its messages
    char byte = 0;
    const ssize_t peeked = recv(httpGetFd(http), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    const bool open = peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    errno = callersErrno;
    return open;
}

// The connection goes to the scheduler the calling thread is now told to use.
bool ToCurrentServer(const TOpenConnection& connection) {
    return connection.server == cupsServer() && connection.port == ippPort();
}

bool StillUsable(const TOpenConnection& connection) {
    return connection.http && ToCurrentServer(connection) && IdleAndOpen(connection.http.get());
}

// An idle connection unused this long is closed rather than kept.
constexpr auto kIdleLife = std::chrono::seconds(30);

// Every scheduler connection of the service but those of NewConnection: the
// places taken (connections lent out and idle ones), and the idle ones.
// Never freed: threads may still give connections back while the process exits.
class TConnectionPool {
public:
    static TConnectionPool& Instance() {
        static auto* pool = new TConnectionPool;
        return *pool;
    }

    // An idle connection to the current scheduler that is still open, or a new
    // one. Waits for a free place when `mayWait`; takes one beyond the bound
    // otherwise.
    TOpenConnection Acquire(bool mayWait) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectionWaitMs);
        std::unique_lock guard(lock_);
        for (;;) {
            CloseExpired(guard);
            if (!idle_.empty()) {
                TOpenConnection connection = std::move(idle_.back());
                idle_.pop_back();
                guard.unlock();
                if (StillUsable(connection)) return connection;
                connection.http.reset();
                guard.lock();
                FreePlace();
                continue;
            }
            if (taken_ < kSchedulerConnections || !mayWait) {
                ++taken_;
                guard.unlock();
                return Open();
            }
            if (freed_.wait_until(guard, deadline) == std::cv_status::timeout && idle_.empty() &&
                taken_ >= kSchedulerConnections)
                throw ECups(IPP_STATUS_ERROR_BUSY, "No connection to the print service became free within " +
                                                       std::to_string(kConnectionWaitMs / 1000) + " seconds");
        }
    }

    // Kept for the next taker when it is open and between requests, and no
    // place was taken beyond the bound; closed otherwise.
    void GiveBack(TOpenConnection connection) {
        const bool reusable = connection.http && httpGetState(connection.http.get()) == HTTP_STATE_WAITING &&
                              IdleAndOpen(connection.http.get());
        std::unique_lock guard(lock_);
        if (reusable && taken_ <= kSchedulerConnections) {
            connection.idleSince = std::chrono::steady_clock::now();
            idle_.push_back(std::move(connection));
            freed_.notify_one();
            return;
        }
        FreePlace();
        guard.unlock();
        connection.http.reset();
    }

    // A connection lent out was closed.
    void Closed() {
        std::lock_guard guard(lock_);
        FreePlace();
    }

    int Taken() {
        std::lock_guard guard(lock_);
        return taken_;
    }

private:
    TOpenConnection Open() {
        TOpenConnection connection;
        try {
            connection.http.reset(NewConnection());
        } catch (...) {
            Closed();
            throw;
        }
        connection.server = cupsServer();
        connection.port = ippPort();
        return connection;
    }

    void FreePlace() {
        --taken_;
        freed_.notify_one();
    }

    // The oldest idle connections are first in the list.
    void CloseExpired(std::unique_lock<std::mutex>& guard) {
        const auto now = std::chrono::steady_clock::now();
        std::vector<TOpenConnection> expired;
        while (!idle_.empty() && now - idle_.front().idleSince > kIdleLife) {
            expired.push_back(std::move(idle_.front()));
            idle_.erase(idle_.begin());
            FreePlace();
        }
        if (expired.empty()) return;
        guard.unlock();
        expired.clear();
        guard.lock();
    }

    std::mutex lock_;
    std::condition_variable freed_;
    int taken_ = 0;
    std::vector<TOpenConnection> idle_;
};

// The places a thread holds: its own connection and its documents'. A thread
// holding one never waits for another, so threads cannot wait on each other.
using TPlacesHeld = std::shared_ptr<std::atomic<int>>;

struct TThreadLease {
    TOpenConnection connection;
    int leases = 0;
    // Taken outside any lease: the thread keeps it until it lets it go.
    bool pinned = false;
    TPlacesHeld held = std::make_shared<std::atomic<int>>(0);
    ~TThreadLease() {
        if (connection.http) {
            connection.http.reset();
            TConnectionPool::Instance().Closed();
        }
    }
};

thread_local TThreadLease threadLease;

void GiveBackThreadConnection() {
    if (!threadLease.connection.http || threadLease.pinned) return;
    --*threadLease.held;
    TConnectionPool::Instance().GiveBack(std::move(threadLease.connection));
    threadLease.connection = {};
}

// The request ended with nothing from the scheduler: no IPP answer, no HTTP status.
bool Unanswered(http_t* http, const ipp_t* response) {
    return !response && httpGetStatus(http) == HTTP_STATUS_ERROR;
}

// A copy to send again: cupsDoRequest frees the request it sends.
TIpp CopyRequest(ipp_t* request) {
    TIpp copy(ippNew());
    ippSetOperation(copy.get(), ippGetOperation(request));
    ippSetRequestId(copy.get(), ippGetRequestId(request));
    int minor = 0;
    const int major = ippGetVersion(request, &minor);
    ippSetVersion(copy.get(), major, minor);
    ippCopyAttributes(copy.get(), request, 0, nullptr, nullptr);
    return copy;
}

ECups UnreachableScheduler(int systemError) {
    return ECups(IPP_STATUS_ERROR_SERVICE_UNAVAILABLE,
                 std::string("Unable to connect to the print service: ") + std::strerror(systemError), systemError);
}

// The statuses libcups gives a request that never reached the scheduler.
bool MayBeUnreachable(ipp_status_t status) {
    return status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_INTERNAL;
}

// Asking why a connection failed need not wait as long as the connection
// did: a scheduler slower than this to answer is reported as timed out.
constexpr int kReasonProbeTimeoutMs = 5000;

// libcups' errno after a failed connect is not the connect's own (it closes
// sockets and tries other addresses on the way), so the reason is asked anew.
[[noreturn]] void ThrowFailure(ipp_status_t status, const std::string& message) {
    if (MayBeUnreachable(status)) {
        if (const int error = SchedulerConnectError(kReasonProbeTimeoutMs); error != 0)
            throw UnreachableScheduler(error);
    }
    throw ECups(status, message);
}

}  // namespace

void ThrowAsSpoolerError(const ECups& error, const std::string& printerName) {
    if (error.Unreachable()) throw ESpoolerUnavailable(error.SystemError(), printerName);
    throw error;
}

http_t* NewConnection() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusySchedulerPatienceMs);
    for (int attempt = 0;; ++attempt) {
        http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
        if (http) return http;
        const int leftOver = errno;
        const int error = SchedulerConnectError(kReasonProbeTimeoutMs);
        // EAGAIN: the scheduler's queue of connections not yet accepted is
        // full (it is busy, or at its client limit), not gone; none (the
        // probe got in): it was so a moment ago.
        if ((error == EAGAIN || error == 0) && PauseBeforeRetry(attempt, deadline)) continue;
        throw UnreachableScheduler(error != 0 ? error : leftOver != 0 ? leftOver : EHOSTDOWN);
    }
}

TPooledConnection::TPooledConnection(TPooledConnection&& other) noexcept
    : http_(std::exchange(other.http_, nullptr)), heldByThread_(std::move(other.heldByThread_)) {}

TPooledConnection& TPooledConnection::operator=(TPooledConnection&& other) noexcept {
    if (this != &other) {
        reset();
        http_ = std::exchange(other.http_, nullptr);
        heldByThread_ = std::move(other.heldByThread_);
    }
    return *this;
}

void TPooledConnection::reset() {
    if (!http_) return;
    httpClose(std::exchange(http_, nullptr));
    --*heldByThread_;
    heldByThread_.reset();
    TConnectionPool::Instance().Closed();
}

TConnectionLease::TConnectionLease() { ++threadLease.leases; }

TConnectionLease::~TConnectionLease() {
    if (--threadLease.leases == 0) GiveBackThreadConnection();
}

int SchedulerConnectionsTaken() { return TConnectionPool::Instance().Taken(); }

http_t* ThreadConnection() {
    if (threadLease.connection.http && !StillUsable(threadLease.connection)) ResetThreadConnection();
    if (!threadLease.connection.http) {
        threadLease.connection = TConnectionPool::Instance().Acquire(*threadLease.held == 0);
        ++*threadLease.held;
        threadLease.pinned = threadLease.leases == 0;
    }
    return threadLease.connection.http.get();
}

void ResetThreadConnection() {
    if (!threadLease.connection.http) return;
    threadLease.connection = {};
    threadLease.pinned = false;
    --*threadLease.held;
    TConnectionPool::Instance().Closed();
}

TPooledConnection TakeThreadConnection() {
    const TConnectionLease lease;
    ThreadConnection();
    if (!threadLease.connection.answered) {
        // One light request the scheduler must answer: any answer will do.
        TIpp request = NewRequest(IPP_OP_CUPS_GET_DEFAULT);
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                     "printer-name");
        try {
            DoRequest(std::move(request));
        } catch (const ECups&) {
            if (!threadLease.connection.answered) throw;
        }
    }
    // The place goes with the connection: the thread still holds it.
    TPooledConnection taken;
    taken.http_ = threadLease.connection.http.release();
    taken.heldByThread_ = threadLease.held;
    threadLease.connection = {};
    threadLease.pinned = false;
    return taken;
}

void ReturnThreadConnection(TPooledConnection connection) {
    if (!connection) return;
    TOpenConnection open;
    open.http.reset(std::exchange(connection.http_, nullptr));
    open.answered = true;
    open.server = cupsServer();
    open.port = ippPort();
    --*connection.heldByThread_;
    connection.heldByThread_.reset();
    TConnectionPool::Instance().GiveBack(std::move(open));
}

bool SchedulerBusy(http_t* http) {
    return cupsLastError() == IPP_STATUS_ERROR_BUSY || httpGetStatus(http) == HTTP_STATUS_SERVICE_UNAVAILABLE;
}

bool PauseBeforeRetry(int attempt, std::chrono::steady_clock::time_point deadline) {
    const auto pause = std::chrono::milliseconds(std::min(10 << std::min(attempt, 6), 500));
    if (std::chrono::steady_clock::now() + pause > deadline) return false;
    std::this_thread::sleep_for(pause);
    return true;
}

std::string LastFailure(http_t* http) {
    if (http && httpGetStatus(http) == HTTP_STATUS_ERROR) {
        const int error = httpError(http);
        if (error == 0 || error == EPIPE) return "The print service closed the connection without answering";
        return std::strerror(error);
    }
    const char* text = cupsLastErrorString();
    return text && *text ? text : ippErrorString(cupsLastError());
}

namespace {

// The largest answer read: a list of every queue with all its attributes is
// a few megabytes at most.
constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;

// An answer held in memory, parsed by ippReadIO.
struct TAnswerBytes {
    std::vector<char> bytes;
    std::size_t offset = 0;
};

ssize_t ReadAnswerBytes(void* context, ipp_uchar_t* buffer, size_t length) {
    auto& answer = *static_cast<TAnswerBytes*>(context);
    const std::size_t count = std::min(length, answer.bytes.size() - answer.offset);
    std::memcpy(buffer, answer.bytes.data() + answer.offset, count);
    answer.offset += count;
    return static_cast<ssize_t>(count);
}

// The body of an HTTP 200 answer, in large reads; false when the connection
// failed or the body is too large (the connection is then left mid-answer).
bool ReadAnswerBody(http_t* http, std::vector<char>& body) {
    char chunk[32768];
    for (;;) {
        const ssize_t count = httpRead2(http, chunk, sizeof(chunk));
        if (count == 0) return true;
        if (count < 0 || body.size() + static_cast<std::size_t>(count) > kMaxAnswerBytes) return false;
        body.insert(body.end(), chunk, chunk + count);
    }
}

struct TAnswer {
    TIpp response;
    ipp_status_t status = IPP_STATUS_ERROR_INTERNAL;
    // The scheduler's status-message, or why there is no answer.
    std::string message;
    // Nothing came back: no IPP answer and no HTTP status.
    bool unanswered = false;
};

// What libcups made of the request it sent itself.
TAnswer LibcupsAnswer(http_t* http, TIpp response) {
    TAnswer answer;
    answer.status = cupsLastError();
    answer.unanswered = Unanswered(http, response.get());
    answer.message = LastFailure(http);
    answer.response = std::move(response);
    return answer;
}

// The connection failed mid-request, or the answer was cut short or was no
// IPP: it is not reused.
TAnswer ConnectionFailed(http_t* http) {
    TAnswer answer;
    answer.unanswered = true;
    const int error = httpError(http);
    const bool closedByScheduler = error == 0 || error == EPIPE || error == ECONNRESET;
    answer.message =
        closedByScheduler ? "The print service closed the connection without answering" : std::strerror(error);
    return answer;
}

// cupsDoRequest, with the answer read in one go. libcups parses an answer
// straight off the socket once what came with the HTTP header is used up: one
// recv per tag, name length, name, value length and value, hundreds of system
// calls for a batch of events. Here the body is read in large reads and
// parsed from memory. Any answer but HTTP 200 (authentication, an upgrade to
// TLS, an HTTP error) means the scheduler did not carry the request out, and
// the request is handed to cupsDoRequest, which deals with all of them.
TAnswer SendRequest(http_t* http, TIpp request, const char* resource) {
    http_status_t status = cupsSendRequest(http, request.get(), resource, ippLength(request.get()));
    if (status == HTTP_STATUS_CONTINUE || status == HTTP_STATUS_OK) {
        do {
            status = httpUpdate(http);
        } while (status == HTTP_STATUS_CONTINUE);
    }
    if (status == HTTP_STATUS_ERROR) return ConnectionFailed(http);
    if (status != HTTP_STATUS_OK) {
        httpFlush(http);
        return LibcupsAnswer(http, TIpp(cupsDoRequest(http, CopyRequest(request.get()).release(), resource)));
    }
    TAnswerBytes body;
    TIpp response(ippNew());
    ipp_state_t state = IPP_STATE_ERROR;
    if (ReadAnswerBody(http, body.bytes)) {
        while ((state = ippReadIO(&body, ReadAnswerBytes, 1, nullptr, response.get())) != IPP_STATE_DATA)
            if (state == IPP_STATE_ERROR) break;
    }
    if (state == IPP_STATE_ERROR) {
        // The scheduler said 200: it has carried the request out, so the
        // request is not sent again, though the connection is not reused.
        TAnswer cutShort = ConnectionFailed(http);
        cutShort.unanswered = false;
        return cutShort;
    }
    TAnswer answer;
    answer.status = ippGetStatusCode(response.get());
    answer.message = GetString(response.get(), "status-message", IPP_TAG_TEXT);
    if (answer.message.empty()) answer.message = ippErrorString(answer.status);
    answer.response = std::move(response);
    return answer;
}

}  // namespace

TIpp DoRequest(TIpp request, const char* resource) {
    const TConnectionLease lease;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusySchedulerPatienceMs);
    for (int attempt = 0;; ++attempt) {
        http_t* http = ThreadConnection();
        const bool fresh = !threadLease.connection.answered;
        TIpp again = CopyRequest(request.get());
        TAnswer answer = SendRequest(http, std::move(request), resource);
        const ipp_status_t status = answer.status;
        const bool unanswered = answer.unanswered;
        if (!unanswered) threadLease.connection.answered = true;
        if (answer.response && status <= IPP_STATUS_OK_CONFLICTING) return std::move(answer.response);
        // Turned away at the door (nothing of the request was read) or told
        // the scheduler is busy: the same request goes again.
        const bool turnedAway = fresh && unanswered;
        // The answer's own status: an answer read here leaves libcups' last
        // error as it was.
        const bool busy = status == IPP_STATUS_ERROR_BUSY || httpGetStatus(http) == HTTP_STATUS_SERVICE_UNAVAILABLE;
        if ((turnedAway || busy) && PauseBeforeRetry(attempt, deadline)) {
            if (turnedAway) ResetThreadConnection();
            request = std::move(again);
            continue;
        }
        const std::string reason = answer.message;
        // A connection that failed mid-request is not reused.
        if (unanswered || status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_INTERNAL)
            ResetThreadConnection();
        ThrowFailure(status, reason);
    }
}

TIpp NewRequest(ipp_op_t operation) {
    TIpp request(ippNewRequest(operation));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    return request;
}

std::string PrinterUri(const std::string& queue) {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0, "/printers/%s",
                     queue.c_str());
    return uri;
}

std::string QueueNameOfUri(const std::string& uri) {
    char scheme[32], userpass[256], host[256], resource[1024];
    int port = 0;
    if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, userpass, sizeof userpass, host,
                        sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
        return {};
    const std::string_view path = resource;
    for (const std::string_view prefix : {"/printers/", "/classes/"})
        if (path.starts_with(prefix) && path.size() > prefix.size()) return std::string(path.substr(prefix.size()));
    return {};
}

void ThrowIfLastError(const std::string& what) {
    const ipp_status_t status = cupsLastError();
    if (status > IPP_STATUS_OK_CONFLICTING) {
        const char* text = cupsLastErrorString();
        ThrowFailure(status, what + ": " + (text && *text ? text : ippErrorString(status)));
    }
}

std::string GetString(ipp_t* ipp, const char* name, ipp_tag_t tag) {
    ipp_attribute_t* attr = ippFindAttribute(ipp, name, tag);
    const char* value = attr ? ippGetString(attr, 0, nullptr) : nullptr;
    return value ? value : "";
}

std::vector<std::string> GetStrings(ipp_t* ipp, const char* name, ipp_tag_t tag) {
    std::vector<std::string> values;
    if (ipp_attribute_t* attr = ippFindAttribute(ipp, name, tag)) {
        for (int i = 0, n = ippGetCount(attr); i < n; ++i)
            if (const char* value = ippGetString(attr, i, nullptr)) values.emplace_back(value);
    }
    return values;
}

int GetInteger(ipp_t* ipp, const char* name, ipp_tag_t tag, int fallback) {
    ipp_attribute_t* attr = ippFindAttribute(ipp, name, tag);
    return attr ? ippGetInteger(attr, 0) : fallback;
}

}  // namespace kalv::cups
