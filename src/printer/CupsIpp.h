// The small layer every CUPS caller shares: one connection to the scheduler per
// thread, owning wrappers for IPP messages, and CUPS errors turned into
// exceptions in CUPS's own words.
#pragma once

#include <cups/cups.h>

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

// A connection of the caller's own to the scheduler named by cupsServer();
// throws ECups (Unreachable) when there is none. The caller closes it.
http_t* NewConnection();

// The calling thread's connection to the scheduler named by cupsServer()
// (CUPS_SERVER, client.conf or the local socket). libcups connections are not
// thread-safe, so each thread keeps its own; it is reopened after a failure
// and when the scheduler has closed it while it was idle.
http_t* ThreadConnection();

// Drops the calling thread's connection, so the next call reconnects.
void ResetThreadConnection();

// Hands the thread's connection over to one document's stream, so that no
// other call lands inside the stream (those open a connection of their own).
// It is one the scheduler has answered on and that is still open: a
// connection the scheduler turns away unanswered (cupsd closes those over its
// per-host client limit at once) never carries a job. Throws ECups like DoRequest.
THttp TakeThreadConnection();

// Gives a document's connection back once its stream ended cleanly: the
// thread's next request, and its next document, go on it.
void ReturnThreadConnection(THttp http);

// Sends `request` (taking ownership) to `resource` ("/", "/jobs", "/admin",
// "/printers/NAME") on the thread's connection; throws ECups when the scheduler
// answers an error or cannot be reached. Never returns null. A new connection
// the scheduler closes before answering, and a "busy" answer, are asked again
// (on a new connection) for up to kBusySchedulerPatience.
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

// Throws ECups with libcups' last error of this thread when it is an error;
// an unreachable scheduler is told apart (ECups::Unreachable) with its errno.
void ThrowIfLastError(const std::string& what);

// Attribute readers that answer a neutral value when the attribute is absent.
std::string GetString(ipp_t* ipp, const char* name, ipp_tag_t tag = IPP_TAG_ZERO);
std::vector<std::string> GetStrings(ipp_t* ipp, const char* name, ipp_tag_t tag = IPP_TAG_ZERO);
int GetInteger(ipp_t* ipp, const char* name, ipp_tag_t tag = IPP_TAG_ZERO, int fallback = 0);

}  // namespace kalv::cups
