// The service's main window: the tray icon with its menu and status, the about
// box, and the windows the service asks the user through (site prompts,
// message boxes, the print dialog). It owns the running service but does not
// assemble it: that is app::TKalvService. Where the desktop has no tray, a
// small window offers the same status and actions.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

#include "app/KalvService.h"
#include "certs/LocalCertificates.h"
#include "server/SubscriptionBase.h"

class QAction;
class QLabel;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace kalv::server {
class THTTPSServerListeningThread;
}  // namespace kalv::server

namespace kalv::shell {

class TAppLog;
class TSettingsForm;
class TWhiteListPrompt;

inline constexpr std::string_view kRoleMaster = "Master";
inline constexpr std::string_view kRoleWorker = "Worker";
inline constexpr std::string_view kWaitingPortReady = "Waiting port to be ready...";
inline constexpr std::string_view kServerLogPrefix = "Main Server - ";
inline constexpr std::string_view kNoPrinterWatcher = "Printer watcher is not running. Can't update printer changes";
inline constexpr std::string_view kJobsWatcherResetSkipped =
    "Print Jobs Watcher reset skipped (reset already in progress).";
inline constexpr std::string_view kJobsWatcherResetDone = "Print Jobs Watcher reset succeeded.";
inline constexpr std::string_view kJobsWatcherResetFailed = "Print Jobs Watcher reset failed! ";

// The tray pictures, in the order the status selects them.
enum class TTrayImage { Online = 0, Download = 1, Offline = 2 };

// The level of a line of the server or the routing in the log: the normal
// events are information, the refusals a server meets every day warnings,
// anything else an error.
spdlog::level::level_enum ServerLineLevel(std::string_view line);

// The line the service prints once it listens: where pages connect, the
// worker port, and where the log is ("off" without one).
std::string ListeningLine(std::uint16_t mainPort, std::uint16_t workerPort, const std::filesystem::path& logFile);

class TMainForm : public QDialog, public server::IOwnerForm {
    Q_OBJECT

public:
    struct TSetup {
        std::shared_ptr<TAppLog> log;  // FLogger; null: spdlog's default logger
        std::uint16_t port = 0;        // the main port
        // False when nobody can answer a window (no display): unknown sites
        // are refused and message boxes are logged instead of shown.
        bool interactive = true;
        // Where the vault and the certificate copies are; unset: this user's.
        std::function<server::TCertificateOptions()> certificateOptions;
        // Makes sure the trust stores have the authority, at every start; unset: this user's stores.
        std::function<void(const server::TCertificateWithKey& authority, bool isNew)> installAuthority;
        // The autostart entry the tray's Autostart writes; empty: this user's.
        std::filesystem::path autostartEntry;
        // Runs the settings window; unset: the window, shown modally.
        std::function<void(TSettingsForm& form)> runSettingsForm;
    };

    explicit TMainForm(TSetup setup);
    ~TMainForm() override;

    void SetupTrayMenu();
    // Stops whatever runs and starts the service anew. A failure is shown,
    // everything is stopped again and the result is false.
    bool StartServer();
    // Stops the service: the server (waiting for its connection threads), then the watchers.
    void CloseThreads();
    // The orderly end, for the tray's Quit and the stop signals: logs the
    // reason, stops the service (pages are closed with 1001 and their job
    // folders removed, the watchers end) and logs that the service stopped.
    // Only the first call acts; the caller ends the process afterwards.
    void StopService(const std::string& reason);
    void ResetPrintJobsWatcher();

    // The listening thread's events; GUI thread.
    void OnServerStatus(std::uint8_t status);
    void OnInstanceTypeChanged(bool isMaster);
    // Any thread.
    void OnServerLog(const std::string& text);

    void AboutClick();
    void ExitItemClick();
    void viewLogsMenuClick();
    // The settings window, modal; afterwards the server restarts when its
    // server settings were applied, and the print-jobs watcher is replaced
    // when its settings were.
    void sitesMgrMenuItmClick();
    // Installs the certificate authority in the trust stores again and tells the result.
    void ReconfigCertsItemClick();
    // Writes or removes this user's autostart entry; the check mark follows.
    void AutoRestartItemClick();

