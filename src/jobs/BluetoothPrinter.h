// The port target of a Bluetooth printer: the file's bytes over an RFCOMM
// connection (BlueZ sockets) to the device's serial-port channel.
#pragma once

#include "jobs/ClientPrintPrinterParser.h"
#include "jobs/DeviceOutput.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace kalv {

inline constexpr std::string_view kBluetoothPrinterParametersMissing =
    "BluetoothPrinter required parameters were not specified.";
inline constexpr std::string_view kBluetoothPrintFailed = "Error while printing to bluetooth printer. Details: ";

class TBluetoothPrinter : public TClientPrintPrinterParser, public TDeviceTarget {
public:
    void Create(const boost::json::object& header) override;
    // Leaves Name as it was: the device has no port name of its own.
    void Print(TPrintTargetFile& file, TPrinter& printer) override;
    bool IsPortTarget() const override { return true; }

    const std::string& Address() const { return address_; }
    std::int32_t Channel() const { return channel_; }

private:
    std::string address_;
    std::int32_t channel_ = 0;
};

// "AA:BB:CC:DD:EE:FF" (hexadecimal fields of at most FF, a "$" prefix
// allowed) as six bytes, the first field the most significant; nullopt for
// any other text.
std::optional<std::uint64_t> BluetoothAddressFromText(std::string_view text);

}  // namespace kalv
