/*
 * Finds out whether the CUPS scheduler can be reached and whether a port name looks redirected.
 * IsPrinterRedirected calls SchedulerConnectError, which resolves libcups' server name and hands
 * its addresses in turn to ConnectError until one connects; an error left at the end becomes
 * ESpoolerUnavailable. IsRedirectedPrinterPort is separate and contacts nothing: it normalises the
 * name and compares it with a fixed table.
 */
#include "printer/SpoolerSession.h"

#include "core/UniqueFd.h"

#include <cups/cups.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

namespace kalv {

namespace {

// The number goes in first and the name last, so a "%d" or "%s" inside a printer's name stays as
// it is. The format must contain both marks: replace throws std::out_of_range when find returns
// npos.
std::string SpoolerUnavailableMessage(int errorCode, const std::string& printerName) {
    std::string text(kSpoolerUnavailableFormat);
    text.replace(text.find("%d"), 2, std::to_string(errorCode));
    text.replace(text.find("%s"), 2, printerName);
    return text;
}

// Frees the whole list at once, so an entry and its next pointer are valid only while the owning
// pointer lives.
struct TAddressListDeleter {
    void operator()(http_addrlist_t* list) const { httpAddrFreeList(list); }
};


// The errno of one connection attempt; 0 when it connected.
int ConnectError(http_addr_t& address, int timeoutMs) {
    // Non-blocking, so that connect returns at once and poll below can apply the timeout.
    TUniqueFd socket(::socket(httpAddrFamily(&address), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.Get() < 0) {
        return errno;
    }
    if (connect(socket.Get(), &address.addr, static_cast<socklen_t>(httpAddrLength(&address))) == 0) {
        return 0;
    }
    if (errno != EINPROGRESS) {
        return errno;
    }
    pollfd waiting{socket.Get(), POLLOUT, 0};
    int ready = 0;
    do {
        ready = poll(&waiting, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        return ETIMEDOUT;
    }
    if (ready < 0) {
        return errno;
    }
    int error = 0;
    socklen_t length = sizeof error;
    // POLLOUT only tells that the attempt has ended, not how. SO_ERROR holds the outcome: 0 when
    // connected, ECONNREFUSED when nobody listens.
    if (getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return errno;
    }
    return error;
}

bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

char AsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Blanks and control characters, as trimming has always treated them.
bool IsTrimmed(char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
    // letters would be trimmed as blanks.
    return static_cast<unsigned char>(c) <= ' ';
}

enum class TFollowedBy { Anything, Digit, DigitOrDash };

// The prefix must be in upper case, since the port name is upper-cased before the comparison.
struct TPortPattern {
    std::string_view prefix;
    TFollowedBy next;
};

// Port names that remote-desktop and thin-client products give the printers
// they bring along from the client machine.
constexpr std::array<TPortPattern, 9> kRedirectedPortPatterns = {{
    {"TS", TFollowedBy::Digit},
    {"ICA-", TFollowedBy::Anything},
    {"VPRINT", TFollowedBy::Anything},
    {"TPVM", TFollowedBy::Anything},
    {"THINPRINT", TFollowedBy::Anything},
    {"TPV", TFollowedBy::Digit},
    {"PRN", TFollowedBy::Digit},
    {"HPRGS", TFollowedBy::Anything},
    {"NX", TFollowedBy::DigitOrDash},
}};

// "TS001" matches TS with Digit, "TSPRINT" does not, and "NX-1" matches NX through the dash.
bool Matches(std::string_view port, const TPortPattern& pattern) {
    if (!port.starts_with(pattern.prefix)) {
        return false;
    }
    if (pattern.next == TFollowedBy::Anything) {
        return true;
    }
    // A bare prefix such as "TS" has no next character, and reading one would run past the view's
    // end.
    if (port.size() == pattern.prefix.size()) {
        return false;
    }
    const char next = port[pattern.prefix.size()];
    return IsAsciiDigit(next) || (pattern.next == TFollowedBy::DigitOrDash && next == '-');
}

}  // namespace

int SchedulerConnectError(int timeoutMs) {
    const std::string server = cupsServer();  // also sets ippPort() from "host:port"
    const std::string port = std::to_string(ippPort());
    const std::unique_ptr<http_addrlist_t, TAddressListDeleter> addresses(
        httpAddrGetList(server.c_str(), AF_UNSPEC, port.c_str()));
    if (!addresses) {
        return EHOSTUNREACH;  // the name does not resolve: no errno of its own
    }
    int error = EHOSTUNREACH;
    for (http_addrlist_t* entry = addresses.get(); entry; entry = entry->next) {
        error = ConnectError(entry->addr, timeoutMs);
        if (error == 0) {
            break;
        }
    }
    return error;
}

ESpoolerUnavailable::ESpoolerUnavailable(int errorCode, const std::string& printerName)
    : std::runtime_error(SpoolerUnavailableMessage(errorCode, printerName)), errorCode_(errorCode) {}

bool IsRedirectedPrinterPort(std::string_view portName, std::uint32_t attributes) {
    // The attribute bit decides alone, whatever the port is called.
    if ((attributes & kPrinterAttributeTs) != 0) {
        return true;
    }
    while (!portName.empty() && IsTrimmed(portName.front())) {
        portName.remove_prefix(1);
    }
    while (!portName.empty() && IsTrimmed(portName.back())) {
        portName.remove_suffix(1);
    }
    std::string port(portName);
    for (char& c : port) {
        c = AsciiUpper(c);
    }
    for (const TPortPattern& pattern : kRedirectedPortPatterns) {
        if (Matches(port, pattern)) {
            return true;
        }
    }
    return false;
}

bool IsPrinterRedirected(const std::string& printerName) {
    if (const int error = SchedulerConnectError(); error != 0) {
        throw ESpoolerUnavailable(error, printerName);
    }
    return false;
}

}  // namespace kalv
