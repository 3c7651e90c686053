// Opens the log file with the desktop's program for it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shell/StartupOptions.h"

namespace kalv::shell {

inline constexpr std::string_view kLogFileNotFound = "Log file not found:\r\n";

class TAppLogViewer {
public:
    // An empty path stands for the executable's path with the extension ".log".
    TAppLogViewer(std::string applicationName, std::filesystem::path logFile);

    // Opens the file, or tells the user that it is missing. showMessage unset:
    // a message box, or the console when there is no display.
    void Open(const TShowMessage& showMessage = {});

    const std::filesystem::path& LogFile() const { return logFile_; }

private:
    std::string applicationName_;
    std::filesystem::path logFile_;
};

}  // namespace kalv::shell
