/*
 * Asks udev for the USB and HID devices present now and turns them into sorted lists and JSON.
 * ForEachDevice walks one subsystem and passes each device with a node to a visitor, which copies
 * what it needs into plain structs. USB takes two passes that share a set of printer devices, so
 * that a printer appears as its port and not a second time as a bare USB device. HID reads the
 * report descriptor of each hidraw node's parent, which decides whether the device is listed and
 * gives its report layout.
 */
#include "devices/LocalDevices.h"

#include "devices/HidReportDescriptor.h"

#include <boost/json/object.hpp>

#include <libudev.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string_view>

namespace kalv::devices {

namespace {

using TUdev = std::unique_ptr<udev, decltype(&udev_unref)>;
using TUdevDevice = std::unique_ptr<udev_device, decltype(&udev_device_unref)>;

// The longest report descriptor the kernel keeps (HID_MAX_DESCRIPTOR_SIZE).
constexpr std::size_t kMaxReportDescriptor = 4096;

// udev returns null for an absent property or attribute, and a std::string must not be built from
// null.
std::string Text(const char* value) { return value ? std::string(value) : std::string(); }

// Calls `visit` for each device of the subsystem that has a /dev node.
template <class TVisit>
void ForEachDevice(udev* context, const char* subsystem, TVisit visit) {
    const std::unique_ptr<udev_enumerate, decltype(&udev_enumerate_unref)> enumeration(udev_enumerate_new(context),
                                                                                        udev_enumerate_unref);
    // A failure at any step means no visits, so the caller's list just gets no entries from this
    // subsystem.
    if (!enumeration || udev_enumerate_add_match_subsystem(enumeration.get(), subsystem) < 0 ||
        udev_enumerate_scan_devices(enumeration.get()) < 0)
        return;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration.get())) {
        // The device may have been unplugged since the scan, which gives null here. The handle is
        // released after each round, so a visitor must copy strings and keep no pointer obtained
        // from it.
        const TUdevDevice device(udev_device_new_from_syspath(context, udev_list_entry_get_name(entry)),
                                 udev_device_unref);
        if (device && udev_device_get_devnode(device.get())) visit(device.get());
    }
}

// "lp3" -> 4; 0 for another name.
std::int32_t PrinterPortNumber(std::string_view sysname) {
    if (!sysname.starts_with("lp")) return 0;
    std::int32_t index = -1;
    const auto [end, error] = std::from_chars(sysname.data() + 2, sysname.data() + sysname.size(), index);
    // The whole rest of the name must be a number that is not negative: "lp0" gives 1, while "lp",
    // "lp3x" and "lp-1" give 0.
    return error == std::errc{} && end == sysname.data() + sysname.size() && index >= 0 ? index + 1 : 0;
}

std::string UsbProductName(udev_device* device) {
    // The product name belongs to the whole USB device, above the port in the tree. The parent is
    // owned by `device` and must not be released separately.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
    return usb ? Text(udev_device_get_sysattr_value(usb, "product")) : std::string();
}

// HID_ID is "bus:vendor:product", each in hexadecimal.
void ReadHidIds(std::string_view id, THidDevice& device) {
    const auto first = id.find(':');
    // Without the check for npos, first + 1 would wrap to 0 and the search would start over from
    // the beginning.
    const auto second = first == std::string_view::npos ? first : id.find(':', first + 1);
    if (second == std::string_view::npos) return;
    const auto number = [](std::string_view text) {
        std::uint32_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
        // A part that is not entirely hexadecimal or exceeds 16 bits counts as 0.
        return error == std::errc{} && end == text.data() + text.size() && value <= 0xFFFF
                   ? static_cast<std::uint16_t>(value)
                   : std::uint16_t{0};
    };
    // "0003:00001234:0000ABCD" has its colons at 4 and 13, so the vendor is 0x1234 and the product
    // 0xABCD; the bus is not used. An id with fewer than two colons leaves both at 0.
    device.vendorId = number(id.substr(first + 1, second - first - 1));
    device.productId = number(id.substr(second + 1));
}

std::string ReadReportDescriptor(udev_device* hid) {
    std::ifstream file(std::string(udev_device_get_syspath(hid)) + "/report_descriptor", std::ios::binary);
    std::string bytes(kMaxReportDescriptor, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A descriptor is usually shorter than the buffer, so the read stops early and gcount tells
    // the real length. A file that cannot be opened gives an empty string.
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
    return bytes;
}

}  // namespace

