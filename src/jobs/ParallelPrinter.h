// The port target of a printer on a parallel port or a USB printer port: the
// file's bytes written to the kernel's printer device (/dev/lpN, /dev/usb/lpN).
#pragma once

#include "jobs/ClientPrintPrinterParser.h"
#include "jobs/DeviceOutput.h"

#include <string_view>

namespace kalv {

inline constexpr std::string_view kParallelPortRequired = "ParallelPrinter: Port Name is required";
inline constexpr std::string_view kCouldNotPrintToPort = "Could not print to port \"%s\"";

// A page may only name a printer device that exists now: /dev/lp<digits> or
// /dev/usb/lp<digits>, as a character device.
bool IsPrinterPortDevice(const std::string& path);

class TParallelPrinter : public TClientPrintPrinterParser, public TDeviceTarget {
public:
    static constexpr std::size_t kChunkSize = 1024;

    void Create(const boost::json::object& header) override;
    void Print(TPrintTargetFile& file, TPrinter& printer) override;
    bool IsPortTarget() const override { return true; }

    const std::string& Port() const { return port_; }

protected:
    // The gate every page-named path passes before it is opened.
    virtual bool IsPortAllowed(const std::string& path) const { return IsPrinterPortDevice(path); }

private:
    std::string port_;
};

}  // namespace kalv
