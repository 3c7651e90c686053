#include "net/SystemProxy.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kalv::server {
namespace {

using kalv::test::TEnvGuard;

TEST(SystemProxyEntries, EntriesAreTakenApart) {
    struct TCase {
        const char* entry;
        const char* scheme;
        const char* host;
        std::int32_t port;
    };
    const TCase cases[] = {
        {"http://proxy1:8080", "http", "proxy1", 8080},
        {"http://p1", "http", "p1", 0},
        {"HTTP://user:pass@proxy1:3128/", "http", "proxy1", 3128},
        {"http://[::1]:3128", "http", "[::1]", 3128},
        {"http://[fe80::1]", "http", "[fe80::1]", 0},
        {"http://p1:port", "http", "p1", 0},
        {"http://p1:99999", "http", "p1", 0},
        {"socks5://s:1080", "socks5", "s", 1080},
        {"direct://", "direct", "", 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.entry);
        const TProxyEntry entry = ParseProxyEntry(c.entry);
        EXPECT_EQ(entry.scheme, c.scheme);
        EXPECT_EQ(entry.host, c.host);
        EXPECT_EQ(entry.port, c.port);
    }
}

TEST(SystemProxyEntries, CredentialsAreLeftOut) {
    EXPECT_EQ(StripProxyCredentials("http://user:secret@proxy1:3128/"), "http://proxy1:3128/");
    EXPECT_EQ(StripProxyCredentials("http://proxy1:3128"), "http://proxy1:3128");
    EXPECT_EQ(StripProxyCredentials("direct://"), "direct://");
}

TEST(SystemProxyEntries, FirstHttpProxyIsChosen) {
    struct TCase {
        const char* name;
        std::vector<const char*> entries;
        const char* list;
        const char* host;
        std::int32_t port;
    };
    const TCase cases[] = {
        {"first of two", {"http://p1:80", "http://p2:443"}, "http://p1:80;http://p2:443", "p1", 80},
        {"without port", {"http://p1"}, "http://p1", "p1", 0},
        {"direct", {"direct://"}, "direct://", "", 0},
        {"direct preferred", {"direct://", "http://p1:80"}, "direct://;http://p1:80", "", 0},
        {"socks skipped", {"socks5://s:1080", "http://p2:8080", "direct://"},
         "socks5://s:1080;http://p2:8080;direct://", "p2", 8080},
        {"credentials", {"http://u:secret@p3:3128/"}, "http://p3:3128/", "p3", 3128},
        {"nothing", {}, "", "", 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const char*> entries = c.entries;
        entries.push_back(nullptr);
        TProxyInfo info;
        FillProxyInfo(entries.data(), info);
        EXPECT_EQ(info.proxyList, c.list);
        EXPECT_EQ(info.host, c.host);
        EXPECT_EQ(info.port, c.port);
        EXPECT_EQ(info.bypassList, "");
    }
}

// The system's settings here are the environment's proxy variables.
TEST(SystemProxyLookup, AnswersFollowTheSystemSettings) {
    struct TCase {
        const char* name;
        const char* url;
        std::optional<std::string> httpProxy;
        std::optional<std::string> httpsProxy;
        std::optional<std::string> noProxy;
        const char* list;
        const char* host;
        std::int32_t port;
    };
    const TCase cases[] = {
        {"no settings", "http://example.com/", std::nullopt, std::nullopt, std::nullopt, "direct://", "", 0},
        {"http proxy", "http://example.com/a", "http://proxy1:8080", std::nullopt, std::nullopt,
         "http://proxy1:8080", "proxy1", 8080},
        {"https proxy for https", "https://example.com/", "http://p1:80", "http://p2:443", std::nullopt,
         "http://p2:443", "p2", 443},
        {"bypassed host", "http://skip.example/", "http://proxy1:8080", std::nullopt, "skip.example",
         "direct://", "", 0},
        {"credentials stay out", "http://example.com/", "http://user:secret@proxy1:3128/", std::nullopt,
         std::nullopt, "http://proxy1:3128/", "proxy1", 3128},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TEnvGuard http("http_proxy", c.httpProxy);
        const TEnvGuard https("https_proxy", c.httpsProxy);
        const TEnvGuard noProxy("no_proxy", c.noProxy);
        const TEnvGuard all("all_proxy", std::nullopt);
        TProxyInfo info;
        info.host = "stale";
        EXPECT_EQ(GetSystemProxy(c.url, info), kProxyLookupOk);
        EXPECT_EQ(info.proxyList, c.list);
        EXPECT_EQ(info.host, c.host);
        EXPECT_EQ(info.port, c.port);
        EXPECT_TRUE(info.fromAutoDetect);
    }
}

}  // namespace
}  // namespace kalv::server
