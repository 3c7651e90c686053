#include "shell/AppLogViewer.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QMessageBox>
#include <QUrl>

#include <system_error>


namespace kalv::shell {

namespace {

std::filesystem::path DefaultLogFile() {
    std::error_code error;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return executable.replace_extension(".log");
}

void ShowMessageBox(TMessageIcon icon, const std::string& title, const std::string& text) {
    const QString platform = QGuiApplication::platformName();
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
    std::error_code error;
    if (std::filesystem::is_regular_file(logFile_, error)) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(logFile_.string())));
        return;
    }
    const std::string text = std::string(kLogFileNotFound) + logFile_.string();
    if (showMessage) {
        showMessage(TMessageIcon::Information, applicationName_, text);
    } else {
        ShowMessageBox(TMessageIcon::Information, applicationName_, text);
    }
}

}  // namespace kalv::shell
