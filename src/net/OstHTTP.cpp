/*
 * Sends HTTP requests through libcurl: downloads into a stream, and IPP messages posted to a
 * printer. Get and PostIPP fill a TRequest and hand it to Run, which tries it through Perform with
 * the system's resolver and, when that failed before any body bytes moved, once more with
 * addresses asked of the DNS servers. During a transfer libcurl calls OnHeaderLine, OnBody,
 * OnRequestBody and OnProgress, which share one TTransfer and leave in its TAttempt what Run
 * decides by. Device URIs, allow-list checks and logged URLs go through libcurl's URL parser as
 * well.
 */
#include "net/OstHTTP.h"

#include "core/AppIdentity.h"
#include "core/AppUtils.h"
#include "core/ConfigManager.h"
#include "core/SiteLists.h"
#include "net/SystemProxy.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>

namespace kalv::server {

namespace {

inline constexpr std::string_view kOsResolver = "(using OS DNS Resolver)";
inline constexpr std::string_view kDirectResolver = "(using proprietary DNS Resolver)";
inline constexpr std::string_view kRedirectLog = "HTTP Redirect: ";
inline constexpr std::string_view kDownloadCancelled = "the download was cancelled";
// Handed to libcurl through data(), which works because a literal ends in a null byte; a view cut
// out of a longer text would not do.
inline constexpr std::string_view kAllowedProtocols = "http,https";
inline constexpr std::string_view kUserAgentOs = "Linux";
// libcurl's port for a proxy that names none.
inline constexpr long kCurlDefaultProxyPort = 1080;
// Compared with a scheme already in lower case, so entries must be in lower case too.
inline constexpr std::array<std::string_view, 4> kDeviceUriSchemes = {"http", "https", "ipp", "ipps"};

// The pointer's type picks the matching release function, so one deleter serves every libcurl
// object here. Texts that libcurl allocates must go back through curl_free, not delete or free.
struct TCurlFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
    void operator()(char* text) const { curl_free(text); }
};
using TCurl = std::unique_ptr<CURL, TCurlFree>;
using TCurlList = std::unique_ptr<curl_slist, TCurlFree>;
using TCurlUrl = std::unique_ptr<CURLU, TCurlFree>;
using TCurlText = std::unique_ptr<char, TCurlFree>;

// A static's initialiser runs once even when several threads arrive together, and the others wait
// for it. Perform calls this before it creates a handle.
void InitCurlOnce() {
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initialised;
}

// System leaves the lookup to libcurl; DirectDns makes Perform look the host up first and give
// libcurl the answer as a ready entry.
enum class TResolver { System, DirectDns };

// Run passes the same request to both attempts, so an attempt must not change it. The method, body
// and limits are only borrowed and must live until Run returns.
struct TRequest {
    std::string_view method;  // "GET" or "POST"
    std::string url;
    long timeoutMs = kHttpSocketTimeoutMs;
    bool followRedirects = false;
    std::optional<THttpProxy> proxy;
    std::vector<std::string> headers;
    std::span<const std::uint8_t> body;  // POST only
    // Takes response body bytes; false stops the transfer.
    std::function<bool(const char* bytes, std::size_t size)> sink;
    // What the download may reach and for how long; none for an IPP message.
    const TDownloadLimits* limits = nullptr;
    // Fixed once before the first attempt, so both attempts share one span of time. It means
    // something only when HasTotalTime holds.
    std::chrono::steady_clock::time_point deadline{};
};

// Success is told by `ok`, not by `status`: a transfer cut off halfway can carry status 200 and
// still have failed, while a complete 404 answer counts as ok.
struct TAttempt {
    bool ok = false;
    std::int32_t status = 0;
    std::string error;
    bool bodyReceived = false;  // response bytes went to the sink
    bool bodySent = false;      // request body bytes were handed to libcurl
    std::string stopped;        // why a limit ended the exchange
};

// What the callbacks reach through their user pointer. It holds references into Perform's frame
// and libcurl keeps its address, so it must neither move nor outlive that call.
struct TTransfer {
    const TRequest& request;
    const std::function<void(const std::string&)>& log;
    CURL* curl;
    TAttempt& attempt;
    // How much of the request body OnRequestBody has handed out so far.
    std::size_t bodyOffset = 0;
    // Taken from the latest status line, so that OnHeaderLine can tell whether a Location belongs
    // to a redirect; 0 until one has been read.
    long responseStatus = 0;
};

std::string Lower(std::string_view text) {
    std::string lower(text);
    // The unsigned char matters: std::tolower is undefined for the negative values a plain char
    // can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// Does not return, so the code after a check may rely on what was checked.
[[noreturn]] void RefuseDeviceUri(std::string_view uri, std::string_view reason) {
    throw EDeviceUri("Cannot connect to `" + std::string(uri) + "`: " + std::string(reason) + ".");
}

// A part of a parsed URL; nothing when the URL has none.
std::optional<std::string> UrlPart(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    // Any error counts as the part being absent, not just a missing part.
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK) {
        return std::nullopt;
    }
    // Takes ownership before the copy, so the text is freed even if building the string throws.
    const TCurlText owner(text);
    return std::string(text ? text : "");
}

// The refusals that need only the text: libcurl would quietly accept or
// repair these ("http:/host", percent-encoded hosts), and a reader other than
// libcurl (a person, a browser) could take them for another host.
void CheckDeviceUriText(std::string_view uri, std::string_view scheme, std::string_view authority) {
    // Leaves the characters from '!' (0x21) to '~' (0x7E) except the backslash. An empty URI gets
    // past this test and falls at the scheme test below.
    if (!std::all_of(uri.begin(), uri.end(), [](unsigned char c) { return c > 0x20 && c < 0x7F && c != '\\'; })) {
        RefuseDeviceUri(uri, "a device URI must not hold spaces, control characters, backslashes or non-ASCII text");
    }
    // A URI without "://" arrives with an empty scheme, so "http:/host" is refused here.
    if (std::find(kDeviceUriSchemes.begin(), kDeviceUriSchemes.end(), scheme) == kDeviceUriSchemes.end()) {
        RefuseDeviceUri(uri, "only plain http, https, ipp and ipps URIs are allowed");
    }
    // libcurl reads "http:///printer" as the host "printer".
    if (authority.empty()) {
        RefuseDeviceUri(uri, "it names no host");
    }
    if (authority.find('@') != std::string_view::npos) {
        RefuseDeviceUri(uri, "a device URI must not hold a user name or password; send them as user_name and password");
    }
    if (authority.find('%') != std::string_view::npos) {
        RefuseDeviceUri(uri, "the host must be written without percent-encoding");
    }
    if (uri.find('#') != std::string_view::npos) {
        RefuseDeviceUri(uri, "a device URI must not hold a fragment (#)");
    }
}

// Returns 0 for a URI that names no port, which is why a written port of 0 has to be refused
// rather than returned.
std::uint16_t NamedPort(std::string_view uri, const std::optional<std::string>& text) {
    if (!text) {
        return 0;
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The whole text must be digits: "63x" stops the conversion before the x and is refused. A
    // number too large for `value` comes back as an error.
    if (error != std::errc() || end != text->data() + text->size() || value < 1 || value > 65535) {
        RefuseDeviceUri(uri, "its port is not a number from 1 to 65535");
    }
    return static_cast<std::uint16_t>(value);
}

std::string_view Trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    // For " /a\r\n" the first kept character is at 1 and the last at 2, which gives a length of 2
    // and the text "/a". The last one is sure to exist, since the first was found.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// libcurl follows the Location of every 3xx answer.
bool IsRedirect(long status) { return status >= 300 && status < 400; }

// An empty answer means go on. Get asks it about the first URL and OnHeaderLine about every
// redirect target, so one rule covers the whole chain.
std::string RefusedHop(const TRequest& request, const std::string& url) {
    if (!request.limits || !request.limits->refuseHop) return {};
    return request.limits->refuseHop(url);
}

// A totalTime of zero means no limit. The deadline is then simply the moment Get began, so ask
// this before comparing anything with the deadline.
bool HasTotalTime(const TRequest& request) { return request.limits && request.limits->totalTime.count() > 0; }

// Parts of a second are dropped: 1500 ms reads as "1 s".
std::string TimeLimitText(const TDownloadLimits& limits) {
    return "it did not finish within " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.totalTime).count()) + " s";
}

