// The service's outgoing HTTP(S) client (libcurl): downloads of print files a
// job names by URL, and IPP messages a page posts to a network printer.
//
// Every call makes its own connection, so calls from different threads share
// nothing but the configuration store they read.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kalv::server {

inline constexpr std::string_view kIppContentType = "application/ipp";
inline constexpr std::int32_t kHttpSocketTimeoutMs = 20000;
// The IPP port, for ipp and ipps URIs that name none.
inline constexpr std::uint16_t kIppDefaultPort = 631;
inline constexpr long kMaxRedirects = 10;

// A printer URI that a page may post an IPP message to, parsed once: the site
// check and the connection both use these parts, so no text can be read one
// way by the check and another way by the client.
struct TDeviceUri {
    // As the URI parser gives it: an IPv6 address in brackets, letters as written.
    std::string host;
    // The port named in the URI; 0 when it names none and the scheme's own
    // port (80, 443, or kIppDefaultPort for ipp and ipps) is used.
    std::uint16_t namedPort = 0;
    // What is posted to: http for ipp, https for ipps, with port 631 named
    // when an ipp or ipps URI names none.
    std::string url;
};

// A device URI that is not a plain http, https, ipp or ipps URI. The message
// names the URI and the reason.
class EDeviceUri : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Parses a device URI with libcurl's URL parser. Refuses, with EDeviceUri,
// anything but scheme://host[:port][/path][?query] with the scheme http,
// https, ipp or ipps (any letter case): a user name or password, a fragment,
// a percent-encoded host or zone, spaces, control characters, backslashes or
// other bytes outside printable ASCII, and a port outside 1 to 65535.
TDeviceUri ParseDeviceUri(std::string_view uri);

// The answer to an IPP message: the HTTP status (0 when no response arrived)
// and the response body.
struct IPPResult {
    std::int32_t code = 0;
    std::vector<std::uint8_t> data;
};

enum class TProxyAuth { None, Ntlm, Digest, Basic };

// The proxy a download goes through.
struct THttpProxy {
    std::string host;
    std::int32_t port = 0;  // 0: the port inside host, else libcurl's default
    std::string user;
    std::string password;
    TProxyAuth auth = TProxyAuth::None;
};

// What a download may reach, and for how long.
struct TDownloadLimits {
    // Asked about the URL and about each redirect's target before it is
    // connected to: why it must not be, or empty when it may.
    std::function<std::string(const std::string& url)> refuseHop;
    // The whole download, redirects and the second attempt included; zero: none.
    std::chrono::milliseconds totalTime{0};
    // Asked while the download runs; true ends it at once.
    std::function<bool()> cancelled;
};

// A download's end: the status as Get gives it, and why a limit ended it
// early (a refused hop, the time, a cancellation), empty when none did.
struct TDownloadResult {
    std::int32_t status = 0;
    std::string stopped;
};

class HTTPClient {
public:
    // log: where attempts, failures, redirects and proxy detection are
    // written; without one nothing is logged.
    explicit HTTPClient(std::shared_ptr<spdlog::logger> log = nullptr);

    // Downloads the URL (http or https) into output, through the proxy the
    // configuration names, following up to kMaxRedirects redirects. Returns
    // the HTTP status of the response, or 0 when no complete response
    // arrived; output may then hold part of a body. Never raises for network
    // failures.
    std::int32_t Get(const std::string& url, std::ostream& output);
    // The same within the limits; a download a limit ends answers status 0
    // and says why.
    TDownloadResult Get(const std::string& url, std::ostream& output, const TDownloadLimits& limits);

    // Posts the IPP message to the printer without a proxy and without
    // following redirects. A message that may have left is never sent a
    // second time. Never raises for network failures: code 0 and no data when
    // no response arrived.
    IPPResult PostIPP(const TDeviceUri& printer, std::int32_t timeoutMs, const std::string& userName,
                      const std::string& password, std::span<const std::uint8_t> message);
    // The same for a URI text; throws EDeviceUri as ParseDeviceUri does.
    IPPResult PostIPP(const std::string& uri, std::int32_t timeoutMs, const std::string& userName,
                      const std::string& password, std::span<const std::uint8_t> message);

private:
    void Log(const std::string& line) const;
    std::optional<THttpProxy> SelectProxy(const std::string& url) const;

    // Extra request header lines; none are added in this system.
    std::vector<std::string> headers_;
    std::shared_ptr<spdlog::logger> log_;
};

// "<internal name> <version> Linux"
std::string UserAgent();

// "Basic " and the Base64 of "user:password"; empty when either is empty.
std::string BasicAuthorization(std::string_view userName, std::string_view password);

// "NTLM", "DIGEST" and "BASIC" (exactly so) select their scheme; anything else
// none.
TProxyAuth ProxyAuthFromSetting(std::string_view setting);

// Why the site lists do not let a download reach the URL's host and port (the
// port as the URL names it, none when it names none), naming the entry that
// would admit it; empty when they do. A URL that cannot be read is refused.
std::string AllowListRefusal(const std::string& url);

// The URL with any user name and password left out, for the log.
std::string UrlForLog(const std::string& url);

// The addresses of the host from the DNS servers of /etc/resolv.conf, asked
// directly (A and AAAA records) rather than through the system's name
// service; IPv6 addresses in brackets. Empty when there are none.
std::vector<std::string> QueryDnsAddresses(const std::string& host);

}  // namespace kalv::server
