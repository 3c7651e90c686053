#include "net/OstHTTP.h"

#include "core/AppIdentity.h"
#include "core/AppUtils.h"
#include "core/ConfigManager.h"
#include "core/SiteLists.h"
#include "net/HttpRig.h"
#include "server/OpenSslUtils.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace kalv::server {
namespace {

using kalv::test::ReadFile;
using kalv::test::TEnvGuard;
using kalv::test::TTempDir;
using kalv::test::WriteFile;

using test::HttpSettingsTest;
using test::HttpTest;
using test::ParseEcho;
using test::TEcho;

TEST(HttpClientHelpers, IppUrisBecomeHttpUrlsOnTheIppPort) {
    struct TCase {
        const char* uri;
        const char* url;
    };
    const TCase cases[] = {
        {"ipp://printer.local/ipp/print", "http://printer.local:631/ipp/print"},
        {"IPPS://printer.local:8631/ipp/print", "https://printer.local:8631/ipp/print"},
        {"ipps://printer.local/ipp/ipp/print?x=1", "https://printer.local:631/ipp/ipp/print?x=1"},
        {"ipp://[fe80::1]/ipp", "http://[fe80::1]:631/ipp"},
        {"ipp://[::1]:8000/ipp", "http://[::1]:8000/ipp"},
        {"ipp://printer", "http://printer:631/"},
        {"http://printer/ipp/print", "http://printer/ipp/print"},
        {"https://printer:443/ipp", "https://printer:443/ipp"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(ParseDeviceUri(c.uri).url, c.url);
    }
}

// What the site lists are asked about and what is posted to come from one parse.
TEST(DeviceUris, PlainUrisGiveTheHostAndPortConnectedTo) {
    struct TCase {
        const char* uri;
        const char* host;
        std::uint16_t namedPort;
        const char* url;
    };
    const TCase cases[] = {
        {"ipp://printer.local/ipp/print", "printer.local", 0, "http://printer.local:631/ipp/print"},
        {"IPPS://Printer.Local:8631/ipp/print", "Printer.Local", 8631, "https://Printer.Local:8631/ipp/print"},
        {"ipp://printer.local/ipp?x=1", "printer.local", 0, "http://printer.local:631/ipp?x=1"},
        {"ipp://[fe80::1]/ipp", "[fe80::1]", 0, "http://[fe80::1]:631/ipp"},
        {"ipp://[::1]:8000/ipp", "[::1]", 8000, "http://[::1]:8000/ipp"},
        {"ipp://printer", "printer", 0, "http://printer:631/"},
        {"http://printer/ipp/print", "printer", 0, "http://printer/ipp/print"},
        {"HTTPS://printer:443/ipp", "printer", 443, "https://printer:443/ipp"},
        {"ipp://localhost:08099/", "localhost", 8099, "http://localhost:8099/"},
        // Whatever is left after the host and port is path or query, never the host.
        {"http://127.0.0.1:19300?@localhost:8099/", "127.0.0.1", 19300, "http://127.0.0.1:19300/?@localhost:8099/"},
        {"ipp://127.0.0.1:19300/?@localhost:8099/", "127.0.0.1", 19300, "http://127.0.0.1:19300/?@localhost:8099/"},
        // IPv4 numbers in other forms are the address they stand for.
        {"http://2130706433:19300/", "127.0.0.1", 19300, "http://127.0.0.1:19300/"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.uri);
        const TDeviceUri device = ParseDeviceUri(c.uri);
        EXPECT_EQ(device.host, c.host);
        EXPECT_EQ(device.namedPort, c.namedPort);
        EXPECT_EQ(device.url, c.url);
    }
}

TEST(DeviceUris, AnythingButAPlainHttpOrIppUriIsRefused) {
    struct TCase {
        std::string uri;
        const char* reason;
    };
    const TCase cases[] = {
        {"ipp://127.0.0.1:19300#@localhost:8099/x", "fragment"},
        {"ipp://printer/ipp#top", "fragment"},
        {"http://user@printer/", "user name or password"},
        {"http://user:secret@printer/", "user name or password"},
        {"http://@printer/", "user name or password"},
        {"http://127.0.0.1:19300;@localhost:8099/", "user name or password"},
        {"http://127.0.0.1:19300\\@localhost:8099/", "backslashes"},
        {"http:\\\\127.0.0.1:19300/", "backslashes"},
        {"http://%6c%6fcalhost:8099/", "percent-encoding"},
        {"http://127.0.0.1%3a19300/", "percent-encoding"},
        {"ipp://[fe80::1%25eth0]:631/", "percent-encoding"},
        {"http://printer /x", "spaces"},
        {" http://printer/", "spaces"},
        {"http://printer/\tx", "control characters"},
        {"http://pr\xC3\xABnter/", "non-ASCII"},
        {"http:/printer:8099/", "only plain http"},
        {"//printer:8099/", "only plain http"},
        {"printer:8099", "only plain http"},
        {"ftp://printer/", "only plain http"},
        {"file:///etc/passwd", "only plain http"},
        {"socket://printer:9100", "only plain http"},
        {"ipp+x://printer/", "only plain http"},
        {"http://printer:0/", "port"},
        {"http://printer:65536/", "valid URI"},
        {"http://printer:x/", "valid URI"},
        {"http:///ipp", "names no host"},
        {"ipp://:631/ipp", "valid URI"},
        {"", "only plain http"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.uri);
        try {
            ParseDeviceUri(c.uri);
            ADD_FAILURE() << "accepted";
        } catch (const EDeviceUri& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind("Cannot connect to `" + c.uri + "`: ", 0), 0u) << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        }
    }
}

TEST(HttpClientHelpers, BasicAuthorizationNeedsUserAndPassword) {
    EXPECT_EQ(BasicAuthorization("user", "pass"), "Basic dXNlcjpwYXNz");
    EXPECT_EQ(BasicAuthorization("jürgen", "pä€"), "Basic asO8cmdlbjpww6Tigqw=");
    EXPECT_EQ(BasicAuthorization("user", ""), "");
    EXPECT_EQ(BasicAuthorization("", "pass"), "");
}

TEST(HttpClientHelpers, ProxyAuthSettingIsExact) {
    struct TCase {
        const char* setting;
        TProxyAuth auth;
    };
    const TCase cases[] = {
        {"NTLM", TProxyAuth::Ntlm},  {"DIGEST", TProxyAuth::Digest}, {"BASIC", TProxyAuth::Basic},
        {"basic", TProxyAuth::None}, {"Ntlm", TProxyAuth::None},     {"", TProxyAuth::None},
        {"NEGOTIATE", TProxyAuth::None},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.setting);
        EXPECT_EQ(ProxyAuthFromSetting(c.setting), c.auth);
    }
}

