// A serial port opened for a session: exclusive, raw, at the page's settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kalv::devices {

enum class TParity { None, Odd, Even, Mark, Space };
enum class TStopBits { One, OneAndHalf, Two };
// "None without line control" (NoLines) sets the port like None; it only
// differs in that the page may not drive the modem lines.
enum class TFlowControl { None, Software, Hardware, NoLines };

struct TSerialSettings {
    std::uint32_t baudRate = 9600;
    int dataBits = 8;  // 5..8
    TParity parity = TParity::None;
    TStopBits stopBits = TStopBits::One;
    TFlowControl flowControl = TFlowControl::None;
};

// The modem lines of an open port. Pseudo-terminals refuse these requests,
// so tests put their own lines here.
class IModemLines {
public:
    virtual ~IModemLines() = default;
    // Raise on failure.
    virtual void SetRts(int fd, bool on) = 0;
    virtual void SetDtr(int fd, bool on) = 0;
    virtual bool Cts(int fd) = 0;
    virtual bool Dsr(int fd) = 0;
};

// The port's own lines, through the tty's modem-control requests.
std::shared_ptr<IModemLines> TtyModemLines();

// True when the path names a terminal device: a character device of the tty
// class, or a pseudo-terminal. Pages name ports, and nothing else may be opened.
bool IsTerminalDevice(const std::string& path);

// Opens the port non-blocking, for this process alone (TIOCEXCL, and flock
// against others that honour it), raw, with the settings (any baud rate, mark
// and space parity). The descriptor, or -1 with errno set.
int OpenSerialPort(const std::string& path, const TSerialSettings& settings);
// Before the port is closed: the terminal's exclusive mode outlives the
// descriptor, and would keep the next unprivileged open out.
void LeaveExclusiveMode(int fd);

}  // namespace kalv::devices
