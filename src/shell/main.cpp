// The service a user runs: one instance per user, a tray icon, and the local
// WebSocket server behind it. One-off commands (--version,
// --reinstall-certificates, the configuration options) act and end.
#include <QApplication>
#include <QMessageBox>

#include <cstdlib>
#include <exception>
#include <string>

#include "core/AppIdentity.h"
#include "core/AppUtils.h"
#include "core/ConfigManager.h"
#include "core/SiteLists.h"
#include "core/UIStrings.h"
#include "shell/AppLog.h"
#include "shell/MainForm.h"
#include "shell/SingleInstance.h"
#include "shell/StartupOptions.h"

namespace {

using namespace kalv;
using namespace kalv::shell;

// A session without a display (a server, a test) still runs the service;
// it then has no windows, and nothing waits for a click.
void UseOffscreenWithoutDisplay() {
    const bool hasDisplay = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
    if (!hasDisplay && std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

bool HasDisplay() {
    const QString platform = QGuiApplication::platformName();
    return platform != QStringLiteral("offscreen") && platform != QStringLiteral("minimal");
}

void ShowMessageBox(TMessageIcon icon, const std::string& title, const std::string& text) {
    QMessageBox box(icon == TMessageIcon::Error ? QMessageBox::Critical : QMessageBox::Information,
                    QString::fromStdString(title), QString::fromStdString(text), QMessageBox::Ok);
    box.exec();
}

}  // namespace

int main(int argc, char** argv) {
    const TStartupOptions options = ParseCommandLine(argc, argv);
    UseOffscreenWithoutDisplay();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QString::fromStdString(ProductName()));
    QApplication::setQuitOnLastWindowClosed(false);
    const bool interactive = HasDisplay();
    const TShowMessage showMessage = interactive ? TShowMessage(ShowMessageBox) : TShowMessage(ShowMessageOnConsole);
    InstallUncaughtExceptionHandler(showMessage);

    TSingleInstance instance(DefaultLockFilePath(ExecutableBaseName()));
    if (const auto exitCode = CheckSingleInstance(options, instance, showMessage)) return *exitCode;

    try {
        TConfigManager::InitConfig();
        LoadUIStrings(GetUILanguage());
        if (ui::rightToLeft) QApplication::setLayoutDirection(Qt::RightToLeft);
        const std::shared_ptr<TAppLog> log = SetupLogger();
        const TStartupDecision decision =
            HandleCommandLine(options, SystemStartupHooks(log, showMessage), DefaultPort());
        if (!decision.startServer) return decision.exitCode;
        MigrateSiteLists();

        TMainForm::TSetup setup;
        setup.log = log;
        setup.port = decision.port;
        setup.interactive = interactive;
        TMainForm form(std::move(setup));
        form.SetupTrayMenu();
        if (!form.StartServer()) return kExitFailure;
        log->Logger()->info("{} {} started on port {}", ProductName(), GetAppVersion(), decision.port);
        return QApplication::exec();
    } catch (const std::exception& error) {
        showMessage(TMessageIcon::Error, ProductName(), error.what());
        return kExitFailure;
    }
}
