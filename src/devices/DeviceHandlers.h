// The device sessions and device queries a page may ask for: one row each.
#pragma once

#include "devices/SerialHandler.h"
#include "server/Subscriber.h"

namespace kalv::devices {

// What the rows hand their handlers; the defaults are the shipped ones.
struct TDeviceServices {
    TSerialOptions serial;
    TDeviceSessionLimits tcp;
};

// "serial" and "tcp" sessions, "serial_ports_list" and "mac_address".
void RegisterDeviceHandlers(server::THandlerRegistry& registry, const TDeviceServices& services = {});

}  // namespace kalv::devices