TEST(HttpClientHelpers, UserAgentNamesLinux) {
    EXPECT_EQ(UserAgent(), InternalName() + " " + GetAppVersion() + " Linux");
}

TEST(HttpClientHelpers, LoggedUrlsCarryNoPassword) {
    EXPECT_EQ(UrlForLog("http://host:81/a?b=c"), "http://host:81/a?b=c");
    const std::string logged = UrlForLog("http://user:secret@host/file.zpl");
    EXPECT_EQ(logged.find("secret"), std::string::npos);
    EXPECT_NE(logged.find("host/file.zpl"), std::string::npos);
}

TEST_F(HttpTest, DownloadsTheBodyByteExact) {
    const std::string content("label\0\x01\xff data", 14);
    WriteFile(rig_->WebRoot() / "label.zpl", content);
    std::int32_t status = 0;
    EXPECT_EQ(Download(rig_->Url("/files/label.zpl"), status), content);
    EXPECT_EQ(status, 200);
}

TEST_F(HttpTest, StatusOfTheServerIsReturned) {
    for (const int code : {404, 500, 204}) {
        SCOPED_TRACE(code);
        std::int32_t status = 0;
        Download(rig_->Url("/status/" + std::to_string(code)), status);
        EXPECT_EQ(status, code);
    }
}

TEST_F(HttpTest, CompressedBodiesArriveDecoded) {
    std::int32_t status = 0;
    std::string expected;
    for (int i = 0; i < 64; ++i) {
        expected += "compressed text ";
    }
    EXPECT_EQ(Download(rig_->Url("/gzip"), status), expected);
    EXPECT_EQ(status, 200);
}

