// One running service per user: the first instance holds an exclusive lock on
// a file in the user's runtime folder for as long as it lives; the kernel
// drops the lock when the process ends, however it ends.
#pragma once

#include "shell/StartupOptions.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kalv::shell {

inline constexpr std::string_view kAnotherInstanceRunning = "Another instance of %s is already running.";

// $XDG_RUNTIME_DIR/<base>.lock, or the per-user data folder when there is no
// runtime folder.
std::filesystem::path DefaultLockFilePath(std::string_view baseName);

class TSingleInstance {
public:
    explicit TSingleInstance(std::filesystem::path lockFile);
    ~TSingleInstance();
    TSingleInstance(const TSingleInstance&) = delete;
    TSingleInstance& operator=(const TSingleInstance&) = delete;

    // True when no other process holds the lock; this object then holds it
    // until it is destroyed. A lock file that cannot be opened at all is
    // logged and counts as free, so that the service still starts.
    bool TryAcquire();

private:
    std::filesystem::path lockFile_;
    int fd_ = -1;
};

// The start-up test: nullopt when this process may go on, else its exit code
// (kExitAnotherInstance). --reinstall-certificates skips the test (it runs
// beside the service; main takes the lock for it only when it is free, to
// know whose log it may use); --quiet shows the other-instance message before ending.
std::optional<int> CheckSingleInstance(const TStartupOptions& options, TSingleInstance& instance,
                                       const TShowMessage& showMessage);

}  // namespace kalv::shell
