#include "core/AppUtils.h"

#include "core/AppIdentity.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace kalv {

namespace {

std::string EnvValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string AsciiLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

// A service started without a login environment may have no HOME; the password
// database still knows the user's home folder.
std::string HomeDir() {
    std::string home = EnvValue("HOME");
    if (!home.empty()) {
        return home;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir) {
        return found->pw_dir;
    }
    return {};
}

}  // namespace

std::string GetDataSubFolder() {
    return "/." + AsciiLower(ShortCompanyName()) + "/" + AsciiLower(InternalName()) + "/";
}

std::string GetLocalAppDataDir() {
    // Relative values are to be ignored (XDG base directory rules).
    std::string dataHome = EnvValue("XDG_DATA_HOME");
    if (!dataHome.empty() && dataHome.front() == '/') {
        while (!dataHome.empty() && dataHome.back() == '/') {
            dataHome.pop_back();
        }
        return dataHome;
    }
    return HomeDir() + "/.local/share";
}

std::string GetProgramDataDir() {
    return "/var/lib";
}

std::string GetUserDataDir() {
    return GetLocalAppDataDir() + GetDataSubFolder();
}

std::string GetMachineDataDir() {
    return GetProgramDataDir() + GetDataSubFolder();
}

}  // namespace kalv
