/*
 * Turns starting at login on and off by writing or deleting one desktop entry file. The file's
 * presence is the whole state: SetAutostart changes it and IsAutostartOn looks for it, so both
 * must be given the same path.
 */
#include "shell/Autostart.h"

#include <cctype>
#include <cstdlib>
#include <system_error>

#include "core/AppIdentity.h"
#include "core/AppUtils.h"

namespace kalv::shell {

namespace fs = std::filesystem;

namespace {

fs::path UserConfigDir() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    // A relative value is ignored, as the XDG base directory rules ask, and the folder under HOME
    // is used.
    if (configHome && fs::path(configHome).is_absolute()) return configHome;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "") / ".config";
}

// An Exec argument in double quotes, with the characters desktop entries
// reserve inside quotes escaped; "%" is doubled since Exec expands field codes.
std::string QuotedExecArgument(const std::string& argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '\\') {
            quoted += "\\\\\\\\";  // escaped for the quotes, then for the string value
            continue;
        }
        // Two backslashes go into the file: reading the string value leaves one, which then
        // escapes the character inside the quotes.
        if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
        if (c == '%') quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

fs::path AutostartEntryPath() {
    std::string name = InternalName();
    // tolower is undefined for negative values, hence the cast to unsigned char.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return UserConfigDir() / "autostart" / (name + ".desktop");
}

std::string AutostartEntryText(const fs::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + ProductName() + "\n"
           "Exec=" + QuotedExecArgument(executable.string()) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool IsAutostartOn(const fs::path& entry) {
    std::error_code error;
    return fs::is_regular_file(entry, error);
}

void SetAutostart(bool on, const fs::path& entry, const fs::path& executable) {
    if (!on) {
        // Removing an entry that is not there is no error, so switching off twice does no harm.
        fs::remove(entry);
        return;
    }
    fs::create_directories(entry.parent_path());
    WriteFileAtomically(entry, AutostartEntryText(executable));
}

fs::path RunningExecutable() { return fs::read_symlink("/proc/self/exe"); }

}  // namespace kalv::shell
