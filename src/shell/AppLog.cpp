/*
 * Finds a writable place for the process log, rotates the old file there and connects it to a
 * spdlog logger. The logger exists from construction on top of a distributing sink with nothing
 * behind it, so components can hold it early; Open adds the file sink later. Setup takes the first
 * candidate that opens, and SwitchOn uses the default file instead. A non-empty filePath_, guarded
 * by mutex_, marks the log as on and makes both leave it as it is.
 */
#include "shell/AppLog.h"

#include <boost/core/demangle.hpp>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <typeinfo>

namespace fs = std::filesystem;

namespace kalv::shell {
namespace {

// The level names the log has always used; spdlog's trace and critical fold
// into the nearest of them.
class TLevelNameFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& message, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view name = LevelName(message.level);
        dest.append(name.data(), name.data() + name.size());
    }
    // The flag has no state, so a new object serves as the copy spdlog needs when it clones a
    // formatter.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<TLevelNameFlag>(); }

private:
    static std::string_view LevelName(spdlog::level::level_enum level) {
        switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "Debug";
        case spdlog::level::warn:
            return "Warning";
        case spdlog::level::err:
        case spdlog::level::critical:
            return "Error";
        default:
            return "Info";
        }
    }
};

std::unique_ptr<spdlog::formatter> MakeLineFormatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\r\n");
    // The flag has to be registered before set_pattern, which compiles the pattern and would not
    // know %* otherwise.
    formatter->add_flag<TLevelNameFlag>('*').set_pattern(" [%Y-%m-%d %H:%M:%S.%e %*] %v");
    return formatter;
}

// $NAME when it holds an absolute path; otherwise $HOME/fallback (empty when
// there is no usable home either).
fs::path XdgFolder(const char* name, const char* homeRelative) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] == '/') return value;
    // Null means there is no default under the home folder, as for XDG_RUNTIME_DIR.
    if (homeRelative == nullptr) return {};
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return {};
    return fs::path(home) / homeRelative;
}

}  // namespace

void AddLogCandidate(std::vector<fs::path>& candidates, const fs::path& folder, std::string_view fileName) {
    if (folder.empty() || fileName.empty()) return;
    candidates.push_back(folder / fileName);
}

std::vector<fs::path> GetLogCandidates(std::string_view baseName) {
    const std::string fileName = std::string(baseName) + ".log";
    std::vector<fs::path> candidates;
    const fs::path state = XdgFolder("XDG_STATE_HOME", ".local/state");
    const fs::path cache = XdgFolder("XDG_CACHE_HOME", ".cache");
    // An empty folder is passed on as it is: joined with baseName it would become a relative path
    // that AddLogCandidate accepts.
    AddLogCandidate(candidates, state.empty() ? state : state / baseName, fileName);
    AddLogCandidate(candidates, cache.empty() ? cache : cache / baseName, fileName);
    // The runtime folder is the user's own (mode 0700); no shared /tmp name
    // that another user could plant first.
    AddLogCandidate(candidates, XdgFolder("XDG_RUNTIME_DIR", nullptr), fileName);
    return candidates;
}

bool IsDirWritable(const fs::path& folder) {
    if (folder.empty()) return false;
    const fs::path probe = folder / (".wtest_" + std::to_string(getpid()));
    // Creating a real file tests what the log will need. O_NOFOLLOW refuses a symbolic link under
    // the probe's name, and the process id keeps probes of parallel processes apart.
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    close(fd);
    unlink(probe.c_str());
    return true;
}

void RotateLogFile(const fs::path& path, std::uintmax_t limit, int backups) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    // A missing file also ends here, as file_size then reports an error.
    if (ec || size < limit) return;
    const auto backup = [&path](int index) { return fs::path(path.string() + "." + std::to_string(index)); };
    fs::remove(backup(backups), ec);
    // Runs from the oldest backup down so that each target name is already free. With 3 backups:
    // .3 is removed, .2 becomes .3, .1 becomes .2, and the log itself becomes .1.
    for (int i = backups - 1; i >= 1; --i) {
        if (fs::exists(backup(i), ec)) fs::rename(backup(i), backup(i + 1), ec);
    }
    // If this rename fails, the old file stays and Open goes on appending to it.
    fs::rename(path, backup(1), ec);
}

