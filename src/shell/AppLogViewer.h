// Opens the log file with the desktop's program for it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shell/StartupOptions.h"

namespace kalv::shell {

inline constexpr std::string_view kLogFileNotFound = "Log file not found:\r\n";
inline constexpr std::string_view kLogFileNotOpened = "No program could open the log file:\r\n";

class TAppLogViewer {
public:
    // An empty path stands for the executable's path with the extension ".log".
    TAppLogViewer(std::string applicationName, std::filesystem::path logFile);

    // Opens the file with xdg-open, or tells the user that it is missing.
    // xdg-open may wait for the program it starts, so it is not waited for
    // here: when it cannot be started or ends with a failure (on a desktop
    // without a program for text files, say), the user is told the log's path
    // later, on the calling thread's event loop. showMessage unset: a message
    // box, or the console when there is no display.
    void Open(const TShowMessage& showMessage = {});

    const std::filesystem::path& LogFile() const { return logFile_; }

private:
    std::string applicationName_;
    std::filesystem::path logFile_;
};

}  // namespace kalv::shell
