#include "shell/StartupOptions.h"

#include "core/AppIdentity.h"
#include "core/AppUtils.h"
#include "core/ConfigManager.h"
#include "shell/AppLog.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QThread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <iostream>
#include <thread>

namespace fs = std::filesystem;
using kalv::test::ReadFile;
using kalv::test::TTempDir;

namespace kalv::shell {
namespace {

TEST(ParseCommandLine, SwitchesAndConfigurationOptions) {
    struct TRow {
        std::vector<std::string> arguments;
        TStartupOptions expected;
    };
    const auto options = [](bool version, bool reinstall, bool debug, bool quiet, bool verbose,
                            std::vector<TConfigOption> config = {}, std::vector<std::string> unknown = {},
                            bool help = false) {
        return TStartupOptions{version, reinstall, debug, quiet, verbose, std::move(config), help, std::move(unknown)};
    };
    const std::vector<TRow> rows = {
        {{}, options(false, false, false, false, false)},
        {{"-v", "-c", "-d", "-q"}, options(true, true, true, true, false)},
        {{"--version", "--reinstall-certificates", "--debug", "--quiet", "--verbose"},
         options(true, true, true, true, true)},
        {{"--VERSION", "-D"}, options(true, false, true, false, false)},
        {{"--help"}, options(false, false, false, false, false, {}, {}, true)},
        {{"-H", "-d"}, options(false, false, true, false, false, {}, {}, true)},
        // One dash before a word, two before a letter, and "-verbose" as a letter are not switches.
        {{"-version", "--v", "-x", "--verbosely", "stray"},
         options(false, false, false, false, false, {}, {"-version", "--v", "-x", "--verbosely", "stray"})},
        // Keys in their fixed order, whatever the order typed; the last value wins; any case.
        {{"--Port=29500", "--proxyhost=proxy1", "--ProxyHost=proxy2", "--ProxyPass=", "--Unknown=1"},
         options(false, false, false, false, false,
                 {{"ProxyHost", "proxy2"}, {"ProxyPass", ""}, {"Port", "29500"}}, {"--Unknown=1"})},
        // A key needs its "=", and a misspelt key is no key.
        {{"--ProxyUser=a=b", "--Port", "--Prot=1"},
         options(false, false, false, false, false, {{"ProxyUser", "a=b"}}, {"--Port", "--Prot=1"})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.arguments));
        const TStartupOptions got = ParseCommandLine(row.arguments);
        EXPECT_EQ(got.version, row.expected.version);
        EXPECT_EQ(got.reinstallCertificates, row.expected.reinstallCertificates);
        EXPECT_EQ(got.debug, row.expected.debug);
        EXPECT_EQ(got.quiet, row.expected.quiet);
        EXPECT_EQ(got.verbose, row.expected.verbose);
        EXPECT_EQ(got.help, row.expected.help);
        EXPECT_EQ(got.unknown, row.expected.unknown);
        ASSERT_EQ(got.configOptions.size(), row.expected.configOptions.size());
        for (std::size_t i = 0; i < got.configOptions.size(); ++i) {
            EXPECT_EQ(got.configOptions[i].key, row.expected.configOptions[i].key);
            EXPECT_EQ(got.configOptions[i].value, row.expected.configOptions[i].value);
        }
    }
}

// A fresh configuration file, a log file of the test's own as spdlog's default
// logger, and hooks that record what start-up did.
class StartupTest : public testing::Test {
protected:
    void SetUp() override {
        TConfigManager::Open(dir_ / "kalv.config");
        ASSERT_FALSE(log_.Setup({dir_ / "kalv.log"}).empty());
        previousLogger_ = spdlog::default_logger();
        spdlog::set_default_logger(log_.Logger());
        hooks_.showMessage = [this](TMessageIcon icon, const std::string& title, const std::string& text) {
            messages_.push_back({icon, title, text});
        };
        hooks_.installCertificates = [this] {
            events_.push_back("install");
            if (installFails_) throw std::runtime_error("certutil failed");
            vaultExists_ = true;
        };
        hooks_.vaultExists = [this] { return vaultExists_; };
        hooks_.switchLogOn = [this] { events_.push_back("log on"); };
        hooks_.tellTerminal = [this](const std::string& line) { terminal_.push_back(line); };
    }
    void TearDown() override { spdlog::set_default_logger(previousLogger_); }

    TStartupDecision Run(const std::vector<std::string>& arguments) {
        return HandleCommandLine(ParseCommandLine(arguments), hooks_, 29443);
    }
    std::string LogText() const { return ReadFile(dir_ / "kalv.log"); }