TEST_F(HttpTest, RedirectsAreFollowedAndLoggedHopByHop) {
    WriteFile(rig_->WebRoot() / "target.txt", "arrived");
    std::int32_t status = 0;
    EXPECT_EQ(Download(rig_->Url("/redirect/2/files/target.txt"), status), "arrived");
    EXPECT_EQ(status, 200);

    std::vector<std::string> redirects;
    for (const std::string& line : log_.Lines()) {
        if (line.rfind("HTTP Redirect: ", 0) == 0) {
            redirects.push_back(line);
        }
    }
    const std::vector<std::string> expected = {
        "HTTP Redirect: " + rig_->Url("/redirect/2/files/target.txt") + " -> " +
            rig_->Url("/redirect/1/files/target.txt"),
        "HTTP Redirect: " + rig_->Url("/redirect/1/files/target.txt") + " -> " +
            rig_->Url("/redirect/0/files/target.txt"),
        "HTTP Redirect: " + rig_->Url("/redirect/0/files/target.txt") + " -> " +
            rig_->Url("/files/target.txt"),
    };
    EXPECT_EQ(redirects, expected);
}

// Each hop is asked about before it is connected to: a refused redirect ends
// the download there, with the refusal, and is not tried a second way.
TEST_F(HttpTest, ARefusedRedirectIsNeverFollowed) {
    WriteFile(rig_->WebRoot() / "target.txt", "arrived");
    std::vector<std::string> asked;
    TDownloadLimits limits;
    limits.refuseHop = [&asked](const std::string& url) {
        asked.push_back(url);
        return url.find("/redirect/0/") != std::string::npos ? std::string("not that one") : std::string();
    };
    std::ostringstream out;
    const TDownloadResult result = HTTPClient(log_.Logger()).Get(rig_->Url("/redirect/1/files/target.txt"), out, limits);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.stopped, "not that one");
    EXPECT_EQ(out.str(), "");
    const std::vector<std::string> expected = {rig_->Url("/redirect/1/files/target.txt"),
                                               rig_->Url("/redirect/0/files/target.txt")};
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(rig_->Count("/redirect/0/files/target.txt"), 0);
    EXPECT_EQ(rig_->Count("/redirect/1/files/target.txt"), 1);

    // A refused first URL is not even asked for.
    asked.clear();
    limits.refuseHop = [](const std::string&) { return std::string("nowhere"); };
    const TDownloadResult first = HTTPClient(log_.Logger()).Get(rig_->Url("/files/target.txt"), out, limits);
    EXPECT_EQ(first.stopped, "nowhere");
    EXPECT_EQ(rig_->Count("/files/target.txt"), 0);
}

// A server that trickles its bytes holds a download no longer than its time
// limit, and a cancelled download ends within about a second.
TEST_F(HttpTest, ADownloadEndsAtItsTimeLimitOrWhenCancelled) {
    struct TCase {
        const char* label;
        std::chrono::milliseconds totalTime;
        std::chrono::milliseconds cancelAfter;  // zero: never
        std::string stopped;
    };
    const TCase cases[] = {
        {"time limit", std::chrono::milliseconds(1500), std::chrono::milliseconds(0), "it did not finish within 1 s"},
        {"cancelled", std::chrono::milliseconds(0), std::chrono::milliseconds(500), "the download was cancelled"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        const auto start = std::chrono::steady_clock::now();
        TDownloadLimits limits;
        limits.totalTime = c.totalTime;
        if (c.cancelAfter.count() > 0)
            limits.cancelled = [&] { return std::chrono::steady_clock::now() - start >= c.cancelAfter; };
        std::ostringstream out;
        const TDownloadResult result = HTTPClient(log_.Logger()).Get(rig_->Url("/slow"), out, limits);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.stopped, c.stopped);
        EXPECT_LT(took, std::chrono::seconds(4));
    }
    EXPECT_EQ(rig_->Count("/slow"), 2) << "neither was tried again";
}