std::string ExecutableBaseName() {
    std::error_code ec;
    // On failure a fixed name keeps the log paths usable. stem() drops just the last extension, so
    // kalv-1.2 would give kalv-1.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("kalv") : self.stem().string();
}

TAppLog::TAppLog(fs::path defaultFile)
    : defaultFile_(std::move(defaultFile)),
      target_(std::make_shared<spdlog::sinks::dist_sink_mt>()),
      logger_(std::make_shared<spdlog::logger>("kalv", target_)) {
    // spdlog's default level would drop debug and trace lines.
    logger_->set_level(spdlog::level::trace);
    // Every line reaches the file at once: the process may end with _exit.
    logger_->flush_on(spdlog::level::trace);
    // A line that cannot be written is lost quietly; logging never disturbs its caller.
    logger_->set_error_handler([](const std::string&) {});
}

// When the executable's path cannot be read the default file is empty, and SwitchOn then does
// nothing.
TAppLog::TAppLog() : TAppLog([] {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.replace_extension(".log");
}()) {}

bool TAppLog::Open(const fs::path& file) {
    try {
        // The constructor throws if the file cannot be opened; false means append rather than
        // truncate.
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
        // Set before the sink is attached, so no line is written in spdlog's own format.
        sink->set_formatter(MakeLineFormatter());
        std::lock_guard lock(mutex_);
        target_->add_sink(std::move(sink));
        filePath_ = file;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

fs::path TAppLog::Setup(const std::vector<fs::path>& candidates) {
    // The log object is never pointed elsewhere once it writes.
    if (IsOn()) return FilePath();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const fs::path& candidate = candidates[i];
        const fs::path folder = candidate.parent_path();
        if (folder.empty()) continue;
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec || !IsDirWritable(folder)) continue;
        // Must precede Open: a file already open would keep receiving lines under its new backup
        // name.
        RotateLogFile(candidate, kLogRotateSize, kLogBackupCount);
        if (!Open(candidate)) continue;
        if (i > 0) logger_->warn("{}{}", kLogFallbackWarning, candidate.string());
        return candidate;
    }
    return {};
}

// Does not rotate the default file. If opening fails the log stays off, and a later call tries
// again.
void TAppLog::SwitchOn() {
    if (IsOn() || defaultFile_.empty()) return;
    Open(defaultFile_);
}

// The mutex is not recursive, so code that holds it must not call this or FilePath.
bool TAppLog::IsOn() const {
    std::lock_guard lock(mutex_);
    return !filePath_.empty();
}

fs::path TAppLog::FilePath() const {
    std::lock_guard lock(mutex_);
    return filePath_;
}

std::shared_ptr<TAppLog> SetupLogger(bool toFile) {
    auto log = std::make_shared<TAppLog>();
    if (toFile) log->Setup(GetLogCandidates(ExecutableBaseName()));
    // spdlog now shares ownership of the logger and its sinks, so logging keeps working even after
    // the returned object is gone.
    spdlog::set_default_logger(log->Logger());
    return log;
}

TLogLine MakeLogCallback(std::shared_ptr<spdlog::logger> logger, spdlog::level::level_enum level,
                         std::string prefix) {
    // The callback owns its share of the logger and its prefix, so it may outlive the caller. The
    // line is passed as an argument, not as the format, so braces in it are written as they are.
    return [logger = std::move(logger), level, prefix = std::move(prefix)](const std::string& line) {
        logger->log(level, "{}{}", prefix, line);
    };
}

void LogException(spdlog::logger& logger, std::string_view prefix, const std::exception& error) {
    // typeid on the reference gives the thrown object's dynamic class, so a std::runtime_error is
    // logged under that name rather than as std::exception.
    logger.error("{}{}: {}", prefix, boost::core::demangle(typeid(error).name()), error.what());
}

}  // namespace kalv::shell