// The absolute URL a Location value leads to from the current URL.
std::string ResolveLocation(const char* current, std::string_view location) {
    const TCurlUrl url(curl_url());
    const std::string target(location);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, current, 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, target.c_str(), 0) != CURLUE_OK) {
        return target;
    }
    char* resolved = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK) {
        return target;
    }
    const TCurlText owner(resolved);
    return resolved;
}

// libcurl ends the transfer when the returned count differs from the count it offered, so 0 for a
// non-empty block reports a failed sink.
std::size_t OnBody(char* bytes, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<TTransfer*>(user);
    const std::size_t length = size * count;
    // Noted before the sink runs: even a block the sink fails on may be partly written, and must
    // keep Run from trying again.
    transfer.attempt.bodyReceived = transfer.attempt.bodyReceived || length > 0;
    return transfer.request.sink(bytes, length) ? length : 0;
}

// Called until the body is used up. A body of 40000 bytes read through a 16384-byte buffer goes
// out as 16384, 16384 and 7232 bytes.
std::size_t OnRequestBody(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<TTransfer*>(user);
    const std::span<const std::uint8_t> body = transfer.request.body;
    // The subtraction cannot wrap, because the offset grows only by lengths already held to what
    // was left.
    const std::size_t length = std::min(size * count, body.size() - transfer.bodyOffset);
    std::memcpy(buffer, body.data() + transfer.bodyOffset, length);
    transfer.bodyOffset += length;
    transfer.attempt.bodySent = transfer.attempt.bodySent || length > 0;
    return length;
}

