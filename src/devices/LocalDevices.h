// The USB printers and HID devices of this machine, as udev sees them now: the
// lists a page asks for, and the only device paths a "usb" or "hid" session
// may open (a page never opens a path of its own choosing).
#pragma once

#include <boost/json/array.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kalv::devices {

// A printer-class USB device bound to usblp (/dev/usb/lpN).
struct TUsbDevice {
    std::string name;
    std::string devicePath;
    // N + 1 for /dev/usb/lpN, the number of the printer port that device is.
    std::int32_t portNumber = 0;
};

// A hidraw node whose device is neither a keyboard nor a mouse.
struct THidDevice {
    std::string name;
    std::string devicePath;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serialNumber;
    // From the report descriptor; 0 when it could not be read.
    std::size_t inputReportLength = 0;
    bool usesReportIds = false;
};

using TUsbDeviceSource = std::function<std::vector<TUsbDevice>()>;
using THidDeviceSource = std::function<std::vector<THidDevice>()>;

// Sorted by path; empty when udev cannot be asked.
std::vector<TUsbDevice> ListUsbDevices();
std::vector<THidDevice> ListHidDevices();

// [{"name","device_path","port_number"}...]
boost::json::array UsbDevicesToJson(const std::vector<TUsbDevice>& devices);
// [{"name","device_path","vendor_id","product_id","serial_number"}...]
boost::json::array HidDevicesToJson(const std::vector<THidDevice>& devices);

}  // namespace kalv::devices
