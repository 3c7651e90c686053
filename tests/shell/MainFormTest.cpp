/*
 * Drives the main form inside the test process, from the menu, status texts and log lines to the
 * whole life of a server and its restart from the settings. A fixture test takes the setup of a
 * private data folder, swaps the hooks it cares about and moves the result into a form. Some tests
 * then hand the form server events directly; others start a real server and connect to it over
 * loopback. What the server reports from its own threads reaches the form's widgets through the
 * GUI thread, so those tests keep running the event loop while they wait. Settings are stored
 * before the server starts.
 */
#include "shell/MainForm.h"
#include "core/AppIdentity.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "QtTestApp.h"
#include "jobs/PrintJobFrames.h"
#include "server/RawWebSocketClient.h"
#include "support/PrivateCups.h"
#include "support/TestSupport.h"
#include "watchers/JobRig.h"
#include "core/AppUtils.h"
#include "core/ConfigManager.h"
#include "printer/OSPrinters.h"
#include "routing/InstanceRouting.h"
#include "server/ServerThread.h"
#include "shell/AppLog.h"
#include "shell/Autostart.h"
#include "shell/SettingsForm.h"
#include "shell/StartupOptions.h"

namespace kalv::shell {
namespace {

using test::TEnvGuard;
using test::TTempDir;

// Asks the kernel for a port: sin_port stays 0 from the value initialisation, so bind picks an
// unused one and getsockname reads it back. The socket is closed again so that the server can bind
// the number itself; nothing reserves it in between.
std::uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // getsockname reads this as the buffer's size before it writes the address length back, so it
    // must be set first.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port comes back in network byte order; callers work with the host's order.
    return ntohs(address.sin_port);
}

// Tells whether something listens on the loopback port. A completed TCP connect is enough: nothing
// is sent, so the answer says nothing about TLS or the WebSocket handshake.
bool AcceptsConnections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// A main form over a private data folder, configuration and certificate vault.
class MainFormTest : public ::testing::Test {
protected:
    // The application object comes first because Qt needs it before any widget is made. The
    // configuration is opened in this test's own folder, so settings stored by one test do not
    // reach the next.
    void SetUp() override {
        test::TestApplication();
        TConfigManager::Open(dataHome_ / "kalv.config");
    }

    // Builds a setup with a new port at each call. Its authority hook keeps a pointer to the
    // fixture, so a form made from it must not outlive the test.
    TMainForm::TSetup Setup(bool interactive = false) {
        TMainForm::TSetup setup;
        setup.port = FreePort();
        setup.interactive = interactive;
        // Copied into the callback below by value, so that callback needs nothing from the fixture
        // when it is called later or wrapped by a test.
        const std::filesystem::path folder = dataHome_.Path();
        setup.certificateOptions = [folder] {
            server::TCertificateOptions options;
            options.vaultFilePath = folder / "vault.db";
            options.vaultPassword = "test password";
            options.caCopyFilePath = folder / "ca.cer";
            options.serverCertFilePath = folder / "server.cer";
            options.extraNamesFilePath = folder / "san";
            // The rights are granted and the elevated reinstall is a stub, so no form made from
            // this setup starts a real elevation. The empty address list keeps the options
            // independent of the machine's network.
            options.hasVaultRights = [] { return true; };
            options.runElevatedReinstall = [] { return false; };
            options.localIPAddresses = [] { return std::vector<std::string>{}; };
            return options;
        };
        // Stands in for the trust stores and only counts. Every call is a check, but only a new
        // authority is an installation: a first start gives 1 and 1, a later call with an existing
        // authority would give 2 and 1.
        setup.installAuthority = [this](const server::TCertificateWithKey&, bool isNew) {
            ++authoritiesChecked_;
            if (isNew) ++authoritiesInstalled_;
        };
        return setup;
    }

