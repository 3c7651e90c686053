/*
 * Runs the tray icon, its menu and the windows, and owns the service behind them. StartServer
 * creates the prompt and then the service, whose status and role callbacks are queued to the GUI
 * thread before they touch the menu. A job's thread that asks the user something waits for the GUI
 * thread's answer, so CloseThreads has to release those waits and keep events moving while the
 * service stops. Without a display, message and camera questions are answered with None instead of
 * being shown.
 */
#include "shell/MainForm.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>

#include "certs/CertificateInstaller.h"
#include "core/AppIdentity.h"
#include "core/AppUtils.h"
#include "core/ConfigManager.h"
#include "core/UIStrings.h"
#include "jobs/UserSelectedPrinter.h"
#include "printer/OSPrinters.h"
#include "printer/PrintersDlgs.h"
#include "routing/InstanceRouting.h"
#include "server/ServerThread.h"
#include "shell/AppLog.h"
#include "shell/AppLogViewer.h"
#include "shell/AppResources.h"
#include "shell/CameraForm.h"
#include "shell/Autostart.h"
#include "shell/SettingsForm.h"
#include "shell/StartupOptions.h"
#include "shell/WhiteListForm.h"

namespace kalv::shell {

namespace {

using server::TModalResult;

QString ToQt(const std::string& text) { return QString::fromStdString(text); }
// The length is passed along because a string_view need not end with a zero byte.
QString ToQt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The texts hold "[PORT]" until a language file is loaded, "%s" afterwards.
std::string ReplacePort(std::string pattern, std::uint16_t port) {
    constexpr std::string_view kPlaceholder = "[PORT]";
    const std::string portText = std::to_string(port);
    // Each search starts from the beginning again. It ends because the digits put in cannot form a
    // new placeholder: "[PORT] and [PORT]" with 8080 becomes "8080 and 8080" after two rounds.
    for (std::size_t at = pattern.find(kPlaceholder); at != std::string::npos; at = pattern.find(kPlaceholder))
        pattern.replace(at, kPlaceholder.size(), portText);
    return FormatUIPattern(pattern, portText);
}

QMessageBox::StandardButtons QtButtons(server::TMsgDlgButtons buttons) {
    QMessageBox::StandardButtons result;
    if (buttons & server::kMbYes) result |= QMessageBox::Yes;
    if (buttons & server::kMbNo) result |= QMessageBox::No;
    if (buttons & server::kMbOk) result |= QMessageBox::Ok;
    if (buttons & server::kMbCancel) result |= QMessageBox::Cancel;
    if (buttons & server::kMbAbort) result |= QMessageBox::Abort;
    if (buttons & server::kMbRetry) result |= QMessageBox::Retry;
    if (buttons & server::kMbIgnore) result |= QMessageBox::Ignore;
    if (buttons & server::kMbClose) result |= QMessageBox::Close;
    // An empty set becomes Ok, so the box has a button to close it with.
    return result ? result : QMessageBox::Ok;
}

TModalResult ModalResultOf(int button) {
    switch (button) {
        case QMessageBox::Yes: return TModalResult::Yes;
        case QMessageBox::No: return TModalResult::No;
        case QMessageBox::Ok: return TModalResult::Ok;
        case QMessageBox::Cancel: return TModalResult::Cancel;
        case QMessageBox::Abort: return TModalResult::Abort;
        case QMessageBox::Retry: return TModalResult::Retry;
        case QMessageBox::Ignore: return TModalResult::Ignore;
        case QMessageBox::Close: return TModalResult::Close;
        default: return TModalResult::None;
    }
}

QMessageBox::Icon QtIcon(server::TMsgDlgType type) {
    switch (type) {
        case server::TMsgDlgType::Warning: return QMessageBox::Warning;
        case server::TMsgDlgType::Error: return QMessageBox::Critical;
        case server::TMsgDlgType::Information: return QMessageBox::Information;
        case server::TMsgDlgType::Confirmation: return QMessageBox::Question;
        case server::TMsgDlgType::Custom: break;
    }
    return QMessageBox::NoIcon;
}

// The window that offers the tray's status and actions where the desktop has
// no tray. Closing it only minimises it: it is the way back to Quit.
class TFallbackWindow : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        showMinimized();
    }
};

}  // namespace

