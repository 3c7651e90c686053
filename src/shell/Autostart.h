// Starting the service when the user logs in: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart, or ~/.config/autostart) that runs this program.
#pragma once

#include <filesystem>
#include <string>

namespace kalv::shell {

// "<internal name>.desktop", lower-cased, in the user's autostart folder.
std::filesystem::path AutostartEntryPath();

// The desktop entry that starts the executable, its path quoted as the
// Desktop Entry specification asks for an Exec key.
std::string AutostartEntryText(const std::filesystem::path& executable);

bool IsAutostartOn(const std::filesystem::path& entry);

// Writes the entry (atomically, its folder created) or removes it. Raises
// std::filesystem::filesystem_error when that fails.
void SetAutostart(bool on, const std::filesystem::path& entry, const std::filesystem::path& executable);

// This process's executable (/proc/self/exe).
std::filesystem::path RunningExecutable();

}  // namespace kalv::shell
