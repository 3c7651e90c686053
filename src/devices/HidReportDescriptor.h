// What kalv needs from a HID device's report descriptor (the bytes the kernel
// shows as the "report_descriptor" attribute): how long its input reports
// are, whether they start with a report ID, and whether the device is a
// keyboard or a mouse, which the desktop keeps for itself.
#pragma once

#include <cstddef>
#include <string_view>

namespace kalv::devices {

struct THidReportLayout {
    // The longest input report in bytes, the report ID byte included (one is
    // counted even when the device has no report IDs: a page always gets it);
    // 0 when the descriptor has no input item.
    std::size_t inputReportLength = 0;
    bool usesReportIds = false;
    // An application collection of the generic desktop keyboard, keypad or mouse.
    bool isKeyboardOrMouse = false;
};

// Reads the short items of a descriptor (long items are skipped); a
// descriptor cut short yields what was read up to the cut.
THidReportLayout ParseHidReportDescriptor(std::string_view descriptor);

}  // namespace kalv::devices