    // Must stay above the environment guard, whose initialiser reads this path. Members are
    // destroyed in reverse, so the guard also goes before the folder does.
    TTempDir dataHome_;
    TEnvGuard dataHomeGuard_{"XDG_DATA_HOME", dataHome_.Path().string()};
    // Counted on the thread that checks the trust stores.
    std::atomic<int> authoritiesInstalled_{0};
    std::atomic<int> authoritiesChecked_{0};
};

// Only the constructor has run here, neither StartServer nor SetupTrayMenu, so these are the
// form's initial captions and states.
TEST_F(MainFormTest, TheMenuBeforeTheServerStarts) {
    TMainForm form(Setup());
    std::vector<std::string> captions;
    for (const QAction* action : form.PopupMenu1->actions()) {
        if (!action->isSeparator()) captions.push_back(action->text().toStdString());
    }
    // Comparing whole vectors pins the order of the entries as well as their texts.
    EXPECT_EQ(captions, (std::vector<std::string>{"Worker", "Version: " + GetAppVersion(),
                                                  "Waiting port to be ready...", "About Calvane", "Settings...",
                                                  "Logs...", "Reconfigure SSL Certificates...", "Autostart",
                                                  "Quit"}));
    EXPECT_TRUE(form.sitesMgrMenuItm->isEnabled());
    EXPECT_FALSE(form.InstanceTypeMenu->isEnabled());
    EXPECT_FALSE(form.VersionMenu->isEnabled());
    // Disabled until the server reports a status; StartServerThenQuit waits for this entry to be
    // enabled.
    EXPECT_FALSE(form.srvStatusMenu->isEnabled());
    EXPECT_TRUE(form.ExitItem->isEnabled());
    EXPECT_EQ(form.TrayImage(), TTrayImage::Offline);
    EXPECT_EQ(form.TrayIcon1->toolTip().toStdString(), "Calvane " + GetAppVersionShort());
}

// One form goes through all the steps, so each row starts from the state the row before left. That
// is what gives the unknown status 7 its meaning: it must still show the text and picture of
// status 2.
TEST_F(MainFormTest, StatusTextsAndTrayPictures) {
    TMainForm form(Setup());
    // Read from the form because the port differs from run to run.
    const std::string port = std::to_string(form.ServerPort());
    const struct {
        std::uint8_t status;
        std::string text;
        TTrayImage image;
    } steps[] = {
        {0, "WSS is waiting for port " + port + " to be ready...", TTrayImage::Offline},
        {1, "WSS Port: " + port + " - " + GetLocalComputerName(), TTrayImage::Online},
        {2, "WSS is downloading data...", TTrayImage::Download},
        {7, "WSS is downloading data...", TTrayImage::Download},  // unknown: nothing changes
        {1, "WSS Port: " + port + " - " + GetLocalComputerName(), TTrayImage::Online},
    };
    for (const auto& step : steps) {
        // Cast because a std::uint8_t would be printed as a character, not as a number.
        SCOPED_TRACE(static_cast<int>(step.status));
        form.OnServerStatus(step.status);
        EXPECT_EQ(form.srvStatusMenu->text().toStdString(), step.text);
        EXPECT_EQ(form.TrayImage(), step.image);
    }
    EXPECT_TRUE(form.srvStatusMenu->isEnabled());
}

// A new form starts as "Worker", so the first step is already a change, and the sequence covers
// both directions.
TEST_F(MainFormTest, TheRoleFollowsTheElection) {
    TMainForm form(Setup());
    for (const bool isMaster : {true, false, true}) {
        form.OnInstanceTypeChanged(isMaster);
        EXPECT_EQ(form.InstanceTypeMenu->text().toStdString(), isMaster ? "Master" : "Worker");
    }
}

// The level is worked out from the text of the line alone, so no form is needed. A common
// beginning does not decide it: the line about becoming master and the refused connection both
// start with "Instance:", yet one is information and the other a warning.
TEST(ServerLineLevel, NormalEventsAreInformationAndRefusalsWarnings) {
    const struct {
        std::string line;
        spdlog::level::level_enum level;
    } rows[] = {
        {std::string(server::kLogBecameMaster) + "29443", spdlog::level::info},
        {std::string(server::kLogRegistered) + "29443", spdlog::level::info},
        {"Instance: refused an instance connection from outside this machine", spdlog::level::warn},
        {std::string(server::kLogTlsWithoutTls), spdlog::level::warn},
        {std::string(server::kLogHandshakeStalledPrefix) + "10 s", spdlog::level::warn},
        {std::string(server::kLogMainPortHeld) + "29443: python3 (pid 42, user alice)", spdlog::level::err},
        {"[Execute EXCEPTION] std::runtime_error \u2014 handler failed", spdlog::level::err},
        {"[12:00:00] SSL Error - Code: 1", spdlog::level::err},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ServerLineLevel(row.line), row.level) << row.line;
    }
}

