#include "core/SessionUtils.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kalv {

namespace {

std::string PasswordDatabaseHome(uid_t uid) {
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    return {};
}

std::string UserHome() {
    std::string home = PasswordDatabaseHome(geteuid());
    if (home.empty()) {
        const char* env = std::getenv("HOME");
        home = env ? env : "";
    }
    return home;
}

}  // namespace

const std::string& CurrentUserSid() {
    static const std::string sid = GetCurrentUserSid();
    return sid;
}

std::string GetCurrentUserSid() {
    // The effective uid is the identity files and the print system see, as a
    // Windows token's user is; it cannot fail, so the text is never empty.
    return std::to_string(geteuid());
}

int OpenUserRegistryKey(const std::string& subKey, int accessMode, std::string& key) {
    key.clear();
    std::string path = UserHome();
    if (path.empty()) {
        return ENOENT;
    }
    if (!subKey.empty()) {
        path += "/" + subKey;
    }
    if (faccessat(AT_FDCWD, path.c_str(), accessMode, AT_EACCESS) != 0) {
        return errno;
    }
    key = std::move(path);
    return 0;
}

bool IsUserHiveLoaded() {
    return true;
}

}  // namespace kalv
