// The machine's serial ports: the tty devices that sit on real hardware (a
// parent device: a UART, a USB adapter), as /dev paths a page can open.
#pragma once

#include <string>
#include <vector>

namespace kalv::devices {

// Sorted by path; empty when udev cannot be asked.
std::vector<std::string> ListSerialPorts();

}  // namespace kalv::devices
