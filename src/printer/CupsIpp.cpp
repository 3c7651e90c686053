#include "printer/CupsIpp.h"

#include "printer/SpoolerSession.h"

#include <cerrno>
#include <cstring>

namespace kalv::cups {

namespace {

struct THttpDeleter {
    void operator()(http_t* http) const { httpClose(http); }
};

thread_local std::unique_ptr<http_t, THttpDeleter> threadConnection;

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
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
    if (!http) {
        const int leftOver = errno;
        const int error = SchedulerConnectError(kReasonProbeTimeoutMs);
        throw UnreachableScheduler(error != 0 ? error : leftOver != 0 ? leftOver : EHOSTDOWN);
    }
    return http;
}

http_t* ThreadConnection() {
    if (!threadConnection) threadConnection.reset(NewConnection());
    return threadConnection.get();
}

void ResetThreadConnection() { threadConnection.reset(); }

TIpp DoRequest(TIpp request, const char* resource) {
    http_t* http = ThreadConnection();
    TIpp response(cupsDoRequest(http, request.release(), resource));
    const ipp_status_t status = cupsLastError();
    if (!response || status > IPP_STATUS_OK_CONFLICTING) {
        // A connection that failed mid-request is not reused.
        if (status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_INTERNAL)
            ResetThreadConnection();
        const char* text = cupsLastErrorString();
        ThrowFailure(status, text && *text ? text : ippErrorString(status));
    }
    return response;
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
