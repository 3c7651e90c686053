// The hardware address of the machine's first working Ethernet or Wi-Fi
// interface, as the kernel lists the interfaces under /sys/class/net.
#pragma once

#include <filesystem>
#include <string>

namespace kalv::devices {

inline constexpr const char* kSysClassNet = "/sys/class/net";

// Of the interfaces in `folder`, in ascending interface index: the first of
// Ethernet type (Wi-Fi included) that is up, has sent bytes, and has an
// address; its address as lower-case hex pairs joined by ":". Empty when none
// qualifies or the folder cannot be read.
std::string FirstMacAddress(const std::filesystem::path& folder = kSysClassNet);

}  // namespace kalv::devices
