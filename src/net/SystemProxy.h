// Which proxy the system's settings name for a URL, for the HTTP client when
// the configuration asks for automatic proxy detection.
//
// The answer comes from libproxy, which reads the desktop's and the
// environment's proxy settings and runs WPAD or a proxy auto-config script when
// those settings call for them; it also applies the settings' bypass rules, so
// a bypassed URL simply gets no proxy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kalv::server {

struct TProxyInfo {
    // The proxies libproxy named for the URL, best first, as "scheme://host:port"
    // entries joined with ";" ("direct://" for a direct connection). Any user
    // name and password inside an entry are left out.
    std::string proxyList;
    // Bypass rules are applied by the lookup itself; this stays empty.
    std::string bypassList;
    // True when the list is the system's answer for the URL.
    bool fromAutoDetect = false;
    // The first HTTP proxy of the list; empty when the URL goes direct.
    std::string host;
    std::int32_t port = 0;  // 0 when the entry names none
};

// Result codes of GetSystemProxy; the HTTP client names each in its log.
inline constexpr std::int32_t kProxyLookupOk = 0;
inline constexpr std::int32_t kProxyScriptError = 12166;
inline constexpr std::int32_t kProxyScriptDownloadFailed = 12167;
inline constexpr std::int32_t kProxyDetectionFailed = 12180;

// Fills info for the URL (cleared first). kProxyLookupOk, or
// kProxyDetectionFailed when the system's lookup gave no answer at all. Never
// raises.
std::int32_t GetSystemProxy(std::string_view url, TProxyInfo& info);

// Builds info from the lookup's entries (libproxy's "scheme://[user@]host[:port][/]"
// texts): the list without user names and passwords, and host and port of the
// first entry, when it is an HTTP proxy. A first entry of "direct://" means no
// proxy; entries of schemes the HTTP client cannot speak to (socks...) are
// skipped.
void FillProxyInfo(const char* const* entries, TProxyInfo& info);

// One proxy entry taken apart; scheme lower-cased, empty parts when absent.
struct TProxyEntry {
    std::string scheme;
    std::string host;  // an IPv6 address keeps its brackets
    std::int32_t port = 0;
};
TProxyEntry ParseProxyEntry(std::string_view entry);
// The entry without its user name and password.
std::string StripProxyCredentials(std::string_view entry);

}  // namespace kalv::server
