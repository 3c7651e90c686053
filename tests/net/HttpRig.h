// The outgoing HTTP client's test rig: a readable log, tinyproxy and the
// test web server (tests/rig/proxy), and fixtures with their own settings and
// site lists.
#pragma once

#include "core/ConfigManager.h"
#include "net/OstHTTP.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kalv::test {

// A log whose lines the test can read.
class TCapturedLog {
public:
    TCapturedLog() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
        sink->set_pattern("%v");
        logger_ = std::make_shared<spdlog::logger>("http-test", sink);
    }
    const std::shared_ptr<spdlog::logger>& Logger() const { return logger_; }
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::istringstream in(text_.str());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    std::string Text() const { return text_.str(); }

private:
    std::ostringstream text_;
    std::shared_ptr<spdlog::logger> logger_;
};

// tinyproxy without and with Basic authentication and the test web server,
// started by the rig's scripts for one test suite.
class TProxyRig {
public:
    TProxyRig() {
        const std::string scripts = KALV_PROXY_RIG_SCRIPTS;
        const std::string command = "'" + scripts + "/start-proxy.sh' '" + base_.Path().string() + "' >/dev/null";
        started_ = std::system(command.c_str()) == 0;
        std::ifstream env(base_ / "rig.env");
        for (std::string line; std::getline(env, line);) {
            const std::size_t equals = line.find('=');
            if (line.rfind("export ", 0) == 0 && equals != std::string::npos) {
                values_[line.substr(7, equals - 7)] = line.substr(equals + 1);
            }
        }
    }
    ~TProxyRig() {
        const std::string command = "'" + std::string(KALV_PROXY_RIG_SCRIPTS) + "/stop-proxy.sh' '" +
                                    base_.Path().string() + "'";
        (void)std::system(command.c_str());
    }
    bool Started() const { return started_ && values_.size() == 6; }
    std::string Value(const std::string& name) const { return values_.at(name); }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + Value("KALV_HTTP_PORT") + path;
    }
    std::filesystem::path WebRoot() const { return Value("KALV_HTTP_ROOT"); }
    std::string ProxyLog() const { return ReadFile(base_ / "log" / "tinyproxy.log"); }
    // How many requests the web server has had for the path.
    int Count(const std::string& path) const {
        std::ostringstream out;
        server::HTTPClient().Get(Url("/count" + path), out);
        return std::atoi(out.str().c_str());
    }

private:
    TTempDir base_;
    bool started_ = false;
    std::map<std::string, std::string> values_;
};

// Every test gets its own settings file and site lists, and no proxy from the
// environment unless it sets one.
class HttpSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { TConfigManager::Open(data_ / "kalv.config"); }

    TTempDir data_;
    TEnvGuard dataHome_{"XDG_DATA_HOME", data_.Path().string()};
    TEnvGuard httpProxy_{"http_proxy", std::nullopt};
    TEnvGuard httpsProxy_{"https_proxy", std::nullopt};
    TEnvGuard allProxy_{"all_proxy", std::nullopt};
    TEnvGuard upperHttpProxy_{"HTTP_PROXY", std::nullopt};
    TEnvGuard noProxy_{"no_proxy", std::nullopt};
    TCapturedLog log_;
};

// The same with the proxies and the web server running.
class HttpTest : public HttpSettingsTest {
protected:
    static void SetUpTestSuite() { rig_ = new TProxyRig(); }
    static void TearDownTestSuite() {
        delete rig_;
        rig_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(rig_->Started()) << "the proxy rig did not start";
        HttpSettingsTest::SetUp();
    }

    std::string Download(const std::string& url, std::int32_t& status) {
        std::ostringstream out;
        status = server::HTTPClient(log_.Logger()).Get(url, out);
        return out.str();
    }

    inline static TProxyRig* rig_ = nullptr;
};

// What the echo server saw of a posted message.
struct TEcho {
    std::string requestLine;
    std::map<std::string, std::string> headers;
    std::string body;
};

TEcho ParseEcho(const std::vector<std::uint8_t>& data) {
    const std::string text(data.begin(), data.end());
    TEcho echo;
    const std::size_t blank = text.find("\n\n");
    std::istringstream head(text.substr(0, blank));
    std::getline(head, echo.requestLine);
    for (std::string line; std::getline(head, line);) {
        const std::size_t colon = line.find(": ");
        echo.headers[line.substr(0, colon)] = line.substr(colon + 2);
    }
    echo.body = blank == std::string::npos ? "" : text.substr(blank + 2);
    return echo;
}

}  // namespace kalv::test