TEST_F(HttpSettingsTest, TheAllowListDecidesEveryDownloadHost) {
    AddSite("127.0.0.1:8080", true);
    AddSite("printer.example", true);
    AddSite("*.intranet.example:*", true);
    struct TCase {
        std::string url;
        std::string refusal;  // empty: allowed
    };
    const auto refused = [](const std::string& entry) { return NotInAllowListMessage(entry); };
    const TCase cases[] = {
        {"http://127.0.0.1:8080/label.pdf", ""},
        {"http://127.0.0.1:8081/label.pdf", refused("127.0.0.1:8081")},
        {"http://127.0.0.1/label.pdf", refused("127.0.0.1")},
        {"https://printer.example/a", ""},
        {"https://printer.example:443/a", refused("printer.example:443")},
        {"http://user:secret@127.0.0.1:8081/a", refused("127.0.0.1:8081")},
        {"http://files.intranet.example:9000/a", ""},
        {"http://[::1]:8080/a", refused("::1:8080")},
        {"not a url", refused("not a url")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(AllowListRefusal(c.url), c.refusal);
    }
}

TEST_F(HttpTest, TooManyRedirectsFail) {
    std::int32_t status = -1;
    Download(rig_->Url("/redirect/11/files/x"), status);
    EXPECT_EQ(status, 0);
}

TEST_F(HttpTest, OnlyHttpAndHttpsAreFetched) {
    WriteFile(data_ / "local.txt", "private");
    for (const std::string& url : {"file://" + (data_ / "local.txt").string(), std::string("ftp://127.0.0.1/x")}) {
        SCOPED_TRACE(url);
        std::int32_t status = -1;
        EXPECT_EQ(Download(url, status), "");
        EXPECT_EQ(status, 0);
    }
}

TEST_F(HttpTest, CutOffBodyIsAFailureAndNotRetried) {
    std::int32_t status = -1;
    const std::string body = Download(rig_->Url("/truncated"), status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(rig_->Count("/truncated"), 1);
    const std::string log = log_.Text();
    EXPECT_NE(log.find("Failed HTTP GET request to (using OS DNS Resolver): " + rig_->Url("/truncated") +
                       " - HTTP Code: 200 - Error: "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("proprietary"), std::string::npos) << log;
}

TEST_F(HttpSettingsTest, UnresolvableHostIsTriedWithTheDirectResolverToo) {
    const std::string url = "http://no-such-host.invalid/file";
    std::ostringstream out;
    const std::int32_t status = HTTPClient(log_.Logger()).Get(url, out);
    EXPECT_EQ(status, 0);
    const std::vector<std::string> lines = log_.Lines();
    ASSERT_EQ(lines.size(), 4u) << log_.Text();
    EXPECT_EQ(lines[0], "Init HTTP GET request to (using OS DNS Resolver): " + url);
    EXPECT_EQ(lines[1].rfind("Failed HTTP GET request to (using OS DNS Resolver): " + url +
                                 " - HTTP Code: 0 - Error: ",
                             0),
              0u);
    EXPECT_EQ(lines[2], "Init HTTP GET request to (using proprietary DNS Resolver) " + url);
    EXPECT_EQ(lines[3].rfind("Failed HTTP GET request to (using proprietary DNS Resolver): " + url +
                                 " - HTTP Code: 0 - Error: ",
                             0),
              0u);
}

TEST_F(HttpTest, DownloadsGoThroughTheConfiguredProxy) {
    WriteFile(rig_->WebRoot() / "via-proxy.txt", "proxied");
    const std::string authPort = rig_->Value("KALV_PROXY_AUTH_PORT");
    const std::string user = rig_->Value("KALV_PROXY_AUTH_USER");
    const std::string password = rig_->Value("KALV_PROXY_AUTH_PASS");
    struct TCase {
        const char* name;
        std::string port;
        std::string auth;
        std::string password;
        std::int32_t status;
    };
    const TCase cases[] = {
        {"open proxy", rig_->Value("KALV_PROXY_PORT"), "", "", 200},
        {"Basic with the right password", authPort, "BASIC", password, 200},
        {"Basic with a wrong password", authPort, "BASIC", "wrong", 401},
        {"lower-case basic selects none", authPort, "basic", password, 407},
        {"no authentication", authPort, "", password, 407},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TConfigManager::SetString(config_key::kProxyHost, "127.0.0.1");
        TConfigManager::SetString(config_key::kProxyPort, c.port);
        TConfigManager::SetString(config_key::kProxyAuth, c.auth);
        TConfigManager::SetString(config_key::kProxyUser, user);
        TConfigManager::SetString(config_key::kProxyPass, c.password);
        std::int32_t status = 0;
        const std::string body = Download(rig_->Url("/files/via-proxy.txt"), status);
        EXPECT_EQ(status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(body, "proxied");
        }
    }
    EXPECT_NE(rig_->ProxyLog().find("/files/via-proxy.txt"), std::string::npos);
    EXPECT_EQ(log_.Text().find(password), std::string::npos);
}

TEST_F(HttpTest, ProxyChoiceFollowsTheSettings) {
    const std::string authProxy = "http://127.0.0.1:" + rig_->Value("KALV_PROXY_AUTH_PORT");
    WriteFile(rig_->WebRoot() / "choice.txt", "chosen");
    struct TCase {
        const char* name;
        std::string proxyHost;
        std::string autoDetect;
        std::string systemProxy;  // http_proxy seen by the system lookup
        std::int32_t status;      // 407: the authenticating proxy was used
    };
    const TCase cases[] = {
        {"no settings, no proxy", "", "", authProxy, 200},
        {"system proxy ignored without auto-detection", "", "false", authProxy, 200},
        {"auto-detection uses the system proxy", "", "true", authProxy, 407},
        {"configured host wins over auto-detection", "127.0.0.1", "true", authProxy, 200},
        {"auto-detection without a system proxy", "", "true", "", 200},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TEnvGuard systemProxy("http_proxy", c.systemProxy.empty() ? std::nullopt : std::optional(c.systemProxy));
        TConfigManager::SetString(config_key::kProxyHost, c.proxyHost);
        TConfigManager::SetString(config_key::kProxyPort, rig_->Value("KALV_PROXY_PORT"));
        TConfigManager::SetString(config_key::kProxyAutoDetect, c.autoDetect);
        std::int32_t status = 0;
        Download(rig_->Url("/files/choice.txt"), status);
        EXPECT_EQ(status, c.status);
    }
    EXPECT_NE(log_.Text().find("Proxy Auto-detection result: `" + authProxy + "`"), std::string::npos)
        << log_.Text();
}

// A TLS server whose certificate no machine trusts; it keeps the server name
// each client asked for ("" when none was sent).
class TUntrustedTlsServer {
public:
    TUntrustedTlsServer() {
        key_ = GenerateRsaKey(2048);
        certificate_ = NewCertificateV3();
        SetSerialNumber(*certificate_, {0, 0, 0, 0, 0, 0, 0, 7});
        const std::time_t now = std::time(nullptr);
        SetValidity(*certificate_, now - 60, now + 3600);
        AddNameEntry(*X509_get_subject_name(certificate_.get()), NID_commonName, "localhost");
        X509_set_issuer_name(certificate_.get(), X509_get_subject_name(certificate_.get()));
        X509_set_pubkey(certificate_.get(), key_.get());
        SignSha256(*certificate_, *key_);

        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context_, certificate_.get());
        SSL_CTX_use_PrivateKey(context_, key_.get());

        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 8);
        socklen_t size = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~TUntrustedTlsServer() {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
        SSL_CTX_free(context_);
    }
    int Port() const { return port_; }
    std::vector<std::string> ServerNames() {
        const std::lock_guard lock(mutex_);
        return names_;
    }

private:
    void Serve() {
        for (;;) {
            const int client = accept(listener_, nullptr, nullptr);
            if (client < 0) {
                return;
            }
            SSL* ssl = SSL_new(context_);
            SSL_set_fd(ssl, client);
            SSL_accept(ssl);  // the client refuses the certificate
            const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            {
                const std::lock_guard lock(mutex_);
                names_.push_back(name ? name : "");
            }
            SSL_free(ssl);
            close(client);
        }
    }

    TEvpPkeyPtr key_;
    TX509Ptr certificate_;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> names_;
};

TEST_F(HttpSettingsTest, UntrustedCertificateFailsAndServerNameGoesOnlyToHostNames) {
    TUntrustedTlsServer server;
    const std::string port = std::to_string(server.Port());
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        std::ostringstream out;
        EXPECT_EQ(HTTPClient(log_.Logger()).Get("https://" + host + ":" + port + "/file", out), 0);
    }

    const std::vector<std::string> names = server.ServerNames();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "localhost");
    EXPECT_EQ(names.back(), "");
    EXPECT_NE(log_.Text().find("certificate"), std::string::npos) << log_.Text();
}