// The main port is the first argument and the worker port the second. An empty log path is written
// as "off" instead of leaving the end of the line blank.
TEST(ListeningLine, NamesBothPortsAndTheLog) {
    EXPECT_EQ(ListeningLine(29443, 29123, "/home/a/.local/state/kalv/kalv.log"),
              ProductName() + " is listening: pages connect to port 29443, worker port 29123; log: "
                              "/home/a/.local/state/kalv/kalv.log");
    EXPECT_EQ(ListeningLine(29500, 29001, ""),
              ProductName() + " is listening: pages connect to port 29500, worker port 29001; log: off");
}

TEST_F(MainFormTest, ServerLinesGoToTheLogAtTheirLevel) {
    TAppLog log(dataHome_ / "default.log");
    // The file given to Setup is the one read below, not the default path handed to the
    // constructor.
    ASSERT_FALSE(log.Setup({dataHome_ / "kalv.log"}).empty());
    TMainForm::TSetup setup = Setup();
    // The log lives on the stack, so the shared pointer gets a deleter that does nothing. This
    // holds only because the log is declared before the setup and the form and therefore outlives
    // both.
    setup.log = std::shared_ptr<TAppLog>(&log, [](TAppLog*) {});
    TMainForm form(std::move(setup));
    form.OnServerLog(std::string(server::kLogBecameMaster) + "29443");
    form.OnServerLog("[Execute EXCEPTION] std::runtime_error \u2014 handler failed");
    // Read while the form and the log are still alive, so a line has to be in the file by the time
    // OnServerLog returns.
    const std::string text = test::ReadFile(dataHome_ / "kalv.log");
    // The level stands right before the sender's name, and the line ends in a carriage return and
    // line feed.
    EXPECT_NE(text.find("Info] Main Server - Instance: this instance is now the master on port 29443\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Error] Main Server - [Execute EXCEPTION] std::runtime_error"), std::string::npos) << text;
}

// Pages know the main port only: while another program holds it, the tray
// says so, whatever the worker port does, until this instance is master (or
// registered with one).
TEST_F(MainFormTest, AMainPortHeldByAnotherProgramIsTheTraysStatus) {
    TMainForm form(Setup());
    const std::string listening = "WSS Port: " + std::to_string(form.ServerPort()) + " - " + GetLocalComputerName();
    const std::string held = "Another program holds the main port 29443: python3 (pid 42, user alice)";
    // A status handed to OnServerStatus shows at once in these tests, but the effect of a log line
    // only arrives with the next round of events.
    const auto serverLog = [&](const std::string& line) {
        form.OnServerLog(line);
        QCoreApplication::processEvents();  // the tray changes on the GUI thread
    };
    form.OnServerStatus(server::kStatusListening);
    serverLog(std::string(server::kLogMainPortHeld) + "29443: python3 (pid 42, user alice)");
    EXPECT_EQ(form.srvStatusMenu->text().toStdString(), held);
    EXPECT_EQ(form.TrayImage(), TTrayImage::Offline);
    // Status events that come while the port is held do not reach the tray, but they are not lost:
    // the last one, listening, is what appears once the hold ends.
    form.OnServerStatus(server::kStatusReceiving);
    form.OnServerStatus(server::kStatusListening);
    EXPECT_EQ(form.srvStatusMenu->text().toStdString(), held);
    EXPECT_EQ(form.TrayImage(), TTrayImage::Offline);

    // Either line ends the hold. Each round reports the held port again first, because the round
    // before has cleared it.
    for (const std::string_view ended : {server::kLogBecameMaster, server::kLogRegistered}) {
        SCOPED_TRACE(ended);
        serverLog(std::string(server::kLogMainPortHeld) + "29443: python3 (pid 42, user alice)");
        serverLog(std::string(ended) + "29443");
        // No new status was sent after the hold ended, so this text must come from the status the
        // form remembered.
        EXPECT_EQ(form.srvStatusMenu->text().toStdString(), listening);
        EXPECT_EQ(form.TrayImage(), TTrayImage::Online);
    }
}

