// Version texts, data folders and small system helpers shared by every subsystem.
// Plain functions without state: safe to call from any thread.
#pragma once

#include <string>

namespace kalv {

// "/.<short company>/<internal name>/", both lower-cased.
std::string GetDataSubFolder();

// $XDG_DATA_HOME, or $HOME/.local/share when it is unset, empty or not absolute.
std::string GetLocalAppDataDir();

// The machine-wide data folder: /var/lib.
std::string GetProgramDataDir();

// The per-user data folder (configuration file, site lists, certificate names):
// GetLocalAppDataDir() + GetDataSubFolder(). Not created here.
std::string GetUserDataDir();

// The machine-wide data folder of this product: GetProgramDataDir() + GetDataSubFolder().
std::string GetMachineDataDir();

}  // namespace kalv
