#include "jobs/SerialPrinter.h"

#include "devices/SerialPort.h"
#include "jobs/ParallelPrinter.h"

// termios2 (any baud rate, mark and space parity) lives in the kernel's own
// header, which cannot be mixed with <termios.h>.
#include <asm/termbits.h>
#include <asm/termios.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kalv {

namespace {

EPrinterTarget PortError(const std::string& port, int code) {
    return EPrinterTarget(std::string(kCouldNotOpenPort) + port + ". " + std::strerror(code));
}

void ApplySettings(termios2& tio, const TSerialSettings& settings) {
    // Raw bytes: no translation, no echo, no signals.
    tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD);
    tio.c_cflag |= CLOCAL | CREAD | BOTHER | SerialControlFlags(settings);
    tio.c_iflag |= SerialInputFlags(settings);
    tio.c_ispeed = tio.c_ospeed = static_cast<speed_t>(settings.baudRate);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
}

// A setting's code within 0..highest; a missing one is as bad as a wrong one.
template <typename E>
bool ReadCode(std::optional<std::int32_t> value, int highest, E& out) {
    if (!value || *value < 0 || *value > highest) return false;
    out = static_cast<E>(*value);
    return true;
}

}  // namespace

std::uint32_t SerialControlFlags(const TSerialSettings& settings) {
    std::uint32_t flags = 0;
    switch (settings.dataBits) {
        case TSerialDataBits::Eight: flags |= CS8; break;
        case TSerialDataBits::Seven: flags |= CS7; break;
        case TSerialDataBits::Six: flags |= CS6; break;
        case TSerialDataBits::Five: flags |= CS5; break;
    }
    switch (settings.parity) {
        case TSerialParity::None: break;
        case TSerialParity::Odd: flags |= PARENB | PARODD; break;
        case TSerialParity::Even: flags |= PARENB; break;
        case TSerialParity::Mark: flags |= PARENB | CMSPAR | PARODD; break;
        case TSerialParity::Space: flags |= PARENB | CMSPAR; break;
    }
    // Linux UARTs have no one and a half stop bits: two is the nearest that
    // a receiver expecting one and a half accepts.
    if (settings.stopBits != TSerialStopBits::One) flags |= CSTOPB;
    if (settings.flowControl == TSerialFlowControl::RtsCts) flags |= CRTSCTS;
    return flags;
}

std::uint32_t SerialInputFlags(const TSerialSettings& settings) {
    return settings.flowControl == TSerialFlowControl::XonXoff ? IXON | IXOFF : 0;
}

using devices::TerminalRequest;

int TSerialLineControl::RaiseLines(int fd, int lines) {
    return TerminalRequest(fd, TIOCMBIS, &lines) == 0 ? 0 : errno;
}

TSerialPrinter::TSerialPrinter() : TSerialPrinter(std::make_shared<TSerialLineControl>()) {}

TSerialPrinter::TSerialPrinter(std::shared_ptr<TSerialLineControl> lines, devices::TSerialPortSource ports)
    : lines_(std::move(lines)), ports_(std::move(ports)) {}

void TSerialPrinter::Create(const boost::json::object& header) {
    serialPort_ = GetString(header, "port");
    settings_.baudRate = GetInt(header, "baud_rate", 0);
    const bool valid =
        !serialPort_.empty() && settings_.baudRate != 0 &&
        ReadCode(GetInt(header, "data_bits"), 3, settings_.dataBits) &&
        ReadCode(GetInt(header, "flow_control"), 3, settings_.flowControl) &&
        ReadCode(GetInt(header, "parity"), 4, settings_.parity) &&
        ReadCode(GetInt(header, "stop_bits"), 2, settings_.stopBits);
    if (!valid) throw EPrinterTarget(std::string(kSerialPrinterParametersInvalid));
}