TEST_F(MainFormTest, TheStopIsLoggedOnce) {
    TAppLog log(dataHome_ / "default.log");
    ASSERT_FALSE(log.Setup({dataHome_ / "kalv.log"}).empty());
    TConfigManager::SetString(config_key::kUseSSL, "false");
    TMainForm::TSetup setup = Setup();
    setup.log = std::shared_ptr<TAppLog>(&log, [](TAppLog*) {});
    TMainForm form(std::move(setup));
    ASSERT_TRUE(form.StartServer());
    // The first stop does the work and gives the logged reason. The second finds the service
    // stopped and must add nothing, which is why SIGINT may not appear in the log.
    form.StopService("SIGTERM received");
    form.StopService("SIGINT received");
    EXPECT_EQ(form.ServerThread(), nullptr);
    EXPECT_FALSE(form.ExitItem->isEnabled());
    const std::string text = test::ReadFile(dataHome_ / "kalv.log");
    const std::size_t stopping = text.find("Info] Stopping: SIGTERM received\r\n");
    const std::size_t stopped = text.find("Info] Calvane " + GetAppVersion() + " stopped\r\n");
    // Both positions must be real before they are compared: npos is the largest size_t, so a
    // missing "stopped" line would otherwise count as the later one.
    ASSERT_NE(stopping, std::string::npos) << text;
    ASSERT_NE(stopped, std::string::npos) << text;
    EXPECT_LT(stopping, stopped);
    EXPECT_EQ(text.find("SIGINT"), std::string::npos) << text;
}

// Needs the interactive setup; with the plain one no fallback window is made, as the next test
// shows.
TEST_F(MainFormTest, WithoutATrayAWindowOffersTheSameActions) {
    TMainForm form(Setup(/*interactive=*/true));
    form.SetupTrayMenu();
    ASSERT_NE(form.FallbackWindow(), nullptr);  // the off-screen platform has no tray
    EXPECT_TRUE(form.FallbackWindow()->isVisible());
    std::vector<QAction*> actions;
    for (const QToolButton* button : form.FallbackWindow()->findChildren<QToolButton*>()) {
        actions.push_back(button->defaultAction());
    }
    // Compares pointers, so the buttons must carry the form's own actions and not copies. A change
    // to an action, such as disabling Quit, then shows on its button too.
    EXPECT_EQ(actions, (std::vector<QAction*>{form.About, form.sitesMgrMenuItm, form.viewLogsMenu, form.ExitItem}));
    form.FallbackWindow()->close();
    EXPECT_TRUE(form.FallbackWindow()->isVisible()) << "closing it must not lose the way to Quit";
}

// Without a display nobody sees a window: none is laid out or painted, and
// the about box is only built once it is shown.
TEST_F(MainFormTest, WithoutADisplayNoWindowIsBuiltUntilShown) {
    TMainForm form(Setup(/*interactive=*/false));
    form.SetupTrayMenu();
    form.OnServerStatus(server::kStatusListening);
    EXPECT_EQ(form.FallbackWindow(), nullptr);
    EXPECT_EQ(form.Image1, nullptr);
    EXPECT_EQ(form.lblAbout, nullptr);
    // The picture's state is kept apart from the painted icon: the form knows it is online
    // although no icon was drawn for it.
    EXPECT_EQ(form.TrayImage(), TTrayImage::Online);
    EXPECT_TRUE(form.TrayIcon1->icon().isNull()) << "no tray shows it";
    EXPECT_TRUE(form.windowIcon().isNull());

    // Showing the form is what builds the picture and the label, both null until now, and sets the
    // window icon.
    form.show();
    ASSERT_NE(form.Image1, nullptr);
    ASSERT_NE(form.lblAbout, nullptr);
    EXPECT_FALSE(form.Image1->pixmap().isNull());
    EXPECT_TRUE(form.lblAbout->text().startsWith("Version: " + QString::fromStdString(GetAppVersion())));
    EXPECT_EQ(form.size(), QSize(500, 300));
    EXPECT_FALSE(form.windowIcon().isNull());
    form.hide();
}