    // Any thread: the box is shown on the GUI thread and the caller waits.
    server::TModalResult ShowMessageDlg(const std::string& caption, const std::string& text,
                                        server::TMsgDlgType type, server::TMsgDlgButtons buttons) override;
    // Any thread: the print dialog runs on the GUI thread and the caller waits.
    // None without a display: nobody could answer, so such jobs are refused.
    server::TModalResult ShowPrintDialog(TPrinter& printer, int copies) override;
    // Any thread: the camera window runs on the GUI thread and the caller waits.
    // None without a display.
    server::TModalResult ShowCameraDialog(const server::ICameraFeed& feed, server::TCameraFrame& snapshot) override;

    // What the tray shows.
    TTrayImage TrayImage() const { return trayImage_; }
    std::uint16_t ServerPort() const { return port_; }
    server::THTTPSServerListeningThread* ServerThread() const {
        return service_ ? service_->ServerThread() : nullptr;
    }
    // The window that stands in for the tray, when there is no tray; null
    // without a display, where no window can be seen.
    QWidget* FallbackWindow() const { return fallback_; }

    // The about box's picture and text: null until the box is first shown.
    QLabel* Image1 = nullptr;
    QLabel* lblAbout = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QSystemTrayIcon* TrayIcon1 = nullptr;
    QAction* InstanceTypeMenu = nullptr;
    QAction* VersionMenu = nullptr;
    QAction* srvStatusMenu = nullptr;
    QAction* About = nullptr;
    QAction* sitesMgrMenuItm = nullptr;
    QAction* viewLogsMenu = nullptr;
    QAction* ReconfigCertsItem = nullptr;
    QAction* AutoRestartItem = nullptr;
    QAction* ExitItem = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildAboutBox();
    void BuildMenu();
    void BuildFallbackWindow();
    void LogPrintJobsWatcherThreads() const;
    app::TServiceSetup ServiceSetup();
    void SetTrayImage(TTrayImage image);
    // Loaded on first use: only a tray that shows them needs them.
    const QIcon& TrayPicture(TTrayImage image);
    void SetStatusText(const std::string& text);
    // The server's status, unless another program holds the main port.
    void ShowStatus();
    void SetMainPortHeld(const std::string& text);
    void Log(int level, const std::string& text) const;
    void ShowError(const std::string& text);
    void InstallCertificatesAgain();
    void ShowInformation(QMessageBox::Icon icon, const std::string& title, const std::string& text);

    std::shared_ptr<TAppLog> FLogger;
    std::uint16_t port_;
    bool interactive_;
    std::function<server::TCertificateOptions()> certificateOptions_;
    std::function<void(const server::TCertificateWithKey&, bool)> installAuthority_;
    std::filesystem::path autostartEntry_;
    std::function<void(TSettingsForm&)> runSettingsForm_;

    std::array<QIcon, 3> ImageList1;
    TTrayImage trayImage_ = TTrayImage::Offline;
    std::string statusText_{kWaitingPortReady};
    TTrayImage statusImage_ = TTrayImage::Offline;
    // What holds the main port when another program does; empty otherwise.
    std::string mainPortHeld_;
    // The worker port ListeningLine last told the terminal about.
    std::uint16_t announcedWorkerPort_ = 0;
    QWidget* fallback_ = nullptr;
    QLabel* fallbackStatus_ = nullptr;
    QLabel* fallbackRole_ = nullptr;

    std::shared_ptr<TWhiteListPrompt> prompt_;
    std::unique_ptr<app::TKalvService> service_;
    bool resetInProgress_ = false;
    bool stopped_ = false;
    // Set while the server stops: calls from its threads are answered at once.
    std::atomic<bool> closing_{false};
    // Camera windows on screen; closed when the service stops, so their jobs end.
    std::vector<QPointer<QDialog>> cameraForms_;
};

}  // namespace kalv::shell
