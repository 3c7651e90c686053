/*
 * Asks libproxy which proxies apply to a URL and reduces its answer to one host and port plus a
 * printable list. GetSystemProxy obtains the null-terminated array of entries and hands it to
 * FillProxyInfo, which runs each entry through StripProxyCredentials for the list and, until a
 * choice is made, through ParseProxyEntry for the host and port. The parsing works on views into
 * the entry and copies only the results. No state is kept between calls.
 */
#include "net/SystemProxy.h"

#include <proxy.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

namespace kalv::server {

namespace {

inline constexpr std::string_view kSchemeSeparator = "://";
inline constexpr std::string_view kDirectScheme = "direct";
inline constexpr std::string_view kHttpScheme = "http";
inline constexpr char kListSeparator = ';';

struct TProxyFactoryFree {
    void operator()(pxProxyFactory* factory) const { px_proxy_factory_free(factory); }
};

struct TProxiesFree {
    void operator()(char** proxies) const { px_proxy_factory_free_proxies(proxies); }
};

std::string ToLower(std::string_view text) {
    std::string lower(text);
    // std::tolower is undefined for negative values, so each byte goes in as unsigned char.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::int32_t ParsePort(std::string_view text) {
    std::int32_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole text must be a number from 0 to 65535: an empty text, "3128x" and "70000" all give
    // 0, the same as no port.
    if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
        return 0;
    }
    return port;
}

// "host:port" of an entry: what follows the scheme, without user information
// and without a path.
std::string_view Authority(std::string_view entry, std::string_view* scheme) {
    const std::size_t separator = entry.find(kSchemeSeparator);
    std::string_view rest = entry;
    if (separator != std::string_view::npos) {
        *scheme = entry.substr(0, separator);
        rest = entry.substr(separator + kSchemeSeparator.size());
    }
    // The path is cut off before the search for '@', so an '@' in a path is not taken for the end
    // of the user information.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' counts, so a password that itself contains one is dropped whole.
    const std::size_t at = rest.rfind('@');
    return at == std::string_view::npos ? rest : rest.substr(at + 1);
}

}  // namespace

TProxyEntry ParseProxyEntry(std::string_view entry) {
    std::string_view scheme;
    const std::string_view authority = Authority(entry, &scheme);
    TProxyEntry parsed;
    parsed.scheme = ToLower(scheme);
    // An IPv6 address is bracketed; its colons are not the port's.
    std::size_t portColon = std::string_view::npos;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close != std::string_view::npos && close + 1 < authority.size() &&
            authority[close + 1] == ':') {
            // For "[::1]:3128" the bracket closes at 4 and the colon is at 5, giving host "[::1]"
            // and port 3128.
            portColon = close + 1;
        }
    } else {
        portColon = authority.find(':');
    }
    if (portColon == std::string_view::npos) {
        parsed.host = std::string(authority);
    } else {
        parsed.host = std::string(authority.substr(0, portColon));
        parsed.port = ParsePort(authority.substr(portColon + 1));
    }
    return parsed;
}

std::string StripProxyCredentials(std::string_view entry) {
    const std::size_t separator = entry.find(kSchemeSeparator);
    const std::size_t start = separator == std::string_view::npos ? 0 : separator + kSchemeSeparator.size();
    const std::size_t authorityEnd = entry.find_first_of("/?#", start);
    const std::string_view authority = entry.substr(start, authorityEnd - start);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
        return std::string(entry);
    }
    return std::string(entry.substr(0, start)) + std::string(entry.substr(start + at + 1));
}

void FillProxyInfo(const char* const* entries, TProxyInfo& info) {
    bool decided = false;
    for (std::size_t i = 0; entries && entries[i]; ++i) {
        const std::string_view entry = entries[i];
        if (!info.proxyList.empty()) {
            info.proxyList += kListSeparator;
        }
        info.proxyList += StripProxyCredentials(entry);
        // Entries after the deciding one still go into the list, but no longer change host or
        // port.
        if (decided) {
            continue;
        }
        const TProxyEntry parsed = ParseProxyEntry(entry);
        if (parsed.scheme == kDirectScheme) {
            decided = true;  // a direct connection is preferred to what follows
        } else if (parsed.scheme == kHttpScheme && !parsed.host.empty()) {
            info.host = parsed.host;
            info.port = parsed.port;
            decided = true;
        }
    }
}

std::int32_t GetSystemProxy(std::string_view url, TProxyInfo& info) {
    info = TProxyInfo{};
    // A factory reads the settings when it is made, so a new one sees changes.
    const std::unique_ptr<pxProxyFactory, TProxyFactoryFree> factory(px_proxy_factory_new());
    if (!factory) {
        return kProxyDetectionFailed;
    }
    // libproxy takes a C string, and a string_view need not end in a null.
    const std::string urlText(url);
    const std::unique_ptr<char*, TProxiesFree> proxies(
        px_proxy_factory_get_proxies(factory.get(), urlText.c_str()));
    if (!proxies) {
        return kProxyDetectionFailed;
    }
    FillProxyInfo(proxies.get(), info);
    info.fromAutoDetect = true;
    return kProxyLookupOk;
}

}  // namespace kalv::server