// The whole life: certificates made, the server listening and elected master
// on its main port, then Quit stops it and ends the loop with 200.
TEST_F(MainFormTest, StartServerThenQuit) {
    // Turning SSL off does not skip the certificates: the counts below show that an authority is
    // still made and checked.
    TConfigManager::SetString(config_key::kUseSSL, "false");
    TConfigManager::SetString(config_key::kPrintJobsWatcherMaxThreads, "many");  // never stops the server
    TMainForm form(Setup());
    ASSERT_TRUE(form.StartServer());
    ASSERT_NE(form.ServerThread(), nullptr);
    // Listening and the election are reported separately, so both are awaited and their order is
    // not assumed. Mastership is what makes the check of the main port below valid.
    while (!form.srvStatusMenu->isEnabled() || form.InstanceTypeMenu->text() != "Master") {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // Kept now because the server thread is gone after Quit, and the closed port is tested at the
    // end.
    const std::uint16_t workerPort = form.ServerThread()->WorkerPort();
    EXPECT_TRUE(form.srvStatusMenu->text().contains(QString::number(workerPort)));
    EXPECT_EQ(form.TrayImage(), TTrayImage::Online);
    EXPECT_TRUE(AcceptsConnections(form.ServerPort()));

    // Quit has to fire inside exec, whose return value is checked next. Ending the loop before it
    // runs has no effect in Qt, so the trigger is queued for the loop's first turn.
    QTimer::singleShot(0, form.ExitItem, &QAction::trigger);
    EXPECT_EQ(QApplication::exec(), kExitQuit);
    // The stop waits for the check of the trust stores.
    EXPECT_EQ(authoritiesInstalled_, 1) << "a new authority goes to the trust stores";
    EXPECT_EQ(authoritiesChecked_, 1) << "the trust stores are checked at every start";
    EXPECT_EQ(form.ServerThread(), nullptr);
    EXPECT_FALSE(form.ExitItem->isEnabled());
    EXPECT_EQ(form.ExitItem->text().toStdString(), "WSS is closing...");
    // Both listeners must be gone: the worker port and the main port taken through the election.
    EXPECT_FALSE(AcceptsConnections(workerPort));
    EXPECT_FALSE(AcceptsConnections(form.ServerPort()));
}

// certutil takes its time for each browser profile; pages are served
// meanwhile, and a check that fails is logged without stopping the service.
TEST_F(MainFormTest, PagesAreServedWhileTheTrustStoresAreChecked) {
    TConfigManager::SetString(config_key::kUseSSL, "false");
    TAppLog log(dataHome_ / "default.log");
    ASSERT_FALSE(log.Setup({dataHome_ / "kalv.log"}).empty());
    // The gate that holds the check of the trust stores open until the test sets it. It is
    // declared before the form because the hook refers to it from another thread.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> checkEnded{false};
    TMainForm::TSetup setup = Setup();
    setup.log = std::shared_ptr<TAppLog>(&log, [](TAppLog*) {});
    setup.installAuthority = [&](const server::TCertificateWithKey&, bool) {
        // The limit lets the check end by itself if an assertion leaves the test before the gate
        // is opened, since stopping the form waits for the check.
        released.wait_for(std::chrono::seconds(10));
        checkEnded = true;
        // Thrown after the flag is set, so the test can tell a check that ran and failed from one
        // that never got this far.
        throw std::runtime_error("certutil -L: failed with exit code 255");
    };
    TMainForm form(std::move(setup));
    ASSERT_TRUE(form.StartServer());
    EXPECT_FALSE(checkEnded) << "the start waited for the trust stores";
    ASSERT_NE(form.ServerThread(), nullptr);
    // The worker port is bound on the server's own thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits at most 5 seconds, less than the 10 the check is held, so the flag tested after the
    // loop still tells whether the server waited for the check.
    while (form.ServerThread()->WorkerPort() == 0 && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    ASSERT_NE(form.ServerThread()->WorkerPort(), 0);
    EXPECT_TRUE(AcceptsConnections(form.ServerThread()->WorkerPort()));
    EXPECT_FALSE(checkEnded) << "the server waited for the trust stores";

    // Must come before CloseThreads, which waits for the check and would otherwise sit out the
    // rest of its ten seconds.
    release.set_value();
    form.CloseThreads();
    EXPECT_TRUE(checkEnded);
    EXPECT_NE(test::ReadFile(dataHome_ / "kalv.log")
                  .find("Error] Installing the certificate authority failed: certutil -L: failed with exit code 255"),
              std::string::npos);
}

TEST_F(MainFormTest, AServerThatCannotStartLeavesNothingRunning) {
    TMainForm::TSetup setup = Setup();
    setup.certificateOptions = [] {
        server::TCertificateOptions options;  // no vault anywhere, and no right to make one
        options.vaultFilePath = "/nonexistent/vault.db";
        options.hasVaultRights = [] { return false; };
        options.runElevatedReinstall = [] { return false; };
        options.localIPAddresses = [] { return std::vector<std::string>{}; };
        return options;
    };
    TMainForm form(std::move(setup));
    // The failure is a false result, not an exception, and no half-started server thread may
    // remain.
    EXPECT_FALSE(form.StartServer());
    EXPECT_EQ(form.ServerThread(), nullptr);
}

TEST_F(MainFormTest, MessageBoxesForHandlers) {
    TMainForm headless(Setup(false));
    // Without a display the call answers None at once instead of waiting for a click that cannot
    // come.
    EXPECT_EQ(headless.ShowMessageDlg("Title", "Text", server::TMsgDlgType::Confirmation,
                                      server::kMbYes | server::kMbNo),
              server::TModalResult::None);
    // Without a display nobody could pick a printer: such jobs are refused.
    TCupsPrinter printer;
    EXPECT_EQ(headless.ShowPrintDialog(printer, 1), server::TModalResult::None);

    TMainForm form(Setup(true));
    bool onGuiThread = false;
    // Plays the user: it ticks on the GUI thread, also while the message box runs its own event
    // loop, and clicks No once a box is up.
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The timer may fire before the box exists; it then simply tries again 10 ms later.
        if (!box) return;
        // Stopped before the click so that a later tick cannot click again.
        user.stop();
        onGuiThread = box->thread() == QCoreApplication::instance()->thread();
        QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton);
    });
    user.start(10);
    // Asks from another thread, as a handler would. That thread blocks until the box is answered,
    // while the box has to be made on the GUI thread.
    auto answer = std::async(std::launch::async, [&] {
        return form.ShowMessageDlg("Title", "Print?", server::TMsgDlgType::Confirmation,
                                   server::kMbYes | server::kMbNo);
    });
    // The GUI thread must keep handling events here: waiting on the future directly would block
    // the thread that has to show the box, and neither side would go on.
    while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(answer.get(), server::TModalResult::No);
    EXPECT_TRUE(onGuiThread);
}