// Picks the log level from how a line begins; the first matching prefix wins. A line that matches
// none is logged as an error, so a new harmless server line needs an entry in this table.
spdlog::level::level_enum ServerLineLevel(std::string_view line) {
    static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
        {server::kLogBecameMaster, spdlog::level::info},
        {server::kLogRegistered, spdlog::level::info},
        {server::kLogRefusedPrefix, spdlog::level::warn},
        {server::kLogTlsWithoutTls, spdlog::level::warn},
        {server::kLogHandshakeStalledPrefix, spdlog::level::warn},
    };
    for (const auto& [prefix, level] : kLevels) {
        if (line.starts_with(prefix)) return level;
    }
    return spdlog::level::err;
}

TMainForm::TMainForm(TSetup setup)
    : QDialog(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      FLogger(std::move(setup.log)),
      port_(setup.port),
      interactive_(setup.interactive),
      certificateOptions_(std::move(setup.certificateOptions)),
      installAuthority_(std::move(setup.installAuthority)),
      autostartEntry_(setup.autostartEntry.empty() ? AutostartEntryPath() : std::move(setup.autostartEntry)),
      runSettingsForm_(std::move(setup.runSettingsForm)) {
    setObjectName(ToQt(ProductName()));
    setWindowTitle(ToQt(ProductName()));
    // The about box and the pictures are loaded when first shown: the about
    // picture alone is 600 KB of pixels, and reading any picture loads
    // Qt's image format plugins, which a run without windows never needs.
    BuildMenu();
    if (ui::rightToLeft) setLayoutDirection(Qt::RightToLeft);
}

// The service's callbacks hold this form's pointer, so the service is stopped here, while the
// members they use still exist.
TMainForm::~TMainForm() { CloseThreads(); }

void TMainForm::BuildAboutBox() {
    // Image1 doubles as the mark that the box is built. Both AboutClick and showEvent call this,
    // and the second call must not add another set of labels.
    if (Image1) return;
    setWindowIcon(ResourceIcon(kResKalvIcon));
    setFixedSize(500, 300);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);
    setAutoFillBackground(true);

    Image1 = new QLabel(this);
    Image1->setPixmap(ResourcePicture(kResAboutBack));
    Image1->setGeometry(0, 0, 500, 300);
    lblAbout = new QLabel(this);
    lblAbout->setGeometry(32, 160, 436, 104);
    lblAbout->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    lblAbout->setStyleSheet(QStringLiteral("color: white;"));
    // The picture covers the whole window, so clicks land on the labels. The filter makes them
    // close the box just as mousePressEvent does for the form.
    Image1->installEventFilter(this);
    lblAbout->installEventFilter(this);
}