// Each redirect is logged as libcurl meets it, so a chain shows every hop, and
// checked before libcurl follows it: a refused one ends the transfer here.
std::size_t OnHeaderLine(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<TTransfer*>(user);
    const std::size_t length = size * count;
    // libcurl's buffer has no terminating null and the line still carries its line end, so the
    // length must come from the arguments.
    const std::string_view line(buffer, length);
    // Each response of a chain opens with its own status line, which replaces the status of the
    // one before. In "HTTP/1.1 302 Found" the three characters after the first space give 302.
    if (line.rfind("HTTP/", 0) == 0) {
        const std::size_t space = line.find(' ');
        transfer.responseStatus =
            space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
        return length;
    }
    const std::size_t colon = line.find(':');
    // Header names are compared in lower case because HTTP ignores their case. When redirects are
    // not followed, as for IPP messages, a Location is passed over without a log line or a check.
    if (!transfer.request.followRedirects || !IsRedirect(transfer.responseStatus) ||
        colon == std::string_view::npos || Lower(line.substr(0, colon)) != "location") {
        return length;
    }
    char* effective = nullptr;
    curl_easy_getinfo(transfer.curl, CURLINFO_EFFECTIVE_URL, &effective);
    // A relative Location refers to the URL that sent it, which after a first redirect is no
    // longer the request's own URL.
    const std::string current = effective ? effective : transfer.request.url;
    const std::string target = ResolveLocation(current.c_str(), Trim(line.substr(colon + 1)));
    transfer.log(std::string(kRedirectLog) + UrlForLog(current) + " -> " + UrlForLog(target));
    if (std::string refusal = RefusedHop(transfer.request, target); !refusal.empty()) {
        // The reason must be stored here: to libcurl the 0 returned below is only a failed write,
        // while Run reads `stopped` to know that no second attempt may follow.
        transfer.attempt.stopped = std::move(refusal);
        return 0;
    }
    return length;
}

// Polled by libcurl about once a second, and more often while bytes move.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<TTransfer*>(user);
    const TDownloadLimits* limits = transfer.request.limits;
    // Returning 0 lets the transfer go on, anything else aborts it. Without limits or without a
    // `cancelled` function there is nothing to ask.
    if (!limits || !limits->cancelled || !limits->cancelled()) return 0;
    transfer.attempt.stopped = std::string(kDownloadCancelled);
    return 1;
}

// Takes its own copy because inet_pton does not accept the brackets a URL puts round an IPv6
// address: "[::1]" is tested as "::1".
bool IsIpLiteral(std::string host) {
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // Large enough for either family: an IPv4 address needs 4 of its 16 bytes. Only the success of
    // the conversion is used.
    in6_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// Host and port of a URL; the scheme's port when it names none.
bool SplitUrl(const std::string& text, bool defaultPort, std::string& host, long& port) {
    const TCurlUrl url(curl_url());
    char* part = nullptr;
    // Guessing the scheme lets a proxy be written as a bare "proxy:8080".
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK) {
        return false;
    }
    // The temporary owner frees libcurl's text at the end of the statement, after the copy has
    // been made.
    host = TCurlText(part).get();
    part = nullptr;
    // When no port is found, `port` keeps the caller's value. Without the default-port flag that
    // happens for every URL that names none.
    if (curl_url_get(url.get(), CURLUPART_PORT, &part, defaultPort ? CURLU_DEFAULT_PORT : 0) ==
        CURLUE_OK) {
        port = std::atol(TCurlText(part).get());
    }
    return true;
}