    struct TMessage {
        TMessageIcon icon;
        std::string title;
        std::string text;
    };

    TTempDir dir_;
    TAppLog log_{dir_ / "default.log"};
    std::shared_ptr<spdlog::logger> previousLogger_;
    TStartupHooks hooks_;
    std::vector<TMessage> messages_;
    std::vector<std::string> events_;
    std::vector<std::string> terminal_;
    bool vaultExists_ = true;
    bool installFails_ = false;
};

// A run that stores settings says so on its terminal, and that the running
// service does not take them before its next start; --verbose shows the
// changes instead, and a refused value tells its error alone.
TEST_F(StartupTest, StoredSettingsAreToldOnTheTerminal) {
    const std::string next = ". " + ProductName();
    const std::pair<std::vector<std::string>, std::vector<std::string>> rows[] = {
        {{"--Port=29500"}, {"Stored Port=29500" + next + " uses it from its next start."}},
        {{"--ProxyHost=proxy1", "--ProxyPort=8080"},
         {"Stored ProxyHost=proxy1, ProxyPort=8080" + next + " uses them from its next start."}},
        {{"--Port=delete"}, {"Stored Port<deleted>" + next + " uses it from its next start."}},
        {{"--Port=29501", "--verbose"}, {}},
        {{"--Port=0"}, {}},
        {{}, {}},
    };
    for (const auto& [arguments, lines] : rows) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        terminal_.clear();
        Run(arguments);
        EXPECT_EQ(terminal_, lines);
    }
    TConfigManager::DeleteKey(config_key::kPort);
    TConfigManager::DeleteKey(config_key::kProxyHost);
    TConfigManager::DeleteKey(config_key::kProxyPort);
}

TEST_F(StartupTest, ConfigurationOptionsChangeKeysAndEnd) {
    struct TRow {
        std::vector<std::string> arguments;
        std::optional<std::string> storedPortBefore;
        int exitCode;
        std::string port;       // "Port" afterwards ("" = absent)
        std::string proxyHost;  // "ProxyHost" afterwards
        std::optional<std::string> message;
    };
    const std::vector<TRow> rows = {
        {{"--Port=29500"}, std::nullopt, kExitOk, "29500", "", std::nullopt},
        {{"--Port=delete"}, "1234", kExitOk, "", "", std::nullopt},
        {{"--Port=DeLeTe", "--verbose"}, "1234", kExitOk, "", "", "Configurations updated: \r\n\r\nPort<deleted>\r\n"},
        {{"--ProxyHost=proxy1", "--ProxyPort=8080", "--verbose"}, std::nullopt, kExitOk, "", "proxy1",
         "Configurations updated: \r\n\r\nProxyHost=proxy1\r\nProxyPort=8080\r\n"},
        // A refused value stores nothing, not even the options beside it.
        {{"--Port=70000", "--ProxyHost=proxy1"}, "1234", kExitFailure, "1234", "", std::nullopt},
        {{"--Port=0"}, std::nullopt, kExitFailure, "", "", std::nullopt},
        {{"--Port=80a"}, std::nullopt, kExitFailure, "", "", std::nullopt},
        {{"--Port=65535"}, std::nullopt, kExitOk, "65535", "", std::nullopt},
        // The version wins over configuration options, which then change nothing.
        {{"-v", "--ProxyHost=proxy1"}, std::nullopt, kExitOk, "", "", GetAppVersion()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.arguments));
        messages_.clear();
        TConfigManager::DeleteKey(config_key::kPort);
        TConfigManager::DeleteKey(config_key::kProxyHost);
        TConfigManager::DeleteKey(config_key::kProxyPort);
        if (row.storedPortBefore) TConfigManager::SetString(config_key::kPort, *row.storedPortBefore);

        const TStartupDecision decision = Run(row.arguments);
        EXPECT_FALSE(decision.startServer);
        EXPECT_EQ(decision.exitCode, row.exitCode);
        EXPECT_EQ(TConfigManager::GetString(config_key::kPort, ""), row.port);
        EXPECT_EQ(TConfigManager::GetString(config_key::kProxyHost, ""), row.proxyHost);
        if (row.exitCode == kExitFailure) {
            ASSERT_EQ(messages_.size(), 1u);
            EXPECT_EQ(messages_[0].icon, TMessageIcon::Error);
            EXPECT_NE(messages_[0].text.find("Port"), std::string::npos) << messages_[0].text;
        } else if (row.message) {
            ASSERT_EQ(messages_.size(), 1u);
            EXPECT_EQ(messages_[0].icon, TMessageIcon::Information);
            EXPECT_EQ(messages_[0].title, ProductName());
            EXPECT_EQ(messages_[0].text, *row.message);
        } else {
            EXPECT_TRUE(messages_.empty());
        }
    }
}

