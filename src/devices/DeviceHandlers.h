// The device sessions and device queries a page may ask for: one row each.
#pragma once

#include "devices/BluetoothHandler.h"
#include "devices/LocalDeviceHandler.h"
#include "devices/SerialHandler.h"
#include "server/Subscriber.h"

namespace kalv::devices {

// What the rows hand their handlers; the defaults are the shipped ones.
struct TDeviceServices {
    TSerialOptions serial;
    TDeviceSessionLimits tcp;
    TBluetoothOptions bluetooth;
    TLocalDeviceSources local;
    // What the sessions of every kind share; null: one bounded by the settings.
    std::shared_ptr<TDeviceSessionBudget> budget;
};

// "serial", "tcp", "bt", "usb" and "hid" sessions; "serial_ports_list",
// "mac_address", "bt_devices_list", "usb_devices_list" and "hid_devices_list".
void RegisterDeviceHandlers(server::THandlerRegistry& registry, const TDeviceServices& services = {});

}  // namespace kalv::devices