// A CURLOPT_RESOLVE entry for the host libcurl connects to first (the proxy
// when there is one), with the addresses the DNS servers give for it. Empty
// when the host is an address already; error set when DNS has no address.
std::string DirectDnsEntry(const TRequest& request, std::string& error) {
    std::string host;
    long port = 0;
    if (request.proxy) {
        // Put in first, because SplitUrl leaves the port alone when the proxy's text names none.
        port = kCurlDefaultProxyPort;
        if (!SplitUrl(request.proxy->host, false, host, port)) {
            return {};
        }
        if (request.proxy->port > 0) {
            port = request.proxy->port;
        }
    } else if (!SplitUrl(request.url, true, host, port)) {
        // No error is set here: the attempt goes on without an entry, and libcurl reports what is
        // wrong with the URL itself.
        return {};
    }
    if (IsIpLiteral(host)) {
        return {};
    }
    const std::vector<std::string> addresses = QueryDnsAddresses(host);
    if (addresses.empty()) {
        error = "Could not resolve host: " + host;
        return {};
    }
    // The form is host:port:address,address. libcurl uses an entry only for a connection to
    // exactly that host and port, so a wrong port would make it look the name up as usual.
    std::string entry = host + ":" + std::to_string(port) + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        entry += (i ? "," : "") + addresses[i];
    }
    return entry;
}

long CurlProxyAuth(TProxyAuth auth) {
    switch (auth) {
        case TProxyAuth::Ntlm: return CURLAUTH_NTLM;
        case TProxyAuth::Digest: return CURLAUTH_DIGEST;
        case TProxyAuth::Basic: return CURLAUTH_BASIC;
        // Named instead of a default label, so that a compiler can warn when a new enumerator is
        // not handled.
        case TProxyAuth::None: break;
    }
    return CURLAUTH_NONE;
}

void ApplyProxy(CURL* curl, const std::optional<THttpProxy>& proxy) {
    if (!proxy) {
        // Not even the environment's proxy: the settings decide alone.
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        return;
    }
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy->host.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    // A port of 0 or less means none was set, and the choice is left to the proxy's text or
    // libcurl's default.
    if (proxy->port > 0) {
        curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(proxy->port));
    }
    // With None, a configured user name and password stay out of the handle altogether.
    if (proxy->auth != TProxyAuth::None) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CurlProxyAuth(proxy->auth));
    }
}

// Settings of every request: protocols, version, time-outs, TLS, proxy.
void ApplyConnectionSettings(CURL* handle, const TRequest& request, const std::string& userAgent) {
    // The stall time below takes whole seconds, so this rounds up: 1500 ms becomes 2 s. At least 1
    // is needed, because 0 would switch the stall check off.
    const long timeoutSeconds = std::max(1L, (request.timeoutMs + 999) / 1000);
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its time-outs, which does not go together with several
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols.data());
    // Redirects have a protocol list of their own; this one keeps a Location from leading to
    // another protocol.
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols.data());
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
    // The socket time-out: connecting, and any stretch without a byte moving.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, request.timeoutMs);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, timeoutSeconds);
    // The machine's trusted roots, validity and host name are checked (the
    // defaults, stated here on purpose); SNI goes out for host names only.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 asks that the certificate be issued for the host being contacted.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // This sets the lowest version accepted; TLS 1.3 can still be agreed on.
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    ApplyProxy(handle, request.proxy);
}

// The method, header lines, body and the callbacks that see the exchange.
// The returned list must outlive the transfer.
TCurlList ApplyMessage(CURL* handle, const TRequest& request, TTransfer& transfer) {
    TCurlList headers;
    for (const std::string& line : request.headers) {
        // Appending returns the head of the list, which is new when the list was empty. Releasing
        // before the call and resetting after it keeps one owner throughout.
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    if (request.method == "POST") {
        // No "Expect: 100-continue" pause before the body.
        headers.reset(curl_slist_append(headers.release(), "Expect:"));
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        // The cast is needed because the option is read from variadic arguments as a curl_off_t.
        // With the size known beforehand, the body need not be sent in chunks.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        // The body goes through a callback rather than as one block, which is how `bodySent`
        // records whether any of it was handed over.
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, OnRequestBody);
        curl_easy_setopt(handle, CURLOPT_READDATA, &transfer);
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, OnHeaderLine);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    if (request.limits) {
        // libcurl leaves the progress callback uncalled unless this is switched off. Without
        // limits it stays on, so an IPP message is not polled for cancelling.
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, OnProgress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    }
    return headers;
}

