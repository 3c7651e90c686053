// The user that owns the process, that user's own settings folder, and the
// printers a remote-desktop session redirects from its client machine.
//
// On Windows these questions come up when the service runs in a session other
// than the console. On Linux the user is the process's effective uid, the
// per-user settings live under that user's home folder, and the print system
// (CUPS) has no redirected printers: the port-name test is kept because printer
// code shares it, but printers are never reported as redirected.
//
// Plain functions without locks; any thread may call them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kalv {

// Printed with the error number and the printer's name (the backquotes belong
// to the text); printer watchers report it when the print system is down.
inline constexpr std::string_view kSpoolerUnavailableFormat =
    "Print Spooler is unavailable or failed (OS Error: %d). Cannot open printer: `%s`.";

// The spooler's attribute bit for a printer of a terminal-services session.
inline constexpr std::uint32_t kPrinterAttributeTs = 0x8000;

// The print system cannot be reached; what() is kSpoolerUnavailableFormat filled in.
class ESpoolerUnavailable : public std::runtime_error {
public:
    ESpoolerUnavailable(int errorCode, const std::string& printerName);
    int ErrorCode() const { return errorCode_; }

private:
    int errorCode_;
};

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

// Whether a port name or the attributes mark a printer redirected from a remote
// session's client: the ts attribute bit, or a trimmed, upper-cased port name of
// a known redirection family (TS<digit>, ICA-, VPRINT, TPVM, THINPRINT,
// TPV<digit>, PRN<digit>, HPRGS, NX<digit or ->).
bool IsRedirectedPrinterPort(std::string_view portName, std::uint32_t attributes);

// Connects to the scheduler that libcups would use (CUPS_SERVER, client.conf or
// the local socket) and hangs up again: 0 when it answers the connection, else
// the errno of the attempt. libcups' own connect reports every failure as
// EHOSTDOWN (and its errno may be left over from other calls), so the attempt
// is made here to know the real reason. Waits at most `timeoutMs` (by
// default as long as libcups itself waits, so a slow but working scheduler is
// never reported as down).
int SchedulerConnectError(int timeoutMs = 30000);

// Always false on Linux, where CUPS has no redirected printers; but, as printer
// watchers expect, it asks the CUPS scheduler and throws ESpoolerUnavailable
// with errno when the scheduler cannot be reached.
bool IsPrinterRedirected(const std::string& printerName);

}  // namespace kalv