std::vector<TUsbDevice> ListUsbDevices() {
    std::vector<TUsbDevice> devices;
    const TUdev context(udev_new(), udev_unref);
    if (!context) return devices;
    // The sysfs paths of the USB devices that already have a printer port in the list. The usbmisc
    // pass has to come first to fill it, or the printers would be listed twice.
    std::set<std::string> printers;
    ForEachDevice(context.get(), "usbmisc", [&](udev_device* device) {
        const std::int32_t port = PrinterPortNumber(Text(udev_device_get_sysname(device)));
        if (port == 0) return;
        const std::string node = udev_device_get_devnode(device);
        // Path and node are the same for a printer port; TUsbHandler relies on this when it opens
        // the path.
        devices.push_back({UsbProductName(device), node, port, node, false});
        if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device"))
            printers.insert(udev_device_get_syspath(usb));
    });
    ForEachDevice(context.get(), "usb", [&](udev_device* device) {
        const char* type = udev_device_get_devtype(device);
        // The subsystem also holds entries that are only a part of a device, such as interfaces;
        // only whole devices go on.
        if (!type || std::string_view(type) != "usb_device" || printers.contains(udev_device_get_syspath(device)))
            return;
        // A root hub is the controller's own: no device plugged in.
        if (!udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device")) return;
        // The device "1-4" gets the path "/sys/bus/usb/devices/1-4", which names its place, while
        // node is the file that gives access to it.
        devices.push_back({Text(udev_device_get_sysattr_value(device, "product")),
                           std::string(kUsbDevicesFolder) + udev_device_get_sysname(device), 0,
                           udev_device_get_devnode(device), true});
    });
    // The order is that of plain strings, so "/dev/usb/lp10" comes before "/dev/usb/lp2", and
    // printer ports come before the "/sys" paths.
    std::sort(devices.begin(), devices.end(),
              [](const TUsbDevice& a, const TUsbDevice& b) { return a.devicePath < b.devicePath; });
    return devices;
}

std::vector<THidDevice> ListHidDevices() {
    std::vector<THidDevice> devices;
    const TUdev context(udev_new(), udev_unref);
    if (!context) return devices;
    ForEachDevice(context.get(), "hidraw", [&](udev_device* node) {
        // Name, ids and descriptor belong to the hid parent, while the path to open belongs to the
        // hidraw node. The null type accepts a parent of any device type.
        udev_device* hid = udev_device_get_parent_with_subsystem_devtype(node, "hid", nullptr);
        if (!hid) return;
        const THidReportLayout layout = ParseHidReportDescriptor(ReadReportDescriptor(hid));
        // The desktop's own input devices are no page's business.
        if (layout.isKeyboardOrMouse) return;
        THidDevice device;
        device.name = Text(udev_device_get_property_value(hid, "HID_NAME"));
        device.devicePath = udev_device_get_devnode(node);
        ReadHidIds(Text(udev_device_get_property_value(hid, "HID_ID")), device);
        device.serialNumber = Text(udev_device_get_property_value(hid, "HID_UNIQ"));
        // 0 is passed on as it is; THidHandler puts its default length in its place when a session
        // starts.
        device.inputReportLength = layout.inputReportLength;
        device.usesReportIds = layout.usesReportIds;
        devices.push_back(std::move(device));
    });
    std::sort(devices.begin(), devices.end(),
              [](const THidDevice& a, const THidDevice& b) { return a.devicePath < b.devicePath; });
    return devices;
}

boost::json::array UsbDevicesToJson(const std::vector<TUsbDevice>& devices) {
    boost::json::array list;
    for (const auto& device : devices)
        list.push_back(boost::json::object{
            {"name", device.name}, {"device_path", device.devicePath}, {"port_number", device.portNumber}});
    return list;
}

// The report length is not part of the list; a page learns it when its session has opened the
// device.
boost::json::array HidDevicesToJson(const std::vector<THidDevice>& devices) {
    boost::json::array list;
    for (const auto& device : devices)
        list.push_back(boost::json::object{{"name", device.name},
                                           {"device_path", device.devicePath},
                                           {"vendor_id", device.vendorId},
                                           {"product_id", device.productId},
                                           {"serial_number", device.serialNumber}});
    return list;
}

}  // namespace kalv::devices
