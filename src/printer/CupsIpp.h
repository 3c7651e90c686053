// The small layer every CUPS caller shares: one connection to the scheduler per
// thread, owning wrappers for IPP messages, and CUPS errors turned into
// exceptions in CUPS's own words.
#pragma once

#include <cups/cups.h>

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

// A connection of the caller's own to the scheduler named by cupsServer();
// throws ECups (Unreachable) when there is none. The caller closes it.
http_t* NewConnection();

// The calling thread's connection to the scheduler named by cupsServer()
// (CUPS_SERVER, client.conf or the local socket). libcups connections are not
// thread-safe, so each thread keeps its own; it is reopened after a failure.
http_t* ThreadConnection();

// Drops the calling thread's connection, so the next call reconnects.
void ResetThreadConnection();

// Sends `request` (taking ownership) to `resource` ("/", "/jobs", "/admin",
// "/printers/NAME") on the thread's connection; throws ECups when the scheduler
// answers an error or cannot be reached. Never returns null.
TIpp DoRequest(TIpp request, const char* resource = "/");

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
