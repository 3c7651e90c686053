// The port target of a printer on a serial port: the port set up with the
// page's line settings (termios2, so any baud rate), then the file's bytes.
#pragma once

#include "devices/SerialPortsList.h"
#include "jobs/ClientPrintPrinterParser.h"
#include "jobs/DeviceOutput.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace kalv {

inline constexpr std::string_view kSerialPrinterParametersInvalid =
    "SerialPrinter required parameters were not specified or are invalid";
inline constexpr std::string_view kCouldNotOpenPort = "Could not open port ";
inline constexpr std::string_view kOpenTimeout = ". Timeout";

// The codes pages use for the line settings.
enum class TSerialDataBits : int { Eight = 0, Seven = 1, Six = 2, Five = 3 };
enum class TSerialFlowControl : int { None = 0, XonXoff = 1, RtsCts = 2, NoneToo = 3 };
enum class TSerialParity : int { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };
enum class TSerialStopBits : int { One = 0, OneAndHalf = 1, Two = 2 };

struct TSerialSettings {
    std::int32_t baudRate = 0;
    TSerialDataBits dataBits = TSerialDataBits::Eight;
    TSerialFlowControl flowControl = TSerialFlowControl::None;
    TSerialParity parity = TSerialParity::None;
    TSerialStopBits stopBits = TSerialStopBits::One;
};

// The termios c_cflag bits (character size, parity, stop bits, RTS/CTS) and
// c_iflag bits (XON/XOFF) of the settings.
std::uint32_t SerialControlFlags(const TSerialSettings& settings);
std::uint32_t SerialInputFlags(const TSerialSettings& settings);

// The modem-line calls on an open port, apart so that tests can stand in for
// a real UART (pseudo-terminals have no modem lines).
class TSerialLineControl {
public:
    virtual ~TSerialLineControl() = default;
    // Raises the TIOCM_* lines in `lines`; 0 or the errno of the failure.
    virtual int RaiseLines(int fd, int lines);
};

class TSerialPrinter : public TClientPrintPrinterParser, public TDeviceTarget {
public:
    static constexpr std::size_t kChunkSize = 1024;
    static constexpr std::chrono::seconds kOpenTimeLimit{180};
    static constexpr std::chrono::milliseconds kOpenRetryPause{100};
    // How often a port that still holds data is asked whether it has sent it.
    static constexpr std::chrono::milliseconds kDrainPollPause{20};

    TSerialPrinter();
    // `ports`: the ports that may be opened, asked at each job.
    explicit TSerialPrinter(std::shared_ptr<TSerialLineControl> lines,
                            devices::TSerialPortSource ports = devices::ListSerialPorts);

    void Create(const boost::json::object& header) override;
    void Print(TPrintTargetFile& file, TPrinter& printer) override;
    bool IsPortTarget() const override { return true; }

    const std::string& SerialPort() const { return serialPort_; }
    const TSerialSettings& Settings() const { return settings_; }
    // How long a busy port is tried again before the job fails.
    void SetOpenTimeLimit(std::chrono::milliseconds limit) { openTimeLimit_ = limit; }

private:
    // The configured port, or -1 while it cannot be opened (busy, missing);
    // throws for a port that will never do (not a terminal, refused settings).
    // `restore` is what puts the line back before it is closed.
    int TryOpen(std::function<void(int)>& restore) const;
    int OpenWithRetries(std::function<void(int)>& restore) const;
    // Waits until the port has sent everything it holds (tcdrain), but gives
    // up on a port that sends nothing for the stall limit or when the job is
    // cancelled; throws then.
    void DrainOutput(int fd, const std::string& failed) const;

    std::shared_ptr<TSerialLineControl> lines_;
    devices::TSerialPortSource ports_;
    std::string serialPort_;
    TSerialSettings settings_;
    std::chrono::milliseconds openTimeLimit_ = kOpenTimeLimit;
};

}  // namespace kalv