TEST_F(HttpTest, IppMessageIsPostedAsIs) {
    const std::vector<std::uint8_t> message = {1, 1, 0, 11, 0, 0, 0, 1};
    const std::string uri = "ipp://127.0.0.1:" + rig_->Value("KALV_HTTP_PORT") + "/ipp/print";
    const IPPResult result = HTTPClient().PostIPP(uri, 20000, "", "", message);
    EXPECT_EQ(result.code, 200);
    const TEcho echo = ParseEcho(result.data);
    EXPECT_EQ(echo.requestLine, "POST /ipp/print");
    EXPECT_EQ(echo.headers.at("Content-Type"), "application/ipp");
    EXPECT_EQ(echo.headers.at("Accept"), "application/ipp");
    EXPECT_EQ(echo.headers.at("User-Agent"), UserAgent());
    EXPECT_EQ(echo.body, std::string("\x01\x01\x00\x0b\x00\x00\x00\x01", 8));
}

TEST_F(HttpTest, IppAuthorizationNeedsBothUserAndPassword) {
    const std::string uri = "ipp://127.0.0.1:" + rig_->Value("KALV_HTTP_PORT") + "/ipp/print";
    struct TCase {
        const char* user;
        const char* password;
        const char* authorization;  // null: no header
    };
    const TCase cases[] = {
        {"alice", "secret", "Basic YWxpY2U6c2VjcmV0"},
        {"alice", "", nullptr},
        {"", "secret", nullptr},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        const TEcho echo = ParseEcho(HTTPClient().PostIPP(uri, 20000, c.user, c.password, {}).data);
        const auto found = echo.headers.find("Authorization");
        if (c.authorization) {
            ASSERT_NE(found, echo.headers.end());
            EXPECT_EQ(found->second, c.authorization);
        } else {
            EXPECT_EQ(found, echo.headers.end());
        }
    }
}