TEST_F(MainFormTest, AutostartWritesAndRemovesTheEntry) {
    TMainForm::TSetup setup = Setup();
    // The folders config/autostart do not exist yet, so writing the entry has to create them.
    setup.autostartEntry = dataHome_ / "config/autostart/kalv.desktop";
    TMainForm form(std::move(setup));
    form.SetupTrayMenu();
    EXPECT_FALSE(form.AutoRestartItem->isChecked()) << "no entry: the program does not start at login";
    form.AutoRestartItem->trigger();
    EXPECT_TRUE(form.AutoRestartItem->isChecked());
    const std::string entry = test::ReadFile(dataHome_ / "config/autostart/kalv.desktop");
    // The path is expected in quotes, which keeps a path with spaces one argument in a desktop
    // entry.
    EXPECT_NE(entry.find("Exec=\"" + RunningExecutable().string() + "\""), std::string::npos) << entry;
    // The fallback given is the opposite of what is expected, here and after the second trigger. A
    // setting that was never stored would therefore fail the test instead of passing by default.
    EXPECT_TRUE(TConfigManager::GetBool(config_key::kAutoRestart, false));
    form.AutoRestartItem->trigger();
    EXPECT_FALSE(form.AutoRestartItem->isChecked());
    EXPECT_FALSE(std::filesystem::exists(dataHome_ / "config/autostart/kalv.desktop"));
    EXPECT_FALSE(TConfigManager::GetBool(config_key::kAutoRestart, true));
}