TAttempt Perform(const TRequest& request, TResolver resolver,
                 const std::function<void(const std::string&)>& log) {
    InitCurlOnce();
    TAttempt attempt;
    // Measured anew for each attempt, so a second one gets only the time the first left over.
    const auto timeLeft = std::chrono::duration_cast<std::chrono::milliseconds>(request.deadline -
                                                                                std::chrono::steady_clock::now());
    if (HasTotalTime(request) && timeLeft.count() <= 0) {
        attempt.stopped = TimeLimitText(*request.limits);
        return attempt;
    }
    TCurlList resolveList;
    // The lookup comes before the handle is made; if it finds no address, the attempt ends with
    // its error and nothing has been sent.
    if (resolver == TResolver::DirectDns) {
        const std::string entry = DirectDnsEntry(request, attempt.error);
        if (!attempt.error.empty()) {
            return attempt;
        }
        // An empty entry without an error means there is nothing to override, as for a host given
        // as an address; libcurl then connects as usual.
        if (!entry.empty()) {
            resolveList.reset(curl_slist_append(nullptr, entry.c_str()));
        }
    }
    // Created after the resolve list and so destroyed before it: libcurl uses that list without
    // copying it.
    const TCurl curl(curl_easy_init());
    if (!curl) {
        attempt.error = "The HTTP library could not be initialised.";
        return attempt;
    }
    CURL* handle = curl.get();
    TTransfer transfer{request, log, handle, attempt};
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    const std::string userAgent = UserAgent();
    ApplyConnectionSettings(handle, request, userAgent);
    if (resolveList) {
        curl_easy_setopt(handle, CURLOPT_RESOLVE, resolveList.get());
    }
    if (HasTotalTime(request)) {
        // Covers the whole transfer, redirects included. The early return above ensures a value
        // over 0, which matters because libcurl reads 0 as no limit.
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLeft.count()));
    }
    const TCurlList headers = ApplyMessage(handle, request, transfer);

    const CURLcode result = curl_easy_perform(handle);
    long status = 0;
    // Asked for after a failure too, since the log line gives the status; it stays 0 when no
    // answer came.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    attempt.status = static_cast<std::int32_t>(status);
    attempt.ok = result == CURLE_OK;
    if (!attempt.ok) {
        // The buffer holds the more exact text, but libcurl does not fill it for every failure;
        // the general text of the code stands in then.
        attempt.error = errorText[0] ? errorText : curl_easy_strerror(result);
    }
    // libcurl reports a stall and the end of the total time with the same code, so the clock
    // decides which it was. A refusal or cancellation already noted keeps its own reason.
    if (!attempt.ok && attempt.stopped.empty() && HasTotalTime(request) &&
        std::chrono::steady_clock::now() >= request.deadline) {
        attempt.stopped = TimeLimitText(*request.limits);
    }
    return attempt;
}

std::string FailureLine(std::string_view method, std::string_view resolver, const std::string& url,
                        const TAttempt& attempt) {
    return "Failed HTTP " + std::string(method) + " request to " + std::string(resolver) + ": " +
           UrlForLog(url) + " - HTTP Code: " + std::to_string(attempt.status) +
           " - Error: " + attempt.error;
}

