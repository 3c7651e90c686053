// The service a user runs: one instance per user, a tray icon, and the local
// WebSocket server behind it. One-off commands (--help, --version,
// --reinstall-certificates, the configuration options) act and end.
#include <QApplication>
#include <QMessageBox>

#include <malloc.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "core/AppIdentity.h"
#include "core/AppUtils.h"
#include "core/ConfigManager.h"
#include "core/SiteLists.h"
#include "core/UIStrings.h"
#include "routing/InstanceRouting.h"
#include "shell/AppLog.h"
#include "shell/MainForm.h"
#include "shell/SingleInstance.h"
#include "shell/StartupOptions.h"
#include "shell/StopSignals.h"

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
    // Before any thread exists: every thread the process starts inherits the mask.
    const TBlockedSignals blockedSignals;
    // Every print-job request runs on a thread of its own, and glibc gives
    // each new thread an arena of its own (up to 8 per core) that keeps what
    // was freed in it: after 100 jobs on 8 connections the process held three
    // times its idle memory. Two arenas are plenty for a service this size.
    mallopt(M_ARENA_MAX, 2);
    // Before anything that needs a display: help works anywhere.
    if (ParseCommandLine(argc, argv).help) {
        std::cout << UsageText(ExecutableBaseName());
        return kExitOk;
    }
    UseOffscreenWithoutDisplay();
    QApplication application(argc, argv);  // takes Qt's own options out of argv
    QApplication::setApplicationName(QString::fromStdString(ProductName()));
    QApplication::setQuitOnLastWindowClosed(false);
    const bool interactive = HasDisplay();
    const TShowMessage showMessage = interactive ? TShowMessage(ShowMessageBox) : TShowMessage(ShowMessageOnConsole);
    InstallUncaughtExceptionHandler(showMessage);

    const TStartupOptions options = ParseCommandLine(argc, argv);
    if (!options.unknown.empty()) {
        showMessage(TMessageIcon::Error, ProductName(), UnknownOptionsText(options.unknown, ExecutableBaseName()));
        return kExitFailure;
    }
    TSingleInstance instance(DefaultLockFilePath(ExecutableBaseName()));
    if (const auto exitCode = CheckSingleInstance(options, instance, showMessage)) return *exitCode;

    try {
        // The log first: what reading the configuration and the language file
        // finds wrong belongs in it. --reinstall-certificates may run beside
        // the service: the service's log is then left alone (rotating it would
        // leave the service writing into the renamed file).
        const bool besideRunningService = options.reinstallCertificates && !instance.TryAcquire();
        const std::shared_ptr<TAppLog> log = SetupLogger(!besideRunningService);
        TConfigManager::InitConfig();
        LoadUIStrings(GetUILanguage());
        if (ui::rightToLeft) QApplication::setLayoutDirection(Qt::RightToLeft);
        const TStartupDecision decision =
            HandleCommandLine(options, SystemStartupHooks(log, showMessage), DefaultPort());
        if (!decision.startServer) return decision.exitCode;
        // The main port first: pages that connect while the certificates and
        // the server get ready wait for them instead of being refused.
        server::ReserveMainPort(decision.port);
        MigrateSiteLists();

        TMainForm::TSetup setup;
        setup.log = log;
        setup.port = decision.port;
        setup.interactive = interactive;
        TMainForm form(std::move(setup));
        form.SetupTrayMenu();
        // A signal that comes while the server starts is acted on once the loop runs.
        const TStopSignals stopSignals([&form](int signal) {
            form.StopService(StopSignalName(signal) + " received");
            EndBySignal(signal);
        });
        if (!form.StartServer()) return kExitFailure;
        log->Logger()->info("{} {} started on port {}", ProductName(), GetAppVersion(), decision.port);
        return QApplication::exec();
    } catch (const std::exception& error) {
        showMessage(TMessageIcon::Error, ProductName(), error.what());
        return kExitFailure;
    }
}
