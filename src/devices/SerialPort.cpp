// termios2 comes from the kernel's headers, which clash with <termios.h>:
// this unit includes the kernel's alone.
#include "devices/SerialPort.h"

#include <asm/ioctls.h>
#include <asm/termios.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kalv::devices {

namespace {

class TTtyModemLines final : public IModemLines {
public:
    void SetRts(int fd, bool on) override { Set(fd, TIOCM_RTS, on); }
    void SetDtr(int fd, bool on) override { Set(fd, TIOCM_DTR, on); }
    bool Cts(int fd) override { return (Get(fd) & TIOCM_CTS) != 0; }
    bool Dsr(int fd) override { return (Get(fd) & TIOCM_DSR) != 0; }

private:
    static void Set(int fd, int line, bool on) {
        if (TerminalRequest(fd, on ? TIOCMBIS : TIOCMBIC, &line) != 0)
            throw std::system_error(errno, std::generic_category(), "modem line");
    }
    static int Get(int fd) {
        int lines = 0;
        if (TerminalRequest(fd, TIOCMGET, &lines) != 0) throw std::system_error(errno, std::generic_category(), "modem lines");
        return lines;
    }
};

tcflag_t DataBitsFlag(int dataBits) {
    switch (dataBits) {
        case 5: return CS5;
        case 6: return CS6;
        case 7: return CS7;
        default: return CS8;
    }
}

tcflag_t ParityFlags(TParity parity) {
    switch (parity) {
        case TParity::Odd: return PARENB | PARODD;
        case TParity::Even: return PARENB;
        case TParity::Mark: return PARENB | CMSPAR | PARODD;
        case TParity::Space: return PARENB | CMSPAR;
        case TParity::None: break;
    }
    return 0;
}

bool Configure(int fd, const TSerialSettings& settings) {
    struct termios2 options {};
    if (TerminalRequest(fd, TCGETS2, &options) != 0) return false;
    options.c_iflag = IGNBRK;
    options.c_oflag = 0;
    options.c_lflag = 0;
    // CLOCAL: the port is not the process's terminal, and a missing carrier
    // does not hang it up.
    options.c_cflag = CLOCAL | CREAD | BOTHER | (BOTHER << IBSHIFT) | DataBitsFlag(settings.dataBits) |
                      ParityFlags(settings.parity);
    // Linux knows one or two stop bits; with five data bits two means 1.5.
    if (settings.stopBits != TStopBits::One) options.c_cflag |= CSTOPB;
    if (settings.flowControl == TFlowControl::Hardware) options.c_cflag |= CRTSCTS;
    if (settings.flowControl == TFlowControl::Software) options.c_iflag |= IXON | IXOFF;
    if (settings.parity != TParity::None) options.c_iflag |= INPCK;
    options.c_ispeed = settings.baudRate;
    options.c_ospeed = settings.baudRate;
    options.c_cc[VMIN] = 1;
    options.c_cc[VTIME] = 0;
    return TerminalRequest(fd, TCSETS2, &options) == 0;
}

}  // namespace

std::shared_ptr<IModemLines> TtyModemLines() { return std::make_shared<TTtyModemLines>(); }

int TerminalRequest(int fd, unsigned long request, void* argument) {
    return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
}

std::function<void(int fd)> KeepLineForRestore(int fd) {
    struct termios2 original {};
    const bool known = TerminalRequest(fd, TCGETS2, &original) == 0;
    return [known, original](int device) mutable {
        // At once (not TCSETSW): a line that stalls cannot hold the close.
        if (known) TerminalRequest(device, TCSETS2, &original);
        TerminalRequest(device, TIOCNXCL);
    };
}

TOpenedPort OpenSerialPort(const std::string& path, const TSerialSettings& settings) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    const auto fail = [fd]() -> TOpenedPort {
        const int error = errno;
        close(fd);
        errno = error;
        return {};
    };
    // flock first: a port another program holds is left exactly as it was.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail();
    auto restore = KeepLineForRestore(fd);
    if (TerminalRequest(fd, TIOCEXCL) != 0 || !Configure(fd, settings)) {
        const int error = errno;
        restore(fd);
        errno = error;
        return fail();
    }
    return {fd, std::move(restore)};
}

}  // namespace kalv::devices