// The request with the system's resolver, and once more with direct DNS
// queries when that failed before anything of the exchange could matter: a
// second attempt would otherwise add to a body already written, or send a
// message (a print job, say) twice; nor is an exchange a limit ended tried
// again. The status of a failed exchange is 0.
TDownloadResult Run(const TRequest& request, const std::function<void(const std::string&)>& log) {
    const std::string method(request.method);
    log("Init HTTP " + method + " request to " + std::string(kOsResolver) + ": " + UrlForLog(request.url));
    const TAttempt first = Perform(request, TResolver::System, log);
    if (first.ok) {
        // Any complete answer ends here, a 404 or 500 included; judging the status is left to the
        // caller.
        return {first.status, {}};
    }
    log(FailureLine(method, kOsResolver, request.url, first));
    if (first.bodyReceived || first.bodySent || !first.stopped.empty()) {
        // The status is dropped even if one had arrived, so a broken download cannot pass for a
        // finished one. The reason is empty when the exchange failed by itself rather than by a
        // limit.
        return {0, first.stopped};
    }
    log("Init HTTP " + method + " request to " + std::string(kDirectResolver) + " " + UrlForLog(request.url));
    const TAttempt second = Perform(request, TResolver::DirectDns, log);
    if (second.ok) {
        return {second.status, {}};
    }
    log(FailureLine(method, kDirectResolver, request.url, second));
    return {0, second.stopped};
}

}  // namespace

HTTPClient::HTTPClient(std::shared_ptr<spdlog::logger> log) : log_(std::move(log)) {}

// A client made without a logger works the same and drops its lines.
void HTTPClient::Log(const std::string& line) const {
    if (log_) {
        log_->info(line);
    }
}

// A configured proxy host wins, and the system is asked only when there is none and auto-detection
// is on. Nothing returned means a direct connection.
std::optional<THttpProxy> HTTPClient::SelectProxy(const std::string& url) const {
    THttpProxy proxy;
    proxy.host = TConfigManager::GetString(config_key::kProxyHost, "");
    if (!proxy.host.empty()) {
        proxy.port = TConfigManager::GetInt(config_key::kProxyPort, 0);
    } else if (TConfigManager::GetBool(config_key::kProxyAutoDetect, false)) {
        TProxyInfo info;
        const std::int32_t result = GetSystemProxy(url, info);
        switch (result) {
            case kProxyLookupOk:
                // Only an auto-detected proxy is taken. Any other successful answer leaves the
                // host empty and so leads to a direct connection.
                if (info.fromAutoDetect) {
                    Log("Proxy Auto-detection result: `" + info.proxyList + "`");
                    proxy.host = info.host;
                    proxy.port = info.port;
                }
                break;
            case kProxyScriptError: Log("Error in proxy auto-config script code."); break;
            case kProxyScriptDownloadFailed: Log("Unable to download proxy auto-config script."); break;
            case kProxyDetectionFailed: Log("WPAD detection failed."); break;
            default: Log("Proxy auto-detection failed. Error: " + std::to_string(result)); break;
        }
    }
    // Every failed lookup ends here as well: it is logged, and the request goes out without a
    // proxy rather than failing.
    if (proxy.host.empty()) {
        return std::nullopt;
    }
    // The configured credentials go with a detected proxy as well as with a configured one.
    proxy.user = TConfigManager::GetString(config_key::kProxyUser, "");
    proxy.password = TConfigManager::GetString(config_key::kProxyPass, "");
    proxy.auth = ProxyAuthFromSetting(TConfigManager::GetString(config_key::kProxyAuth, ""));
    return proxy;
}

std::int32_t HTTPClient::Get(const std::string& url, std::ostream& output) {
    return Get(url, output, TDownloadLimits{}).status;
}

TDownloadResult HTTPClient::Get(const std::string& url, std::ostream& output, const TDownloadLimits& limits) {
    TRequest request;
    // Keeping a pointer to the caller's object is enough, because Run does not return before the
    // transfer is over.
    request.limits = &limits;
    request.deadline = std::chrono::steady_clock::now() + limits.totalTime;
    // The first URL is checked here, before any proxy lookup or connection, because OnHeaderLine
    // sees only redirect targets.
    if (std::string refusal = RefusedHop(request, url); !refusal.empty()) {
        Log("Refused HTTP GET request to " + UrlForLog(url) + " - Error: " + refusal);
        return {0, std::move(refusal)};
    }
    request.method = "GET";
    request.url = url;
    request.followRedirects = true;
    // Chosen for the first URL and kept for the whole chain, even when a redirect leads to another
    // host.
    request.proxy = SelectProxy(url);
    request.headers = headers_;
    // Turns false as soon as the stream fails, on a full disk for instance, which makes OnBody end
    // the transfer.
    request.sink = [&output](const char* bytes, std::size_t size) {
        output.write(bytes, static_cast<std::streamsize>(size));
        return static_cast<bool>(output);
    };
    return Run(request, [this](const std::string& line) { Log(line); });
}