int TSerialPrinter::TryOpen(std::function<void(int)>& restore) const {
    const int fd = open(serialPort_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // One user at a time, like the serial sessions: another holder means busy.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    restore = devices::KeepLineForRestore(fd);
    auto fail = [&](int code) {
        restore(fd);
        close(fd);
        return PortError(serialPort_, code);
    };
    if (!isatty(fd)) throw fail(ENOTTY);
    if (TerminalRequest(fd, TIOCEXCL) != 0) {
        restore(fd);
        close(fd);
        return -1;
    }
    termios2 tio{};
    if (TerminalRequest(fd, TCGETS2, &tio) != 0) throw fail(errno);
    ApplySettings(tio, settings_);
    if (TerminalRequest(fd, TCSETS2, &tio) != 0) throw fail(errno);
    // Ready to receive, as a printer waiting on DTR or RTS expects; a port
    // without modem lines (a pseudo-terminal) simply has none to raise.
    const int lineError = lines_->RaiseLines(fd, TIOCM_DTR | TIOCM_RTS);
    if (lineError != 0 && lineError != ENOTTY && lineError != EINVAL) throw fail(lineError);
    // The port stays non-blocking: writes wait for room in its buffer through
    // the job's control, which a stalled port or a cancelled job ends.
    return fd;
}

int TSerialPrinter::OpenWithRetries(std::function<void(int)>& restore) const {
    // Only a port of this machine's enumeration is ever opened: a page names
    // the path, and the user's own terminal is no printer. Any other path
    // would never open, so it fails at once.
    if (!devices::IsListedSerialPort(ports_, serialPort_))
        throw EPrinterTarget(std::string(kCouldNotOpenPort) + serialPort_ + std::string(kOpenTimeout));
    const auto end = std::chrono::steady_clock::now() + openTimeLimit_;
    for (;;) {
        const int fd = TryOpen(restore);
        if (fd >= 0) return fd;
        if (std::chrono::steady_clock::now() >= end) break;
        if (!JobControl().Pause(kOpenRetryPause)) throw EPrinterTarget(std::string(kDeviceJobCancelled));
    }
    throw EPrinterTarget(std::string(kCouldNotOpenPort) + serialPort_ + std::string(kOpenTimeout));
}

void TSerialPrinter::Print(TPrintTargetFile& file, TPrinter& /*printer*/) {
    SetName(serialPort_);
    SetJobId(0);
    std::function<void(int)> restore;
    const int fd = OpenWithRetries(restore);
    struct TCloser {
        int fd;
        std::function<void(int)> restore;
        bool sent = false;
        ~TCloser() {
            // What a failed or cancelled job left in the port is dropped: the
            // close would otherwise wait for a stalled port to send it.
            if (!sent) TerminalRequest(fd, TCFLSH, reinterpret_cast<void*>(TCOFLUSH));
            // The line's own settings come back, and exclusive use ends with
            // our use, whatever keeps the device open.
            restore(fd);
            close(fd);
        }
    } closer{fd, std::move(restore)};
    const std::string failed = FormatPrinterMessage(kCouldNotPrintToPort, serialPort_);
    SendFileCopies(file.Path(), Copies(), kChunkSize, [&](const char* data, std::size_t size) {
        try {
            WriteToDevice(fd, data, size, JobControl());
        } catch (const EDeviceWrite& failure) {
            throw EPrinterTarget(failed + ": " + failure.what());
        }
    });
    DrainOutput(fd, failed);
    closer.sent = true;
}

void TSerialPrinter::DrainOutput(int fd, const std::string& failed) const {
    // tcdrain alone would wait for ever on a port held back by its flow control.
    int lastHeld = -1;
    auto lastProgress = std::chrono::steady_clock::now();
    for (;;) {
        int held = 0;
        if (TerminalRequest(fd, TIOCOUTQ, &held) != 0) throw EPrinterTarget(failed + ": " + std::strerror(errno));
        if (held == 0) {
            // Only the port's own FIFO is left, whose wait the driver bounds:
            // the printer has all the data before we say so.
            if (TerminalRequest(fd, TCSBRK, reinterpret_cast<void*>(1)) != 0) throw EPrinterTarget(failed + ": " + std::strerror(errno));
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (lastHeld < 0 || held < lastHeld) lastProgress = now;
        lastHeld = held;
        if (now - lastProgress >= JobControl().StallLimit())
            throw EPrinterTarget(failed + ": " + std::string(kDeviceStalled) + StallLimitText(JobControl().StallLimit()));
        if (!JobControl().Pause(kDrainPollPause)) throw EPrinterTarget(failed + ": " + std::string(kDeviceJobCancelled));
    }
}

}  // namespace kalv
