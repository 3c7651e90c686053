/*
 * Hands the log file to xdg-open and reports a failure through a message callback. Open first
 * checks that the file exists, then starts the opener as a child process owned by the application
 * object and returns at once. The outcome arrives later through the process's signals, so it needs
 * a running event loop.
 */
#include "shell/AppLogViewer.h"

#include "shell/StopSignals.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QProcess>

#include <spdlog/spdlog.h>

#include <system_error>


namespace kalv::shell {

namespace {

std::filesystem::path DefaultLogFile() {
    // When the link cannot be read the path is empty and the result is just ".log", relative to
    // the working directory. Otherwise "/opt/kalv" gives "/opt/kalv.log".
    std::error_code error;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return executable.replace_extension(".log");
}

void ShowMessageBox(TMessageIcon icon, const std::string& title, const std::string& text) {
    const QString platform = QGuiApplication::platformName();
    // These platforms draw nothing on a screen, so exec() below would wait for a click that cannot
    // come.
    if (platform == QStringLiteral("offscreen") || platform == QStringLiteral("minimal")) {
        ShowMessageOnConsole(icon, title, text);
        return;
    }
    QMessageBox box(icon == TMessageIcon::Error ? QMessageBox::Critical : QMessageBox::Information,
                    QString::fromStdString(title), QString::fromStdString(text), QMessageBox::Ok);
    box.exec();
}

}  // namespace

TAppLogViewer::TAppLogViewer(std::string applicationName, std::filesystem::path logFile)
    : applicationName_(std::move(applicationName)),
      logFile_(logFile.empty() ? DefaultLogFile() : std::move(logFile)) {}

void TAppLogViewer::Open(const TShowMessage& showMessage) {
    const TShowMessage show = showMessage ? showMessage : TShowMessage(ShowMessageBox);
    std::error_code error;
    if (!std::filesystem::is_regular_file(logFile_, error)) {
        show(TMessageIcon::Information, applicationName_, std::string(kLogFileNotFound) + logFile_.string());
        return;
    }
    // The process lives as long as the opener runs; it goes once it ended.
    auto* opener = new QProcess(QCoreApplication::instance());
    opener->setStandardInputFile(QProcess::nullDevice());
    // Its complaints (and those of the program it starts) go where ours go; none is kept here.
    opener->setProcessChannelMode(QProcess::ForwardedChannels);
    // Not the signals this process blocks for itself.
    opener->setChildProcessModifier(RestoreSignalsForChild);
    // Holds copies, not references: it runs after Open has returned, when the viewer and its
    // members may be gone.
    const auto failed = [opener, show, title = applicationName_, path = logFile_.string()](const std::string& why) {
        spdlog::warn("Opening the log file {} failed: {}", path, why);
        opener->deleteLater();
        show(TMessageIcon::Information, title, std::string(kLogFileNotOpened) + path);
    };
    QObject::connect(opener, &QProcess::finished, opener, [opener, failed](int exitCode, QProcess::ExitStatus status) {
        if (status == QProcess::NormalExit && exitCode == 0) {
            opener->deleteLater();
            return;
        }
        failed(status == QProcess::NormalExit ? "xdg-open ended with exit code " + std::to_string(exitCode)
                                              : std::string("xdg-open crashed"));
    });
    QObject::connect(opener, &QProcess::errorOccurred, opener, [opener, failed](QProcess::ProcessError problem) {
        // Only a failed start is reported here, because Qt then emits no finished signal. A crash
        // raises both signals and is left to the handler above, so the user is told once.
        if (problem == QProcess::FailedToStart) failed("xdg-open cannot be started: " + opener->errorString().toStdString());
    });
    opener->start(QStringLiteral("xdg-open"), {QString::fromStdString(logFile_.string())});
}

}  // namespace kalv::shell