void TMainForm::BuildMenu() {
    PopupMenu1 = new QMenu(this);
    InstanceTypeMenu = PopupMenu1->addAction(ToQt(kRoleWorker));
    // Disabled entries serve as plain text lines for role, version and status.
    InstanceTypeMenu->setEnabled(false);
    VersionMenu = PopupMenu1->addAction(ToQt(ui::sysMenuVersion + ": " + GetAppVersion()));
    VersionMenu->setEnabled(false);
    srvStatusMenu = PopupMenu1->addAction(ToQt(kWaitingPortReady));
    srvStatusMenu->setEnabled(false);
    PopupMenu1->addSeparator();
    About = PopupMenu1->addAction(ToQt(ui::sysMenuAbout + " " + ProductName()));
    sitesMgrMenuItm = PopupMenu1->addAction(ToQt(ui::sysMenuSettings));
    viewLogsMenu = PopupMenu1->addAction(ToQt(ui::sysMenuLogs));
    ReconfigCertsItem = PopupMenu1->addAction(QStringLiteral("Reconfigure SSL Certificates..."));
    PopupMenu1->addSeparator();
    AutoRestartItem = PopupMenu1->addAction(QStringLiteral("Autostart"));
    AutoRestartItem->setCheckable(true);
    ExitItem = PopupMenu1->addAction(ToQt(ui::sysMenuQuit));

    connect(About, &QAction::triggered, this, [this] { AboutClick(); });
    connect(sitesMgrMenuItm, &QAction::triggered, this, [this] { sitesMgrMenuItmClick(); });
    connect(viewLogsMenu, &QAction::triggered, this, [this] { viewLogsMenuClick(); });
    connect(ReconfigCertsItem, &QAction::triggered, this, [this] { ReconfigCertsItemClick(); });
    connect(AutoRestartItem, &QAction::triggered, this, [this] { AutoRestartItemClick(); });
    connect(ExitItem, &QAction::triggered, this, [this] { ExitItemClick(); });

    TrayIcon1 = new QSystemTrayIcon(this);
    TrayIcon1->setContextMenu(PopupMenu1);
    TrayIcon1->setToolTip(ToQt(ProductName() + " " + GetAppVersionShort()));
    // The tray icon is not visible yet, so this only remembers the image; SetupTrayMenu loads the
    // picture when it shows the icon.
    SetTrayImage(TTrayImage::Offline);
}

void TMainForm::BuildFallbackWindow() {
    fallback_ = new TFallbackWindow(this, Qt::Window);
    fallback_->setWindowTitle(ToQt(ProductName()));
    fallback_->setWindowIcon(ResourceIcon(kResKalvIcon));
    auto* layout = new QVBoxLayout(fallback_);
    fallbackRole_ = new QLabel(InstanceTypeMenu->text(), fallback_);
    fallbackStatus_ = new QLabel(srvStatusMenu->text(), fallback_);
    layout->addWidget(fallbackRole_);
    layout->addWidget(new QLabel(VersionMenu->text(), fallback_));
    layout->addWidget(fallbackStatus_);
    auto* buttons = new QHBoxLayout;
    // The buttons share the menu's actions, so a changed text or a disabled Quit shows in both
    // places and a click runs the same handler.
    for (QAction* action : {About, sitesMgrMenuItm, viewLogsMenu, ExitItem}) {
        auto* button = new QToolButton(fallback_);
        button->setDefaultAction(action);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);
    // The labels are copies of menu texts and follow them through the changed signal.
    // SetStatusText and OnInstanceTypeChanged therefore need to know only the menu.
    connect(InstanceTypeMenu, &QAction::changed, fallbackRole_, [this] { fallbackRole_->setText(InstanceTypeMenu->text()); });
    connect(srvStatusMenu, &QAction::changed, fallbackStatus_, [this] { fallbackStatus_->setText(srvStatusMenu->text()); });
}

void TMainForm::SetupTrayMenu() {
    // The check mark tells whether the program starts at login, which on
    // this desktop is the autostart entry being there.
    AutoRestartItem->setChecked(IsAutostartOn(autostartEntry_));
    // Texts are set again here, so that ones changed since BuildMenu ran appear.
    VersionMenu->setText(ToQt(ui::sysMenuVersion + ": " + GetAppVersion()));
    ExitItem->setText(ToQt(ui::sysMenuQuit));
    viewLogsMenu->setText(ToQt(ui::sysMenuLogs));
    viewLogsMenu->setVisible(true);
    sitesMgrMenuItm->setText(ToQt(ui::sysMenuSettings));
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        // Set before show(): while the icon was hidden, SetTrayImage stored the image without
        // giving it to the icon.
        TrayIcon1->setIcon(TrayPicture(trayImage_));
        TrayIcon1->show();
        return;
    }
    // Without a display no window can be seen: laying one out would only
    // load the fonts and paint pixels nobody looks at.
    if (!interactive_) {
        Log(spdlog::level::info, "No display: the service runs without windows");
        return;
    }
    Log(spdlog::level::info, "No system tray on this desktop: the status window stands in for it");
    if (!fallback_) BuildFallbackWindow();
    fallback_->show();
}

