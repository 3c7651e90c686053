// The print system as this session sees it: whether the scheduler can be
// reached, and whether a printer was redirected from a remote session's client.
//
// The print system (CUPS) has no redirected printers: the port-name test is
// kept because printer code shares it, but printers are never reported as
// redirected.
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