// Works without a running server and is finished when trigger returns. The folder has no vault
// yet, so the authority counts as new.
TEST_F(MainFormTest, ReconfigureCertificatesInstallsTheAuthorityAgain) {
    TMainForm form(Setup());
    form.ReconfigCertsItem->trigger();
    EXPECT_EQ(authoritiesInstalled_, 1);
    EXPECT_TRUE(std::filesystem::exists(dataHome_ / "vault.db")) << "the vault is made when missing";
}

// The server Apply restarts the server; when it cannot start with what was
// stored, the failure is reported and the program ends, as at its first start.
TEST_F(MainFormTest, ARestartFromTheSettingsThatFailsEndsTheProgram) {
    TConfigManager::SetString(config_key::kUseSSL, "false");
    bool vaultGone = false;
    TMainForm::TSetup setup = Setup();
    // The capture copies the fixture's callback before the assignment replaces it; reading
    // setup.certificateOptions inside the body would make the lambda call itself. The flag is read
    // at each call, so the first start succeeds and the restart does not.
    setup.certificateOptions = [&vaultGone, working = setup.certificateOptions] {
        server::TCertificateOptions options = working();
        if (vaultGone) {
            options.vaultFilePath = "/nonexistent/vault.db";
            options.hasVaultRights = [] { return false; };
        }
        return options;
    };
    // Replaces the settings window: the vault disappears first, then Apply is clicked, so the
    // restart already meets the broken options.
    setup.runSettingsForm = [&vaultGone](TSettingsForm& settings) {
        vaultGone = true;
        settings.btnServerApplyClick();
    };
    TMainForm form(std::move(setup));
    ASSERT_TRUE(form.StartServer());
    // Queued so that the failing restart happens inside exec and its exit code can be returned
    // from there.
    QTimer::singleShot(0, form.sitesMgrMenuItm, &QAction::trigger);
    EXPECT_EQ(QApplication::exec(), kExitFailure);
    EXPECT_EQ(form.ServerThread(), nullptr);
}