// Gathers what the service needs, including a copy of the prompt_ pointer, so prompt_ must be set
// before this is called.
app::TServiceSetup TMainForm::ServiceSetup() {
    app::TServiceSetup setup;
    setup.port = port_;
    setup.log = FLogger ? FLogger->Logger() : nullptr;
    setup.ownerForm = this;
    setup.prompt = prompt_;
    setup.certificateOptions = certificateOptions_;
    setup.installAuthority = installAuthority_;
    // The callback may come from a server thread, while menus and labels belong to the GUI thread.
    // The queued call carries the value across and does not make the server wait.
    setup.onListening = [this](std::uint8_t status) {
        QMetaObject::invokeMethod(this, [this, status] { OnServerStatus(status); }, Qt::QueuedConnection);
    };
    setup.onMasterChanged = [this](bool isMaster) {
        QMetaObject::invokeMethod(this, [this, isMaster] { OnInstanceTypeChanged(isMaster); }, Qt::QueuedConnection);
    };
    // Called directly, not queued: OnServerLog writes the line on the calling thread and queues
    // just the part that changes the tray.
    setup.onServerLog = [this](const std::string& line) { OnServerLog(line); };
    return setup;
}

bool TMainForm::StartServer() {
    // The running service goes first, since the new one is given the same port_ and a fresh
    // prompt.
    CloseThreads();
    try {
        LogPrintJobsWatcherThreads();
        prompt_ = std::make_shared<TWhiteListPrompt>(interactive_);
        service_ = std::make_unique<app::TKalvService>(ServiceSetup());
        service_->Start();
        return true;
    } catch (const std::exception& error) {
        Log(spdlog::level::err, std::string("Starting the server failed: ") + error.what());
        ShowError(error.what());
        // Start may have failed halfway. This removes the service and the prompt, so after a false
        // result service_ is null and another start begins from nothing.
        CloseThreads();
        return false;
    }
}

void TMainForm::CloseThreads() {
    // Connection threads may be waiting for the GUI thread (a prompt, a
    // message box): refuse those at once and keep the GUI thread's queue
    // moving while the server waits for its threads.
    if (prompt_) prompt_->Close();
    if (service_) {
        // From here on ShowMessageDlg and ShowCameraDialog answer None. That includes calls
        // already queued, which the event processing below will run.
        closing_ = true;
        // Rejecting a window emits finished, which answers the job thread waiting in
        // ShowCameraDialog. Windows deleted in the meantime have become null in the QPointer and
        // are skipped.
        for (const QPointer<QDialog>& camera : cameraForms_)
            if (camera) camera->reject();
        cameraForms_.clear();
        // Threads blocked on a queued call are released as these events are processed. User input
        // is held back, so no click can start another action halfway through the stop.
        service_->Stop([] { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); });
        closing_ = false;
    }
    // Dropped only after Stop has returned: status calls handled during the stop still ask
    // service_ for its worker port.
    service_.reset();
    prompt_.reset();
}

void TMainForm::ResetPrintJobsWatcher() {
    // A reset requested while one is running is logged and dropped, not kept for later.
    if (resetInProgress_) {
        Log(spdlog::level::info, std::string(kJobsWatcherResetSkipped));
        return;
    }
    resetInProgress_ = true;
    try {
        LogPrintJobsWatcherThreads();
        // Caught below and logged like other failures, so the flag is cleared in this case too.
        if (!service_) throw std::runtime_error("the service is not running");
        service_->ResetPrintJobsWatcher();
        Log(spdlog::level::info, std::string(kJobsWatcherResetDone));
    } catch (const std::exception& error) {
        Log(spdlog::level::err, std::string(kJobsWatcherResetFailed) + error.what());
    }
    resetInProgress_ = false;
}

