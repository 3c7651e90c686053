// The user that owns the process and that user's own settings folder.
//
// On Windows these questions come up when the service runs in a session other
// than the console. On Linux the user is the process's effective uid and the
// per-user settings live under that user's home folder. What the print system
// makes of the session (spooler reachability, redirected printers) is the
// printer room's: printer/SpoolerSession.h.
//
// Plain functions without locks; any thread may call them.
#pragma once

#include <string>

namespace kalv {

// The identity of the process's user: its effective uid as decimal text ("1000").
// Taken once, on first use, and the same for the life of the process.
const std::string& CurrentUserSid();

// The same, asked of the system anew.
std::string GetCurrentUserSid();

// Resolves the user's own settings folder: the home folder that the password
// database gives the process's user (not $HOME, which sudo or su may have left
// pointing at someone else's home; $HOME only when the user has no entry),
// followed by "/" and subKey when subKey is not empty. accessMode takes the
// access(2) bits (F_OK, R_OK, W_OK, X_OK) and is checked for the effective user.
// Returns 0 with the path in key, or an errno value with key emptied.
int OpenUserRegistryKey(const std::string& subKey, int accessMode, std::string& key);

// Whether the user's settings are still there after a logout. A Linux user's
// home folder stays in place when the user logs off, so this is always true.
bool IsUserHiveLoaded();

}  // namespace kalv
