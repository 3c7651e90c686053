/*
 * Walks a HID report descriptor item by item to find the longest input report, whether report IDs
 * are used, and whether an application collection is a keyboard or mouse. Global items update a
 * running state that later input items read, while usages gather until a main item consumes them.
 * An item cut off by the end of the descriptor stops the walk, and the layout is built from what
 * came before.
 */
#include "devices/HidReportDescriptor.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

namespace kalv::devices {

namespace {

// Item tags (the item byte without its size bits), USB HID 1.11 section 6.2.2.
constexpr std::uint8_t kTagInput = 0x80;
constexpr std::uint8_t kTagCollection = 0xA0;
constexpr std::uint8_t kTagEndCollection = 0xC0;
constexpr std::uint8_t kTagUsagePage = 0x04;
constexpr std::uint8_t kTagReportSize = 0x74;
constexpr std::uint8_t kTagReportId = 0x84;
constexpr std::uint8_t kTagReportCount = 0x94;
constexpr std::uint8_t kTagPush = 0xA4;
constexpr std::uint8_t kTagPop = 0xB4;
constexpr std::uint8_t kTagUsage = 0x08;
constexpr std::uint8_t kLongItem = 0xFE;
constexpr std::uint8_t kCollectionApplication = 0x01;

constexpr std::uint32_t kGenericDesktop = 0x01;
constexpr std::uint32_t kUsageMouse = 0x02;
constexpr std::uint32_t kUsageKeyboard = 0x06;
constexpr std::uint32_t kUsageKeypad = 0x07;

// Values that stay in force from one main item to the next until set again; Push and Pop save and
// restore them as a whole.
struct TGlobals {
    std::uint32_t usagePage = 0;
    std::uint32_t reportSize = 0;
    std::uint32_t reportCount = 0;
    std::uint32_t reportId = 0;
};

// Little-endian and unsigned: bytes 34 12 give 0x1234, and an item without data gives 0.
std::uint32_t ItemValue(std::string_view data) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < data.size(); ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << (8 * i);
    return value;
}

bool IsKeyboardOrMouseUsage(std::uint32_t usage, std::uint32_t usagePage) {
    // A 4-byte usage carries its own page in the high half.
    const std::uint32_t page = usage > 0xFFFF ? usage >> 16 : usagePage;
    const std::uint32_t id = usage & 0xFFFF;
    return page == kGenericDesktop && (id == kUsageMouse || id == kUsageKeyboard || id == kUsageKeypad);
}

}  // namespace

THidReportLayout ParseHidReportDescriptor(std::string_view descriptor) {
    THidReportLayout layout;
    TGlobals globals;
    std::vector<TGlobals> stack;
    // Input bits per report ID.
    std::map<std::uint32_t, std::uint64_t> inputBits;
    std::vector<std::uint32_t> usages;
    for (std::size_t at = 0; at < descriptor.size();) {
        const auto prefix = static_cast<std::uint8_t>(descriptor[at]);
        // Compared as a whole byte before the size bits are masked off, because a long item keeps
        // its data length in the next byte. The step of 3 covers the prefix, the length and the
        // tag.
        if (prefix == kLongItem) {
            if (at + 1 >= descriptor.size()) break;
            at += 3 + static_cast<unsigned char>(descriptor[at + 1]);
            continue;
        }
        // Size code 3 means four bytes. For 75 08, the low bits give one data byte and the masked
        // tag 0x74 sets the report size to 8.
        const std::size_t size = (prefix & 0x03) == 3 ? 4 : (prefix & 0x03);
        if (at + 1 + size > descriptor.size()) break;
        const std::uint32_t value = ItemValue(descriptor.substr(at + 1, size));
        at += 1 + size;
        switch (prefix & 0xFC) {
            case kTagUsagePage: globals.usagePage = value; break;
            case kTagReportSize: globals.reportSize = value; break;
            case kTagReportCount: globals.reportCount = value; break;
            case kTagReportId:
                globals.reportId = value;
                layout.usesReportIds = true;
                break;
            case kTagPush: stack.push_back(globals); break;
            case kTagPop:
                // A Pop without a matching Push leaves the current globals as they are.
                if (!stack.empty()) {
                    globals = stack.back();
                    stack.pop_back();
                }
                break;
            // A four-byte usage keeps its own page in the high half; shorter ones take the usage
            // page in force when the collection opens.
            case kTagUsage: usages.push_back(size == 4 ? value : (value & 0xFFFF)); break;
            case kTagInput:
                // Several input items with one report ID add up, and without IDs all land under 0.
                // The product is made in 64 bits, as two 32-bit factors could overflow.
                inputBits[globals.reportId] += std::uint64_t{globals.reportSize} * globals.reportCount;
                usages.clear();
                break;
            case kTagCollection:
                // The first usage before the collection decides. The flag is never cleared, so one
                // matching application collection marks the whole device.
                if (value == kCollectionApplication && !usages.empty() &&
                    IsKeyboardOrMouseUsage(usages.front(), globals.usagePage))
                    layout.isKeyboardOrMouse = true;
                usages.clear();
                break;
            case kTagEndCollection: usages.clear(); break;
            default:
                // Output and feature items, and the other locals, end the local state
                // only when they are main items.
                if ((prefix & 0x0C) == 0x00) usages.clear();
                break;
        }
    }
    std::uint64_t longest = 0;
    // Bits round up to whole bytes for each report ID: 12 bits take 2 bytes.
    for (const auto& [id, bits] : inputBits) longest = std::max(longest, (bits + 7) / 8);
    // One byte is added for the report ID even when none is used, so 64 input bits give 9; without
    // input bits the length stays 0.
    layout.inputReportLength = longest == 0 ? 0 : static_cast<std::size_t>(longest) + 1;
    return layout;
}

}  // namespace kalv::devices
