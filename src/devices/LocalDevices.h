// The USB devices and HID devices of this machine, as udev sees them now: the
// lists a page asks for, and the only device paths a "usb" or "hid" session
// may open (a page never opens a path of its own choosing).
#pragma once

#include <boost/json/array.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kalv::devices {

// A present USB device. A printer bound to usblp is its printer port
// (/dev/usb/lpN); any other device is named by where it is plugged in
// (/sys/bus/usb/devices/1-4.2), which stays the same while it stays there,
// and is reached through libusb.
struct TUsbDevice {
    std::string name;
    std::string devicePath;
    // N + 1 for /dev/usb/lpN, the number of the printer port that device is; 0 for others.
    std::int32_t portNumber = 0;
    // The node a session opens: the printer port, or the device's usbfs node
    // (/dev/bus/usb/001/004); not shown to pages.
    std::string node;
    bool throughLibusb = false;
};

// Where the devices that are no printer ports are named.
inline constexpr std::string_view kUsbDevicesFolder = "/sys/bus/usb/devices/";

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