// A page's print request keeps the print-jobs watcher it started with: the
// settings window replacing the watcher, or restarting the server, while a
// job is watched leaves that request with live objects. After the watcher is
// replaced the page still hears its job end; after the restart its connection
// is closed as the server stops, and the program serves new pages.
TEST_F(MainFormTest, ApplyingSettingsWhileAPagesJobIsWatched) {
    if (!test::UsePrivateCups()) GTEST_SKIP() << "no private cupsd";
    test::TTestQueue queue(test::TTestQueue::Working());
    test::Checked({"cupsdisable", queue.Name()});  // jobs wait until the queue is enabled
    TConfigManager::SetString(config_key::kUseSSL, "false");
    std::filesystem::create_directories(GetUserDataDir());
    test::WriteFile(std::filesystem::path(GetUserDataDir()) / "allow_list", "page.test:*\n");
    TMainForm::TSetup setup = Setup();
    // The hook holds this by reference, so each stage can choose which Apply is clicked. It must
    // be assigned before the settings entry is triggered, because calling an empty std::function
    // throws.
    std::function<void(TSettingsForm&)> apply;
    setup.runSettingsForm = [&apply](TSettingsForm& settings) { apply(settings); };
    TMainForm form(std::move(setup));
    ASSERT_TRUE(form.StartServer());

    // Runs the GUI thread's queue while the page waits for its messages.
    const auto pageReads = [](test::TRawWebSocketClient& page, const std::function<bool(const test::TFrame&)>& until) {
        // ReadFrame blocks, so it runs on its own thread while this one serves the GUI. Frames
        // that do not match are used up and not seen by a later call; the result is false once no
        // more frames come.
        auto read = std::async(std::launch::async, [&] {
            while (auto frame = page.ReadFrame()) {
                if (until(*frame)) return true;
            }
            return false;
        });
        while (read.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return read.get();
    };
    const auto sendJob = [&queue](test::TRawWebSocketClient& page, const std::string& id) {
        const std::string header = R"({"type":1,"name":")" + queue.Name() + R"("})";
        const std::string payload = test::JobPayload("a watched job\n", header);
        // The message is the four bytes of the tag, the payload, two zero bytes and the id. The
        // lengths are given explicitly so that the bytes are taken by count: for "watched1" the
        // frame ends in two zeros and those eight characters.
        page.SendFrame(test::TOpcode::Binary, std::string("cpj\x02", 4) + payload + std::string(2, '\0') + id);
    };
    // Searches the text for the name in its quotes instead of parsing it, so "state" does not
    // match inside a longer word.
    const auto isStatus = [](const test::TFrame& frame, const std::string& key) {
        return frame.opcode == test::TOpcode::Text && frame.payload.find("\"" + key + "\"") != std::string::npos;
    };

    // The main port is taken once routing has elected this instance.
    const auto connectPage = [&form] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            // Until the main port is taken the connection fails with an exception, which only
            // means another try. A reply without 101 drops that client and tries again as well.
            try {
                auto page = std::make_unique<test::TRawWebSocketClient>(form.ServerPort(), 60);
                if (page->Upgrade("/", "Origin: https://page.test").find(" 101 ") != std::string::npos) return page;
            } catch (const std::runtime_error&) {
            }
        }
        // Null after ten seconds without a connection; callers assert on it.
        return std::unique_ptr<test::TRawWebSocketClient>();
    };
    const auto firstPage = connectPage();
    ASSERT_TRUE(firstPage);
    test::TRawWebSocketClient& page = *firstPage;
    sendJob(page, "watched1");
    // The state message proves that the watcher holds this job; replacing the watcher earlier
    // would not test a running request.
    ASSERT_TRUE(pageReads(page, [&](const test::TFrame& frame) { return isStatus(frame, "state"); }))
        << "the job was never watched";

    // The print-jobs watcher is replaced; the running request keeps its own.
    apply = [](TSettingsForm& settings) { settings.btnPrintJobsThreadsApplyClick(); };
    form.sitesMgrMenuItm->trigger();
    // Enabled only after the watcher was replaced. The other way round the job could print first,
    // and the request would be over before the change.
    test::Checked({"cupsenable", queue.Name()});
    std::string outcome;
    // Reads on to the message marked as last and keeps the outcome on the way, since a frame that
    // was passed over cannot be read again.
    ASSERT_TRUE(pageReads(page, [&](const test::TFrame& frame) {
        if (isStatus(frame, "outcome")) outcome = frame.payload;
        return frame.opcode == test::TOpcode::Text && frame.payload.find("\"last\":true") != std::string::npos;
    })) << "the request did not end";
    EXPECT_NE(outcome.find("\"outcome\":\"printed\""), std::string::npos) << outcome;

    // The server restarts while a second job is watched.
    test::Checked({"cupsdisable", queue.Name()});
    sendJob(page, "watched2");
    ASSERT_TRUE(pageReads(page, [&](const test::TFrame& frame) { return isStatus(frame, "state"); }));
    apply = [](TSettingsForm& settings) { settings.btnServerApplyClick(); };
    form.sitesMgrMenuItm->trigger();
    // The queue is still disabled, so the second job cannot have ended: the close comes from the
    // server stopping.
    EXPECT_TRUE(pageReads(page, [](const test::TFrame& frame) { return frame.opcode == test::TOpcode::Close; }))
        << "the page's connection was closed as the server stopped";
    ASSERT_NE(form.ServerThread(), nullptr) << "the server runs again";
    // The restarted server has to win the main port again, so the new page goes through the same
    // retries.
    const auto next = connectPage();
    ASSERT_TRUE(next);
    EXPECT_TRUE(pageReads(*next, [](const test::TFrame& frame) {
        return frame.opcode == test::TOpcode::Text && frame.payload.find("CONNECTED") != std::string::npos;
    }));
    form.CloseThreads();
}

}  // namespace
}  // namespace kalv::shell
