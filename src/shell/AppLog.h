// The process's one log file: chosen and rotated at start-up, written by every
// thread. Lines look like " [2024-05-01 13:45:10.123 Info] text" and end with
// CR LF, the form earlier versions of the log had.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kalv::shell {

// A log of this size or more is rotated before it is opened.
inline constexpr std::uintmax_t kLogRotateSize = 5'242'880;
inline constexpr int kLogBackupCount = 3;
inline constexpr std::string_view kLogFallbackWarning = "Primary log path(s) not writable. Using fallback: ";

// Appends folder/fileName when both are non-empty.
void AddLogCandidate(std::vector<std::filesystem::path>& candidates, const std::filesystem::path& folder,
                     std::string_view fileName);

// The places the log may live, best first: $XDG_STATE_HOME/<base>/<base>.log,
// $XDG_CACHE_HOME/<base>/<base>.log (each with its usual default under $HOME),
// then $XDG_RUNTIME_DIR/<base>.log.
std::vector<std::filesystem::path> GetLogCandidates(std::string_view baseName);

// Creates and deletes a probe file (".wtest_" and the process id) in the folder.
bool IsDirWritable(const std::filesystem::path& folder);

// When the file holds `limit` bytes or more: drops path.<backups>, shifts
// path.<i> to path.<i+1> and renames the file to path.1. Never raises.
void RotateLogFile(const std::filesystem::path& path, std::uintmax_t limit, int backups);

// The file name of this executable without its extension.
std::string ExecutableBaseName();

// The log object. It starts switched off (lines are dropped) until Setup found
// a usable folder or SwitchOn opened the default file. Logging through
// Logger() is safe from any thread, writes each line whole and never raises.
class TAppLog {
public:
    // defaultFile: where SwitchOn writes when Setup found no usable folder.
    explicit TAppLog(std::filesystem::path defaultFile);
    // The default file is the executable's path with the extension ".log".
    TAppLog();

    // Tries the candidates in order: creates the folder, checks that it can be
    // written, rotates the old log and opens it for appending. Returns the
    // chosen path, or an empty path when no candidate was usable. A candidate
    // other than the first leaves a warning naming it as the log's first line.
    std::filesystem::path Setup(const std::vector<std::filesystem::path>& candidates);

    // Switches a log that is off on, writing to the default file.
    void SwitchOn();
    bool IsOn() const;
    // The file being written; empty while the log is off.
    std::filesystem::path FilePath() const;

    const std::shared_ptr<spdlog::logger>& Logger() const { return logger_; }

private:
    bool Open(const std::filesystem::path& file);

    std::filesystem::path defaultFile_;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> target_;
    std::shared_ptr<spdlog::logger> logger_;
    mutable std::mutex mutex_;
    std::filesystem::path filePath_;
};

// Creates the process's log over GetLogCandidates(ExecutableBaseName()) and
// makes it spdlog's default logger, so that components logging through
// spdlog's free functions reach the same file. toFile false: the log stays
// off (lines are dropped), for a run beside the running service, whose log
// it must neither rotate nor write.
std::shared_ptr<TAppLog> SetupLogger(bool toFile = true);

// A line callback for a component: each line goes to the log at the given
// level with the component's name in front ("Main Server - ", "Printers Watcher: ").
using TLogLine = std::function<void(const std::string& line)>;
TLogLine MakeLogCallback(std::shared_ptr<spdlog::logger> logger, spdlog::level::level_enum level,
                         std::string prefix);

// Logs an exception at error level as the prefix, its class name, ": " and
// its message.
void LogException(spdlog::logger& logger, std::string_view prefix, const std::exception& error);

}  // namespace kalv::shell