TEST_F(StartupTest, ProxyPasswordIsStoredButNeverShownOrLogged) {
    const std::string password = "pw-4Xq9-secret";
    const TStartupDecision decision = Run({"--ProxyPass=" + password, "--ProxyUser=DELETE", "--verbose", "-d"});
    EXPECT_FALSE(decision.startServer);
    EXPECT_EQ(TConfigManager::GetString(config_key::kProxyPass, ""), password);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].text, "Configurations updated: \r\n\r\nProxyUser<deleted>\r\nProxyPass=********\r\n");
    EXPECT_EQ(LogText().find(password), std::string::npos);
    EXPECT_EQ(ReadFile(TConfigManager::GetConfigFilePath()).find(password), std::string::npos);
}

TEST_F(StartupTest, WithoutChangesTheServerStartsOnTheConfiguredPort) {
    struct TRow {
        std::optional<std::string> storedPort;
        std::uint16_t port;
        bool logged;
    };
    for (const TRow& row : {TRow{std::nullopt, 29443, false}, TRow{"29500", 29500, false},
                           TRow{"not a port", 29443, true}, TRow{"70000", 29443, true}}) {
        SCOPED_TRACE(row.storedPort.value_or("(absent)"));
        TConfigManager::DeleteKey(config_key::kPort);
        if (row.storedPort) TConfigManager::SetString(config_key::kPort, *row.storedPort);
        const TStartupDecision decision = Run({"--ProxyHost="});
        EXPECT_TRUE(decision.startServer);
        EXPECT_EQ(decision.port, row.port);
        EXPECT_TRUE(messages_.empty());
        if (row.logged) {
            EXPECT_NE(LogText().find("Error] Error trying to change server port: \"" + *row.storedPort),
                      std::string::npos);
        }
    }
}

TEST_F(StartupTest, CertificatesAndDebugActInTheirOrder) {
    struct TRow {
        std::vector<std::string> arguments;
        bool vaultExists;
        bool installFails;
        std::vector<std::string> events;
        bool startServer;
        int exitCode;
        bool failureShown;  // else, for a failing installation, it is logged
        std::string portAfter = "";
    };
    const std::vector<TRow> rows = {
        {{}, true, false, {}, true, kExitOk, false},
        {{"-d"}, true, false, {"log on"}, true, kExitOk, false},
        // A missing vault is made before the options are applied.
        {{"--debug"}, false, false, {"log on", "install"}, true, kExitOk, false},
        {{"-c", "-d"}, true, false, {"install"}, false, kExitOk, false},
        {{"--reinstall-certificates"}, true, true, {"install"}, false, kExitFailure, true},
        // At the first start a store that cannot take the authority (certutil
        // missing) keeps neither the service nor the options from going on.
        {{}, false, true, {"install"}, true, kExitOk, false},
        {{"--Port=29500"}, false, true, {"install"}, false, kExitOk, false, "29500"},
        {{"-v", "-c"}, false, false, {}, false, kExitOk, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.arguments));
        events_.clear();
        messages_.clear();
        TConfigManager::DeleteKey(config_key::kPort);
        const std::size_t logSize = LogText().size();
        vaultExists_ = row.vaultExists;
        installFails_ = row.installFails;
        const TStartupDecision decision = Run(row.arguments);
        EXPECT_EQ(events_, row.events);
        EXPECT_EQ(decision.startServer, row.startServer);
        EXPECT_EQ(decision.exitCode, row.exitCode);
        // Nothing after a failing step ran.
        EXPECT_EQ(TConfigManager::GetString(config_key::kPort, ""), row.portAfter);
        if (row.failureShown) {
            ASSERT_EQ(messages_.size(), 1u);
            EXPECT_EQ(messages_[0].icon, TMessageIcon::Error);
            EXPECT_EQ(messages_[0].text, "certutil failed");
        } else if (row.installFails) {
            EXPECT_TRUE(messages_.empty());
            EXPECT_NE(LogText().find("Error] Installing the certificates failed; the next start tries again: "
                                     "certutil failed",
                                     logSize),
                      std::string::npos);
        }
    }
}