IPPResult HTTPClient::PostIPP(const std::string& uri, std::int32_t timeoutMs, const std::string& userName,
                              const std::string& password, std::span<const std::uint8_t> message) {
    // A URI that is refused throws EDeviceUri here, before anything is sent.
    return PostIPP(ParseDeviceUri(uri), timeoutMs, userName, password, message);
}

IPPResult HTTPClient::PostIPP(const TDeviceUri& printer, std::int32_t timeoutMs,
                              const std::string& userName, const std::string& password,
                              std::span<const std::uint8_t> message) {
    IPPResult result;
    // What is not set below keeps its default: redirects are not followed, so a 3xx comes back as
    // the code; no proxy is used; and without limits only the socket time-out applies.
    TRequest request;
    request.method = "POST";
    request.url = printer.url;
    // Zero and negative values both mean the default time-out.
    request.timeoutMs = timeoutMs > 0 ? timeoutMs : kHttpSocketTimeoutMs;
    request.headers = headers_;
    request.headers.push_back("Content-Type: " + std::string(kIppContentType));
    request.headers.push_back("Accept: " + std::string(kIppContentType));
    if (const std::string authorization = BasicAuthorization(userName, password); !authorization.empty()) {
        request.headers.push_back("Authorization: " + authorization);
    }
    request.body = message;
    request.sink = [&result](const char* bytes, std::size_t size) {
        result.data.insert(result.data.end(), bytes, bytes + size);
        return true;
    };
    result.code = Run(request, [this](const std::string& line) { Log(line); }).status;
    // A failed exchange may have delivered part of an answer; clearing it means a code of 0 never
    // comes with data.
    if (result.code == 0) {
        result.data.clear();
    }
    return result;
}

std::string UserAgent() {
    return InternalName() + " " + GetAppVersion() + " " + std::string(kUserAgentOs);
}

TDeviceUri ParseDeviceUri(std::string_view uri) {
    const std::size_t separator = uri.find("://");
    const std::string scheme = separator == std::string_view::npos ? std::string() : Lower(uri.substr(0, separator));
    const std::string_view rest = separator == std::string_view::npos ? uri : uri.substr(separator + 3);
    CheckDeviceUriText(uri, scheme, rest.substr(0, rest.find_first_of("/?#")));

    const TCurlUrl url(curl_url());
    // The flag is needed because libcurl does not know ipp and ipps and would otherwise refuse
    // them.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(uri).c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                    CURLUE_OK) {
        RefuseDeviceUri(uri, "it is not a valid URI");
    }
    // The parser's own view must agree that nothing but host, port, path and
    // query is there.
    for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_FRAGMENT,
                                 CURLUPART_ZONEID}) {
        if (UrlPart(url.get(), part)) {
            RefuseDeviceUri(uri, "only plain http, https, ipp and ipps URIs are allowed");
        }
    }
    TDeviceUri device;
    device.host = UrlPart(url.get(), CURLUPART_HOST).value_or("");
    if (device.host.empty()) {
        RefuseDeviceUri(uri, "it names no host");
    }
    // Records what the URI itself says and stays 0 when the IPP port is filled in below, so a
    // caller can tell a written port from an assumed one.
    device.namedPort = NamedPort(uri, UrlPart(url.get(), CURLUPART_PORT));

    const bool secure = scheme == "https" || scheme == "ipps";
    curl_url_set(url.get(), CURLUPART_SCHEME, secure ? "https" : "http", 0);
    // The prefix test covers ipp and ipps. An http or https URI without a port is left as it is,
    // and libcurl uses that scheme's own port.
    if (device.namedPort == 0 && scheme.starts_with("ipp")) {
        curl_url_set(url.get(), CURLUPART_PORT, std::to_string(kIppDefaultPort).c_str(), 0);
    }
    device.url = UrlPart(url.get(), CURLUPART_URL).value_or("");
    if (device.url.empty()) {
        RefuseDeviceUri(uri, "it is not a valid URI");
    }
    return device;
}

std::string BasicAuthorization(std::string_view userName, std::string_view password) {
    // Both parts are needed; PostIPP takes the empty result as a sign to send no Authorization
    // header.
    if (userName.empty() || password.empty()) {
        return {};
    }
    const std::string credentials = std::string(userName) + ":" + std::string(password);
    // Base64 turns every 3 bytes, the last group padded, into 4 characters, and EVP_EncodeBlock
    // adds a null byte. "user:pass" has 9 bytes, so 4 * 3 + 1 = 13 are set aside, and the resize
    // below leaves the 12 that count.
    std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                        reinterpret_cast<const unsigned char*>(credentials.data()),
                                        static_cast<int>(credentials.size()));
    encoded.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return "Basic " + encoded;
}

