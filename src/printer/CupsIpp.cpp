#include "printer/CupsIpp.h"

#include "printer/SpoolerSession.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace kalv::cups {

namespace {

struct TThreadConnection {
    THttp http;
    // The scheduler has answered on it, so it accepted it: a new connection
    // may be closed unanswered when the scheduler has too many clients.
    bool answered = false;
    // The scheduler it goes to, as cupsServer() and ippPort() named it.
    std::string server;
    int port = 0;
};

thread_local TThreadConnection threadConnection;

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

// The thread's connection goes to the scheduler the thread is now told to use.
bool ToCurrentServer() {
    return threadConnection.server == cupsServer() && threadConnection.port == ippPort();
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

http_t* ThreadConnection() {
    http_t* kept = threadConnection.http.get();
    if (kept && (!IdleAndOpen(kept) || !ToCurrentServer())) ResetThreadConnection();
    if (!threadConnection.http) {
        threadConnection.http.reset(NewConnection());
        threadConnection.answered = false;
        threadConnection.server = cupsServer();
        threadConnection.port = ippPort();
    }
    return threadConnection.http.get();
}

void ResetThreadConnection() { threadConnection = {}; }

THttp TakeThreadConnection() {
    ThreadConnection();
    if (!threadConnection.answered) {
        // One light request the scheduler must answer: any answer will do.
        TIpp request = NewRequest(IPP_OP_CUPS_GET_DEFAULT);
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                     "printer-name");
        try {
            DoRequest(std::move(request));
        } catch (const ECups&) {
            if (!threadConnection.answered) throw;
        }
    }
    THttp taken = std::move(threadConnection.http);
    ResetThreadConnection();
    return taken;
}

void ReturnThreadConnection(THttp http) {
    if (!http || httpGetState(http.get()) != HTTP_STATE_WAITING) return;
    threadConnection.http = std::move(http);
    threadConnection.answered = true;
    threadConnection.server = cupsServer();
    threadConnection.port = ippPort();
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusySchedulerPatienceMs);
    for (int attempt = 0;; ++attempt) {
        http_t* http = ThreadConnection();
        const bool fresh = !threadConnection.answered;
        TIpp again = CopyRequest(request.get());
        TAnswer answer = SendRequest(http, std::move(request), resource);
        const ipp_status_t status = answer.status;
        const bool unanswered = answer.unanswered;
        if (!unanswered) threadConnection.answered = true;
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