TEST(UsageText, NamesEverySwitchAndKey) {
    const std::string text = UsageText("kalv");
    EXPECT_TRUE(text.starts_with("Usage: kalv [option...]\n")) << text;
    for (const char* option : {"-v, --version", "-c, --reinstall-certificates", "-d, --debug", "-q, --quiet",
                               "--verbose", "-h, --help", "--<Key>=<value>"}) {
        EXPECT_NE(text.find(option), std::string::npos) << option;
    }
    for (const std::string_view key : kCommandLineConfigKeys) {
        EXPECT_NE(text.find(" " + std::string(key)), std::string::npos) << key;
    }
    EXPECT_EQ(UnknownOptionsText({"--Prot=1"}, "kalv"), "Unknown option: --Prot=1\nkalv --help lists the options.");
    EXPECT_EQ(UnknownOptionsText({"-x", "stray"}, "kalv"), "Unknown options: -x stray\nkalv --help lists the options.");
}

TEST(ShowMessageOnConsole, VersionGoesToStandardOutput) {
    TStartupHooks hooks;  // the console default
    hooks.installCertificates = [] { FAIL() << "no certificates for --version"; };
    hooks.vaultExists = [] { return true; };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const TStartupDecision decision = HandleCommandLine(ParseCommandLine(std::vector<std::string>{"--version"}), hooks, 1);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(decision.startServer);
    EXPECT_EQ(decision.exitCode, kExitOk);
    EXPECT_EQ(out, ProductName() + ": " + GetAppVersion() + "\n");
    EXPECT_EQ(err, "");
}

// Death tests that run in a fresh process of this program, with no Qt
// application unless the test makes one.
class TFreshProcessDeathTests {
public:
    TFreshProcessDeathTests() : style_(GTEST_FLAG_GET(death_test_style)) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    ~TFreshProcessDeathTests() { GTEST_FLAG_SET(death_test_style, style_); }

private:
    std::string style_;
};

TEST(UncaughtExceptionHandler, LogsTheReportShowsTheMessageAndEnds) {
    const TFreshProcessDeathTests freshProcess;
    // The fresh process runs this body again: it writes its log where this one reads.
    const char* given = std::getenv("KALV_HALT_TEST_DIR");
    std::optional<TTempDir> own;
    if (given == nullptr) own.emplace();
    const fs::path dir = given != nullptr ? fs::path(given) : own->Path();
    const test::TEnvGuard shared("KALV_HALT_TEST_DIR", dir.string());
    const fs::path logFile = dir / "kalv.log";
    EXPECT_EXIT(
        {
            TAppLog log(dir / "default.log");
            log.Setup({logFile});
            spdlog::set_default_logger(log.Logger());
            InstallUncaughtExceptionHandler(ShowMessageOnConsole);
            std::thread([] { throw std::logic_error("worker broke"); }).join();
        },
        testing::ExitedWithCode(kExitFailure), "Program halted, please review the logs for error details\\.");
    const std::string text = ReadFile(logFile);
    EXPECT_NE(text.find("Error] Program halted: Stacktrace:"), std::string::npos) << text;
    EXPECT_NE(text.find("std::logic_error"), std::string::npos) << text;
    EXPECT_NE(text.find("worker broke"), std::string::npos) << text;
}

// Qt shows windows on its GUI thread only. Each case runs in a fresh process
// with a Qt application whose main thread is the GUI thread; a worker thread
// throws, and the message tells on which thread it was shown.
class UncaughtOnAnotherThread : public testing::Test {
protected:

    static void Fail(bool guiThreadWaitsForTheWorker) {
        int argc = 1;
        char name[] = "kalv_shell_tests";
        char* argv[] = {name, nullptr};
        QCoreApplication application(argc, argv);
        const QThread* guiThread = application.thread();
        InstallUncaughtExceptionHandler(
            [guiThread](TMessageIcon, const std::string&, const std::string& text) {
                std::cerr << text << " shown on " << (QThread::currentThread() == guiThread ? "the GUI thread" : "another thread")
                          << std::endl;
            },
            std::chrono::milliseconds(300));
        std::thread worker([] { throw std::logic_error("worker broke"); });
        if (guiThreadWaitsForTheWorker) worker.join();
        QCoreApplication::exec();
    }

    const TFreshProcessDeathTests freshProcess_;
};

TEST_F(UncaughtOnAnotherThread, TheMessageIsShownOnTheGuiThread) {
    EXPECT_EXIT(Fail(false), testing::ExitedWithCode(kExitFailure),
                "Program halted, please review the logs for error details\\. shown on the GUI thread");
}

TEST_F(UncaughtOnAnotherThread, ABlockedGuiThreadEndsTheProcessWithoutTheMessage) {
    EXPECT_EXIT(Fail(true), testing::ExitedWithCode(kExitFailure), testing::Not(testing::HasSubstr("shown on")));
}

}  // namespace
}  // namespace kalv::shell
