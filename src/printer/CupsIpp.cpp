#include "printer/CupsIpp.h"

#include <cerrno>
#include <cstring>

namespace kalv::cups {

namespace {

struct THttpDeleter {
    void operator()(http_t* http) const { httpClose(http); }
};

thread_local std::unique_ptr<http_t, THttpDeleter> threadConnection;

}  // namespace

http_t* ThreadConnection() {
    if (!threadConnection) {
        http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
        if (!http)
            throw ECups(IPP_STATUS_ERROR_SERVICE_UNAVAILABLE,
                        std::string("Unable to connect to the print service: ") + std::strerror(errno));
        threadConnection.reset(http);
    }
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
        throw ECups(status, text && *text ? text : ippErrorString(status));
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
        throw ECups(status, what + ": " + (text && *text ? text : ippErrorString(status)));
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