TEST_F(HttpTest, IppRedirectsAreNotFollowed) {
    const std::string uri = "ipp://127.0.0.1:" + rig_->Value("KALV_HTTP_PORT") + "/redirect/ipp";
    const std::vector<std::uint8_t> message = {2, 0, 0, 11};
    const IPPResult result = HTTPClient().PostIPP(uri, 20000, "", "", message);
    EXPECT_EQ(result.code, 307);
    EXPECT_EQ(std::string(result.data.begin(), result.data.end()), "moved");
    EXPECT_EQ(rig_->Count("/echo"), 0);
}

TEST_F(HttpTest, IppMessageThatLeftIsNeverSentTwice) {
    const std::string uri = "ipp://127.0.0.1:" + rig_->Value("KALV_HTTP_PORT") + "/drop";
    const std::vector<std::uint8_t> message = {2, 0, 0, 2, 0, 0, 0, 1, 3};
    const IPPResult result = HTTPClient(log_.Logger()).PostIPP(uri, 20000, "", "", message);
    EXPECT_EQ(result.code, 0);
    EXPECT_TRUE(result.data.empty());
    EXPECT_EQ(rig_->Count("/drop"), 1);
    EXPECT_EQ(log_.Text().find("proprietary"), std::string::npos) << log_.Text();
}

TEST_F(HttpSettingsTest, IppToAClosedPortIsTriedTwiceThenAnswersNothing) {
    const int closedPort = [] {
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
        close(probe);
        return static_cast<int>(ntohs(address.sin_port));
    }();
    const std::string uri = "ipp://127.0.0.1:" + std::to_string(closedPort) + "/ipp/print";
    const std::vector<std::uint8_t> message = {2, 0, 0, 11};
    const IPPResult result = HTTPClient(log_.Logger()).PostIPP(uri, 20000, "", "", message);
    EXPECT_EQ(result.code, 0);
    EXPECT_TRUE(result.data.empty());
    const std::string url = "http://127.0.0.1:" + std::to_string(closedPort) + "/ipp/print";
    EXPECT_NE(log_.Text().find("Init HTTP POST request to (using OS DNS Resolver): " + url), std::string::npos);
    EXPECT_NE(log_.Text().find("Failed HTTP POST request to (using proprietary DNS Resolver): " + url),
              std::string::npos)
        << log_.Text();
}

}  // namespace
}  // namespace kalv::server
