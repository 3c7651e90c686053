// The Bluetooth devices BlueZ knows (paired, trusted, connected or seen
// lately), asked of bluetoothd over the system bus without a new inquiry.
#pragma once

#include <boost/json/array.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kalv::devices {

struct TBtDeviceInfo {
    std::optional<std::string> name;
    std::optional<std::string> address;
    std::optional<std::uint32_t> deviceClass;
    std::optional<bool> connected;
    std::optional<bool> remembered;
    std::optional<bool> authenticated;
};

// How long bluetoothd may take to answer before the list is given up empty.
inline constexpr std::chrono::milliseconds kBluezAnswerLimit{2000};

// In BlueZ's object order; empty without a system bus or bluetoothd.
std::vector<TBtDeviceInfo> ListBluetoothDevices();

// [{"name","address","class","connected","remembered","authenticated"}...],
// a field BlueZ did not tell as null.
boost::json::array BtDevicesToJson(const std::vector<TBtDeviceInfo>& devices);

}  // namespace kalv::devices
