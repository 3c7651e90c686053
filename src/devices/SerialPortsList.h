// The machine's serial ports: the tty devices that sit on real hardware (a
// parent device: a UART, a USB adapter), as /dev paths a page can open.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kalv::devices {

// Sorted by path; empty when udev cannot be asked.
std::vector<std::string> ListSerialPorts();

// Where serial sessions and serial printers learn which ports exist; tests
// put their own pseudo-terminals here.
using TSerialPortSource = std::function<std::vector<std::string>()>;

// Whether the path is one of the ports the source lists now. Only these are
// ever opened: a page names the path, and a terminal that is not a port (the
// user's own, a pseudo-terminal of another program) must stay out of reach.
bool IsListedSerialPort(const TSerialPortSource& ports, const std::string& path);

}  // namespace kalv::devices
