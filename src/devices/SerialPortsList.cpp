/*
 * Asks udev for the machine's tty devices and keeps those that have both a device node and a
 * parent device. The membership check takes any source of paths and runs it anew on each call, so
 * the answer follows adapters as they come and go.
 */
#include "devices/SerialPortsList.h"

#include <libudev.h>

#include <algorithm>
#include <memory>

namespace kalv::devices {

std::vector<std::string> ListSerialPorts() {
    std::vector<std::string> ports;
    // Declared before the enumeration, so it is released after it. A null pointer never reaches
    // the deleter.
    const std::unique_ptr<udev, decltype(&udev_unref)> context(udev_new(), udev_unref);
    if (!context) return ports;
    const std::unique_ptr<udev_enumerate, decltype(&udev_enumerate_unref)> enumeration(
        udev_enumerate_new(context.get()), udev_enumerate_unref);
    if (!enumeration || udev_enumerate_add_match_subsystem(enumeration.get(), "tty") < 0 ||
        udev_enumerate_scan_devices(enumeration.get()) < 0)
        return ports;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration.get())) {
        const std::unique_ptr<udev_device, decltype(&udev_device_unref)> device(
            udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)), udev_device_unref);
        // The device may have gone since the scan.
        if (!device) continue;
        // Virtual terminals and pseudo-terminals have no parent device.
        const char* node = udev_device_get_devnode(device.get());
        if (node && udev_device_get_parent(device.get())) ports.emplace_back(node);
    }
    std::sort(ports.begin(), ports.end());
    return ports;
}

bool IsListedSerialPort(const TSerialPortSource& ports, const std::string& path) {
    // Calling an empty std::function would throw, so a missing source lists no port.
    if (!ports || path.empty()) return false;
    const std::vector<std::string> listed = ports();
    return std::find(listed.begin(), listed.end(), path) != listed.end();
}

}  // namespace kalv::devices