// The match is exact: "ntlm" in lower case gives None, just like an unknown word, and ApplyProxy
// then sets no credentials.
TProxyAuth ProxyAuthFromSetting(std::string_view setting) {
    if (setting == "NTLM") return TProxyAuth::Ntlm;
    if (setting == "DIGEST") return TProxyAuth::Digest;
    if (setting == "BASIC") return TProxyAuth::Basic;
    return TProxyAuth::None;
}

// Returns an empty text when the host is allowed, otherwise the message to show, which is the
// convention RefusedHop follows too. The port stays 0 when the URL names none.
std::string AllowListRefusal(const std::string& url) {
    const TCurlUrl parsed(curl_url());
    std::string host;
    std::uint32_t port = 0;
    if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        host = UrlPart(parsed.get(), CURLUPART_HOST).value_or("");
        const std::string portText = UrlPart(parsed.get(), CURLUPART_PORT).value_or("0");
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    }
    // The site check is given an IPv6 address without its URL brackets.
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // A URL that cannot be parsed also ends here with an empty host and is refused without asking
    // the site list.
    if (host.empty()) return NotInAllowListMessage(UrlForLog(url));
    if (CheckSiteHost({host, port}) == kSiteAllowed) return {};
    return NotInAllowListMessage(port != 0 ? host + ":" + std::to_string(port) : host);
}

std::string UrlForLog(const std::string& url) {
    const TCurlUrl parsed(curl_url());
    char* user = nullptr;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_USER, &user, 0) != CURLUE_OK) {
        return url;
    }
    // Only the presence of a user name mattered, so its text is freed at once.
    curl_free(user);
    // Setting a part to null removes it from the handle.
    curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0);
    char* text = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
        return {};
    }
    const TCurlText owner(text);
    return text;
}

// Uses a resolver state of its own instead of the process-wide one, so calls on different threads
// do not share it. An empty result stands for a failed setup as well as for a host without
// addresses.
std::vector<std::string> QueryDnsAddresses(const std::string& host) {
    std::vector<std::string> addresses;
    struct __res_state state {};
    if (res_ninit(&state) != 0) {
        return addresses;
    }
    // IPv4 is asked first, so those addresses also come first in the entry DirectDnsEntry builds.
    for (const ns_type type : {ns_t_a, ns_t_aaaa}) {
        // Room for the largest DNS message, so an answer is not cut off.
        std::vector<unsigned char> answer(NS_MAXMSG);
        // The search form also tries the system's configured search domains, so a short name such
        // as "printer" can be found.
        const int size = res_nsearch(&state, host.c_str(), ns_c_in, type, answer.data(),
                                     static_cast<int>(answer.size()));
        ns_msg message{};
        // Failing for one type does not end the lookup: a host with only IPv6 addresses fails the
        // first round and is found in the second.
        if (size < 0 || ns_initparse(answer.data(), size, &message) < 0) {
            continue;
        }
        for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
            ns_rr record{};
            // An answer can also hold records of other types, such as the CNAME that leads to the
            // address; those are passed over.
            if (ns_parserr(&message, ns_s_an, i, &record) != 0 || ns_rr_type(record) != type) {
                continue;
            }
            const int family = type == ns_t_a ? AF_INET : AF_INET6;
            const std::size_t expected = type == ns_t_a ? sizeof(in_addr) : sizeof(in6_addr);
            char text[INET6_ADDRSTRLEN] = {};
            // The length is checked first because inet_ntop reads a fixed 4 or 16 bytes, whatever
            // the record holds.
            if (ns_rr_rdlen(record) == expected &&
                inet_ntop(family, ns_rr_rdata(record), text, sizeof text)) {
                // The brackets keep an IPv6 address's colons apart from those that divide the
                // fields of a resolve entry.
                addresses.push_back(family == AF_INET6 ? "[" + std::string(text) + "]" : text);
            }
        }
    }
    // The loops above skip with continue and do not return, so the state's sockets are released
    // here after every lookup that was set up.
    res_nclose(&state);
    return addresses;
}

}  // namespace kalv::server
