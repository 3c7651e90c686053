/*
 * Keeps a second service of the same user from starting by means of an exclusive flock on a lock
 * file. TryAcquire opens and locks the file and keeps the descriptor in fd_; closing it in the
 * destructor gives the lock up. CheckSingleInstance turns the result into "go on" or an exit code.
 */
#include "shell/SingleInstance.h"

#include "core/AppIdentity.h"
#include "core/AppUtils.h"
#include "core/UIStrings.h"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fs = std::filesystem;

namespace kalv::shell {

fs::path DefaultLockFilePath(std::string_view baseName) {
    const std::string fileName = std::string(baseName) + ".lock";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value falls through to the data folder; a relative one would tie
    // the lock to the working directory.
    if (runtime != nullptr && runtime[0] == '/') return fs::path(runtime) / fileName;
    return fs::path(GetUserDataDir()) / fileName;
}

TSingleInstance::TSingleInstance(fs::path lockFile) : lockFile_(std::move(lockFile)) {}

TSingleInstance::~TSingleInstance() {
    if (fd_ >= 0) close(fd_);
}

bool TSingleInstance::TryAcquire() {
    // A flock belongs to one open of the file, so opening it again here would collide with the
    // lock this object already holds.
    if (fd_ >= 0) return true;
    std::error_code ec;
    fs::create_directories(lockFile_.parent_path(), ec);
    // Close-on-exec: a child such as certutil must not keep the lock alive.
    const int fd = open(lockFile_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        spdlog::warn("Single instance: cannot open the lock file {}: {}", lockFile_.string(), std::strerror(errno));
        return true;
    }
    int result = 0;
    do {
        result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        close(fd);
        if (error == EWOULDBLOCK) return false;
        spdlog::warn("Single instance: cannot lock {}: {}", lockFile_.string(), std::strerror(error));
        return true;
    }
    fd_ = fd;
    return true;
}

std::optional<int> CheckSingleInstance(const TStartupOptions& options, TSingleInstance& instance,
                                       const TShowMessage& showMessage) {
    if (options.reinstallCertificates) return std::nullopt;
    if (instance.TryAcquire()) return std::nullopt;
    if (options.quiet && showMessage) {
        showMessage(TMessageIcon::Information, ProductName(), FormatUIPattern(kAnotherInstanceRunning, ProductName()));
    }
    return kExitAnotherInstance;
}

}  // namespace kalv::shell
