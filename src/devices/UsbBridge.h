// A USB device that no kernel driver serves for pages (a scale, a label
// printer with a protocol of its own), reached through libusb for a "usb"
// session.
#pragma once

#include "devices/DeviceSession.h"
#include "devices/LocalDevices.h"

namespace kalv::devices {

// Claims the device's first interface that has bulk or interrupt endpoints
// both ways, without taking it from a driver of the system. The session gets
// a pseudo-terminal's side as its device: two threads carry the bytes between
// the other side and the endpoints. The session closing its side ends them
// and lets the device go; a device that goes away closes the other side, so
// the session's next read fails with EIO, as an unplugged printer's does.
// Failures name what the user can do (a udev rule for a device the user may
// not reach).
TOpenResult OpenUsbThroughLibusb(const TUsbDevice& device);

}  // namespace kalv::devices