std::string ListeningLine(std::uint16_t mainPort, std::uint16_t workerPort, const std::filesystem::path& logFile) {
    return ProductName() + " is listening: pages connect to port " + std::to_string(mainPort) + ", worker port " +
           std::to_string(workerPort) + "; log: " + (logFile.empty() ? std::string("off") : logFile.string());
}

void TMainForm::OnServerStatus(std::uint8_t status) {
    const std::uint16_t workerPort = service_ ? service_->WorkerPort() : 0;
    // Until the worker port is known it is 0, and the main port is shown in its place.
    const std::uint16_t shownPort = workerPort != 0 ? workerPort : port_;
    switch (status) {
        case server::kStatusWaitingForPort:
            statusText_ = ReplacePort(ui::sysMenuWSSWaiting, shownPort);
            statusImage_ = TTrayImage::Offline;
            break;
        case server::kStatusListening:
            // Connection threads report "listening" after each message: the terminal hears it once per port.
            if (workerPort != 0 && workerPort != announcedWorkerPort_) {
                announcedWorkerPort_ = workerPort;
                std::cout << ListeningLine(port_, workerPort, FLogger ? FLogger->FilePath() : "") << std::endl;
            }
            statusText_ = ReplacePort(ui::sysMenuWSSPort, shownPort) + " - " + GetLocalComputerName();
            statusImage_ = TTrayImage::Online;
            srvStatusMenu->setEnabled(true);
            break;
        case server::kStatusReceiving:
            statusText_ = ui::sysMenuWSSDownloadingData;
            statusImage_ = TTrayImage::Download;
            break;
        default:
            // An unknown status leaves text and icon as they were.
            return;
    }
    ShowStatus();
}

// Pages reach the main port only: while another program holds it, that is
// what the tray tells, whatever the worker port does.
void TMainForm::ShowStatus() {
    // statusText_ and statusImage_ keep being updated underneath, so clearing mainPortHeld_ brings
    // back the current status and not an old one.
    if (!mainPortHeld_.empty()) {
        SetStatusText(mainPortHeld_);
        SetTrayImage(TTrayImage::Offline);
        return;
    }
    SetStatusText(statusText_);
    SetTrayImage(statusImage_);
}

void TMainForm::SetMainPortHeld(const std::string& text) {
    mainPortHeld_ = text;
    ShowStatus();
}

void TMainForm::OnInstanceTypeChanged(bool isMaster) {
    InstanceTypeMenu->setText(ToQt(isMaster ? kRoleMaster : kRoleWorker));
}

// Logs the line on whichever thread calls, then works out whether the tray must change. held has
// three states: unset means the line is unrelated, a text says who blocks the main port, and an
// empty string withdraws that notice.
void TMainForm::OnServerLog(const std::string& text) {
    Log(ServerLineLevel(text), std::string(kServerLogPrefix) + text);
    // The routing's lines that change what the tray shows.
    std::optional<std::string> held;
    if (text.starts_with(server::kLogMainPortHeld)) {
        // A line such as "Instance: port 5000 is in use" is shown as "Port 5000 is in use".
        held = text.substr(text.find(": ") + 2);  // after the "Instance: " tag
        held->front() = static_cast<char>(std::toupper(static_cast<unsigned char>(held->front())));
    } else if (text.starts_with(server::kLogBecameMaster) || text.starts_with(server::kLogRegistered)) {
        held = std::string();
    }
    if (held) {
        // The lambda takes its own copy of the text, because held is gone by the time the queued
        // call runs.
        QMetaObject::invokeMethod(this, [this, text = *held] { SetMainPortHeld(text); }, Qt::QueuedConnection);
    }
}

void TMainForm::AboutClick() {
    BuildAboutBox();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // BuildAboutBox has already fixed the size, so the centre is right before the window is
        // shown. On a free area of 1920 x 1080 at the origin this is (959, 539) - (249, 149) =
        // (710, 390).
        move(screen->availableGeometry().center() - rect().center());
    }
    exec();
}

