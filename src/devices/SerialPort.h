// A serial port opened for a session: exclusive, raw, at the page's settings.
#pragma once

#include <cstdint>
#include <functional>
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

// A terminal request (ioctl) made straight to the kernel, as the C library's
// own tcgetattr makes it: a library preloaded to stand in for devices (such as
// umockdev's) then still reaches the real line behind a device node it maps.
// 0, or -1 with errno set.
int TerminalRequest(int fd, unsigned long request, void* argument = nullptr);

// Takes the line's settings as they are now. The call returned puts them back
// and ends exclusive use (which outlives the descriptor, and would keep the
// next unprivileged open out); it is made just before the descriptor is
// closed, so a session or a job leaves the line as it found it.
std::function<void(int fd)> KeepLineForRestore(int fd);

// A port opened for a session, and what to do before closing it.
struct TOpenedPort {
    int fd = -1;
    std::function<void(int fd)> beforeClose;
};

// Opens the port non-blocking, for this process alone (TIOCEXCL, and flock
// against others that honour it), raw, with the settings (any baud rate, mark
// and space parity). The caller has checked that the path is a port of the
// current enumeration. fd -1 with errno set on failure (ENOTTY for a node
// that is no terminal).
TOpenedPort OpenSerialPort(const std::string& path, const TSerialSettings& settings);

}  // namespace kalv::devices
