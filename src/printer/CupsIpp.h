// The small layer every CUPS caller shares: a small pool of connections to the
// scheduler lent to threads, owning wrappers for IPP messages, and CUPS errors
// turned into exceptions in CUPS's own words.
#pragma once

#include <cups/cups.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kalv::cups {

// A request CUPS refused or could not carry. `Status()` is the IPP status
// (IPP_STATUS_ERROR_SERVICE_UNAVAILABLE when the scheduler cannot be reached).
class ECups : public std::runtime_error {
public:
    ECups(ipp_status_t status, const std::string& message, int systemError = 0)
        : std::runtime_error(message), status_(status), systemError_(systemError) {}
    ipp_status_t Status() const { return status_; }
    // The scheduler could not be reached at all (not even to refuse).
    bool Unreachable() const { return systemError_ != 0; }
    // Why not: the errno of connecting to it; 0 when it was reached.
    int SystemError() const { return systemError_; }

private:
    ipp_status_t status_;
    int systemError_;
};

// The spooler's error (ESpoolerUnavailable) naming `printerName` when the
// scheduler could not be reached; `error` itself otherwise.
[[noreturn]] void ThrowAsSpoolerError(const ECups& error, const std::string& printerName);

struct TIppDeleter {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using TIpp = std::unique_ptr<ipp_t, TIppDeleter>;

struct THttpCloser {
    void operator()(http_t* http) const { httpClose(http); }
};
using THttp = std::unique_ptr<http_t, THttpCloser>;

// A connection of the caller's own to the scheduler named by cupsServer(),
// outside the shared pool below; throws ECups (Unreachable) when there is none.
// The caller closes it.
http_t* NewConnection();

// The service holds at most this many scheduler connections at once (a
// thread that already holds one may open one more rather than wait, so that
// no thread ever waits for a connection while holding one). The scheduler
// takes 100 clients by default, counting every program of the machine: a
// burst of jobs queues for these instead of crowding the others out.
inline constexpr int kSchedulerConnections = 8;

// How long a thread waits for one of them before its request fails.
inline constexpr int kConnectionWaitMs = 120000;

// One scheduler connection of the shared pool, owned outside any thread's
// lease (a document's stream). Closing it, or giving it back, frees its place.
class TPooledConnection {
public:
    TPooledConnection() = default;
    ~TPooledConnection() { reset(); }
    TPooledConnection(TPooledConnection&& other) noexcept;
    TPooledConnection& operator=(TPooledConnection&& other) noexcept;
    TPooledConnection(const TPooledConnection&) = delete;
    TPooledConnection& operator=(const TPooledConnection&) = delete;

    http_t* get() const { return http_; }
    explicit operator bool() const { return http_ != nullptr; }
    // Closes the connection and frees its place.
    void reset();

private:
    friend TPooledConnection TakeThreadConnection();
    friend void ReturnThreadConnection(TPooledConnection connection);
    http_t* http_ = nullptr;
    // The places its thread holds, which this one is counted in.
    std::shared_ptr<std::atomic<int>> heldByThread_;
};

// While one lives on a thread, the thread keeps its connection
// (ThreadConnection) from one call to the next; when the last one ends, the
// connection goes back to the pool for any thread. Every use of
// ThreadConnection() in the service is inside one; a thread using it outside
// keeps its connection until ResetThreadConnection or its end.
class TConnectionLease {
public:
    TConnectionLease();
    ~TConnectionLease();
    TConnectionLease(const TConnectionLease&) = delete;
    TConnectionLease& operator=(const TConnectionLease&) = delete;
};

// The calling thread's connection to the scheduler named by cupsServer()
// (CUPS_SERVER, client.conf or the local socket), from the shared pool:
// libcups connections are not thread-safe, so a connection serves one thread
// at a time. It is reopened after a failure and when the scheduler has closed
// it while it was idle. A thread holding no connection waits for a free place
// (kConnectionWaitMs at most); throws ECups when none comes or the scheduler
// cannot be reached.
http_t* ThreadConnection();

// Closes the calling thread's connection, so the next call reconnects.
void ResetThreadConnection();

// The pool's places taken now: connections lent out and idle ones.
int SchedulerConnectionsTaken();

// Hands the thread's connection over to one document's stream, so that no
// other call lands inside the stream (those take another connection). It is
// one the scheduler has answered on and that is still open: a connection the
// scheduler turns away unanswered (cupsd closes those over its per-host
// client limit at once) never carries a job. Throws ECups like DoRequest.
TPooledConnection TakeThreadConnection();

// Gives a document's connection back to the pool once its stream ended
// cleanly: the next request or document of any thread goes on it.
void ReturnThreadConnection(TPooledConnection connection);

// Sends `request` (taking ownership) to `resource` ("/", "/jobs", "/admin",
// "/printers/NAME") on the thread's connection (under a lease); throws ECups
// when the scheduler answers an error or cannot be reached. Never returns null.
// A new connection the scheduler closes before answering, and a "busy"
// answer, are asked again (on a new connection) for up to
// kBusySchedulerPatience.
TIpp DoRequest(TIpp request, const char* resource = "/");

// How long a request waits for a scheduler that turns it away as busy.
inline constexpr int kBusySchedulerPatienceMs = 10000;

// The scheduler answered the last request on `http` that it is too busy
// (server-error-busy, or HTTP 503): the same request may be sent again.
bool SchedulerBusy(http_t* http);

// Waits a little longer at each try (`attempt` from 0) before a busy scheduler
// is asked again; false, without waiting, once `deadline` would be passed.
bool PauseBeforeRetry(int attempt, std::chrono::steady_clock::time_point deadline);

// Why the last request on `http` failed, in the print system's words. A
// connection that ended with no answer says so: libcups' own text is then
// built from an errno of 0 ("Success").
std::string LastFailure(http_t* http);

// A new request with the operation attributes every request carries
// (attributes-charset, attributes-natural-language, requesting-user-name).
TIpp NewRequest(ipp_op_t operation);

// "ipp://localhost/printers/NAME": the printer-uri of a local queue.
std::string PrinterUri(const std::string& queue);

// The queue a printer or class URI names ("ipp://host:631/printers/B%C3%BCro"
// gives "Büro"), its percent-encoding undone; empty for any other URI.
std::string QueueNameOfUri(const std::string& uri);

// Throws ECups with libcups' last error of this thread when it is an error;
// an unreachable scheduler is told apart (ECups::Unreachable) with its errno.
void ThrowIfLastError(const std::string& what);

// Attribute readers that answer a neutral value when the attribute is absent.
std::string GetString(ipp_t* ipp, const char* name, ipp_tag_t tag = IPP_TAG_ZERO);
std::vector<std::string> GetStrings(ipp_t* ipp, const char* name, ipp_tag_t tag = IPP_TAG_ZERO);
int GetInteger(ipp_t* ipp, const char* name, ipp_tag_t tag = IPP_TAG_ZERO, int fallback = 0);

}  // namespace kalv::cups