void TMainForm::showEvent(QShowEvent* event) {
    // The label must exist before its text is set, even when the form is shown by another way than
    // AboutClick.
    BuildAboutBox();
    lblAbout->setText(ToQt("Version: " + GetAppVersion() + "\n" + CompanyName() + "\n" + Website()));
    QDialog::showEvent(event);
}

void TMainForm::mousePressEvent(QMouseEvent* event) {
    // Ends the exec() loop in AboutClick; a click anywhere on the box closes it.
    done(static_cast<int>(TModalResult::Close));
    QDialog::mousePressEvent(event);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == Image1 || watched == lblAbout) && event->type() == QEvent::MouseButtonPress) {
        done(static_cast<int>(TModalResult::Close));
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void TMainForm::StopService(const std::string& reason) {
    // The stop runs once, and later calls return without logging a second reason.
    if (stopped_) return;
    stopped_ = true;
    Log(spdlog::level::info, "Stopping: " + reason);
    // Done before CloseThreads, which may take a while: the menu then tells that the program is
    // closing and Quit cannot be chosen again.
    ExitItem->setEnabled(false);
    ExitItem->setText(ToQt(ui::sysMenuWSSClosing));
    CloseThreads();
    Log(spdlog::level::info, ProductName() + " " + GetAppVersion() + " stopped");
}

void TMainForm::ExitItemClick() {
    // The service stops while the event loop still exists; the loop is told to end afterwards.
    StopService("Quit chosen in the tray");
    QCoreApplication::exit(kExitQuit);
}

void TMainForm::viewLogsMenuClick() {
    // With no logger, or an empty path from it, the viewer falls back to the log file named after
    // the executable. The viewer may go at the end of this method, since the opener process does
    // not depend on it.
    const std::string path = FLogger ? FLogger->FilePath().string() : std::string();
    TAppLogViewer viewer(ProductName(), path);
    viewer.Open();
}

void TMainForm::sitesMgrMenuItmClick() {
    TSettingsForm::TSetup setup;
    setup.installCertificates = [this] { InstallCertificatesAgain(); };
    setup.showMessage = [this](QMessageBox::Icon icon, const std::string& title, const std::string& text) {
        ShowInformation(icon, title, text);
    };
    TSettingsForm form(std::move(setup), this);
    // A given runSettingsForm_ takes the place of the modal loop. Either way the form's change
    // flags are read below, so the call must return after the form has been dealt with.
    if (runSettingsForm_) {
        runSettingsForm_(form);
    } else {
        form.exec();
    }
    // Each request keeps the watchers it started with, so neither step
    // leaves a running request with a watcher that has gone. A server that
    // cannot start with the new settings has been reported: the program ends,
    // as it does when the first start fails.
    if (form.ServerSettingsChanged && !StartServer()) {
        QCoreApplication::exit(kExitFailure);
        return;
    }
    if (form.PrintJobsWatcherSettingsChanged) ResetPrintJobsWatcher();
}

// A message with an OK button: on screen, or in the log without a display.
void TMainForm::ShowInformation(QMessageBox::Icon icon, const std::string& title, const std::string& text) {
    // Icons other than Critical and Warning, a question mark for example, are shown as
    // Information.
    const server::TMsgDlgType type = icon == QMessageBox::Critical  ? server::TMsgDlgType::Error
                                     : icon == QMessageBox::Warning ? server::TMsgDlgType::Warning
                                                                    : server::TMsgDlgType::Information;
    ShowMessageDlg(title, text, type, server::kMbOk);
}

void TMainForm::InstallCertificatesAgain() {
    server::TLocalCertificates certificates(certificateOptions_ ? certificateOptions_()
                                                                : server::SystemCertificateOptions());
    // Without an injected installer the certificates go to the system's trust stores. With one,
    // just the authority and its key are handed over and the system stores are not touched here.
    if (!installAuthority_) {
        server::InstallCertificates(certificates, server::SystemTrustStores());
        return;
    }
    const server::TCertificateWithKey authority = certificates.getCertificateStorage();
    installAuthority_(authority, true);
}

void TMainForm::ReconfigCertsItemClick() {
    InstallCertificatesAndTell([this] { InstallCertificatesAgain(); },
                               [this](QMessageBox::Icon icon, const std::string& title, const std::string& text) {
                                   // The outcome goes to the log as well as to the user, so it can
                                   // be read after the box is closed.
                                   Log(icon == QMessageBox::Critical ? spdlog::level::err : spdlog::level::info,
                                       "Reconfigure SSL Certificates: " + text);
                                   ShowInformation(icon, title, text);
                               });
}

void TMainForm::AutoRestartItemClick() {
    // The wanted state comes from the entry file, not from the check mark, which Qt has already
    // flipped when a checkable action triggers.
    const bool on = !IsAutostartOn(autostartEntry_);
    try {
        // The file is changed before the setting, so a failure here leaves the stored setting as
        // it was.
        SetAutostart(on, autostartEntry_, RunningExecutable());
        TConfigManager::SetBool(config_key::kAutoRestart, on);
        Log(spdlog::level::info, std::string(on ? "Autostart entry written: " : "Autostart entry removed: ") +
                                     autostartEntry_.string());
    } catch (const std::exception& error) {
        Log(spdlog::level::err, std::string("Autostart: ") + error.what());
        ShowInformation(QMessageBox::Critical, ProductName() + "- Error", error.what());
    }
    // Read back from the file, which also undoes Qt's flip of the check mark when the change
    // failed.
    AutoRestartItem->setChecked(IsAutostartOn(autostartEntry_));
}

TModalResult TMainForm::ShowPrintDialog(TPrinter& printer, int copies) {
    // None tells the caller that no one was asked, unlike Cancel, which is a user's answer.
    if (!interactive_) return TModalResult::None;
    TPrintDialog dialog;
    dialog.copies = copies;
    return dialog.Execute(printer) ? TModalResult::Ok : TModalResult::Cancel;
}

// The window is shown, not run in a loop of its own: the job's thread waits
// for its answer, and the service's stop can close it (CloseThreads).
TModalResult TMainForm::ShowCameraDialog(const server::ICameraFeed& feed, server::TCameraFrame& snapshot) {
    // On the GUI thread the wait further down would block the very thread that has to show the
    // window, so such a call is turned away.
    if (!interactive_ || closing_ || QThread::currentThread() == thread()) return TModalResult::None;
    struct TAnswer {
        TModalResult result = TModalResult::None;
        server::TCameraFrame snapshot;
    };
    // Answered once, on the GUI thread: a window closed again before it is deleted answers nothing more.
    struct TPending {
        std::promise<TAnswer> promise;
        bool answered = false;
        void Answer(TAnswer answer) {
            if (std::exchange(answered, true)) return;
            promise.set_value(std::move(answer));
        }
    };
    auto pending = std::make_shared<TPending>();
    std::future<TAnswer> answer = pending->promise.get_future();
    // Capturing the feed by reference works because the caller stays blocked until the answer is
    // given, and the form stops its preview timer before it emits finished.
    QMetaObject::invokeMethod(this, [this, &feed, pending] {
        // Checked again on the GUI thread: the stop may have begun while this call was queued, and
        // the waiting thread must still get an answer.
        if (closing_) return pending->Answer({});
        auto* form = new TCameraForm(feed);
        form->setAttribute(Qt::WA_DeleteOnClose);
        connect(form, &QDialog::finished, form, [form, pending](int code) {
            const bool captured = code == QDialog::Accepted;
            pending->Answer({captured ? TModalResult::Ok : TModalResult::Cancel,
                             captured ? form->Snapshot() : server::TCameraFrame{}});
        });
        // Clears out windows already deleted, so the list does not grow with every scan.
        std::erase_if(cameraForms_, [](const QPointer<QDialog>& open) { return open.isNull(); });
        cameraForms_.emplace_back(form);
        form->show();
        form->raise();
        form->activateWindow();
    }, Qt::QueuedConnection);
    // Blocks the job's thread until the window is answered or CloseThreads rejects it. Unless a
    // frame was captured, snapshot is replaced by an empty one.
    TAnswer result = answer.get();
    snapshot = std::move(result.snapshot);
    return result.result;
}

TModalResult TMainForm::ShowMessageDlg(const std::string& caption, const std::string& text, server::TMsgDlgType type,
                                       server::TMsgDlgButtons buttons) {
    if (!interactive_ || closing_) {
        Log(spdlog::level::warn, "No one to answer the message \"" + caption + ": " + text + "\"");
        return TModalResult::None;
    }
    // Capturing by reference is enough: the lambda runs either right here or during the blocking
    // call below, while the arguments still exist.
    const auto show = [&] {
        QMessageBox box(QtIcon(type), ToQt(caption), ToQt(text), QtButtons(buttons));
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
        return ModalResultOf(box.exec());
    };
    // A blocking queued call from the GUI thread to itself would deadlock, so the box is run
    // directly.
    if (QThread::currentThread() == thread()) return show();
    TModalResult result = TModalResult::None;
    // closing_ is read again when the call is run. A message queued just before the stop is then
    // answered None by CloseThreads' event processing instead of opening a box.
    QMetaObject::invokeMethod(this, [&] { result = closing_ ? TModalResult::None : show(); },
                              Qt::BlockingQueuedConnection);
    return result;
}

// The setting is kept for the settings window; the CUPS watcher needs no
// thread pool. A value that is not a number falls back to the default and
// never stops the server.
void TMainForm::LogPrintJobsWatcherThreads() const {
    // hardware_concurrency may return 0 when the number is unknown; the default is then 1.
    const int byDefault = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int threads = TConfigManager::GetInt(config_key::kPrintJobsWatcherMaxThreads, byDefault);
    Log(spdlog::level::debug, "Print jobs watcher threads: " + std::to_string(threads));
}

void TMainForm::SetTrayImage(TTrayImage image) {
    trayImage_ = image;
    // While the icon is hidden the picture is not loaded, which spares a run without a tray the
    // image plugins.
    if (TrayIcon1->isVisible()) TrayIcon1->setIcon(TrayPicture(image));
}

const QIcon& TMainForm::TrayPicture(TTrayImage image) {
    // The enum's value is used as the index, so the names must stay in the order of TTrayImage.
    static constexpr std::string_view kNames[] = {kResTrayOnline, kResTrayDownload, kResTrayOffline};
    const auto index = static_cast<std::size_t>(image);
    // Loaded at first use and then kept, so status changes do not read the resource again.
    if (ImageList1[index].isNull()) ImageList1[index] = ResourceIcon(kNames[index]);
    return ImageList1[index];
}

void TMainForm::SetStatusText(const std::string& text) { srvStatusMenu->setText(ToQt(text)); }

void TMainForm::Log(int level, const std::string& text) const {
    const auto& logger = FLogger ? FLogger->Logger() : spdlog::default_logger();
    // The text is passed as an argument and not as the format, so braces in it are printed as they
    // are. Without a logger the line is dropped.
    if (logger) logger->log(static_cast<spdlog::level::level_enum>(level), "{}", text);
}

void TMainForm::ShowError(const std::string& text) {
    // Unlike ShowInformation, this writes to the console when there is no display, so a failed
    // start is seen in the terminal too.
    if (interactive_) {
        QMessageBox::critical(nullptr, ToQt(ProductName()), ToQt(text));
    } else {
        ShowMessageOnConsole(TMessageIcon::Error, ProductName(), text);
    }
}

}  // namespace kalv::shell
