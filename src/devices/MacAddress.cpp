/*
 * Picks a network interface from the kernel's attribute files and returns its hardware address.
 * FirstMacAddress first collects the folders that have an interface index, sorts them by it, then
 * returns the first address that passes every test. A file that cannot be read yields an empty
 * text or no number, which rules its interface out instead of raising an error.
 */
#include "devices/MacAddress.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

namespace kalv::devices {

namespace {

// ARPHRD_ETHER: wired Ethernet, Wi-Fi and their virtual kin (not loopback or tunnels).
constexpr std::uint64_t kEthernetType = 1;

// The first line of a small attribute file, without its line end.
std::string ReadAttribute(const std::filesystem::path& file) {
    std::ifstream stream(file);
    std::string line;
    std::getline(stream, line);
    return line;
}

std::optional<std::uint64_t> ReadNumber(const std::filesystem::path& file) {
    const std::string text = ReadAttribute(file);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Only the start has to be a number: "12abc" gives 12, while an empty text, a leading letter
    // or a value beyond 64 bits gives nothing.
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// The address as written, lower case; empty when it has no non-zero byte.
std::string UsableAddress(std::string address) {
    // The parameter is unsigned because std::tolower is undefined for negative char values.
    std::transform(address.begin(), address.end(), address.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // "00:00:00:00:00:00" counts as no address, and so does an empty text, for which all_of is
    // true.
    const bool allZero = std::all_of(address.begin(), address.end(), [](char c) { return c == '0' || c == ':'; });
    return allZero ? std::string() : address;
}

struct TInterface {
    std::uint64_t index;
    std::filesystem::path folder;
};

}  // namespace

std::string FirstMacAddress(const std::filesystem::path& folder) {
    std::vector<TInterface> interfaces;
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty loop and not an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        // Entries without an index, such as plain files in the folder, are left out.
        if (const auto index = ReadNumber(entry.path() / "ifindex")) interfaces.push_back({*index, entry.path()});
    }
    // The directory comes in no particular order, so without sorting the choice could vary.
    std::sort(interfaces.begin(), interfaces.end(),
              [](const TInterface& a, const TInterface& b) { return a.index < b.index; });
    for (const TInterface& interface : interfaces) {
        // An empty optional differs from every number, so an unreadable type is skipped too.
        if (ReadNumber(interface.folder / "type") != kEthernetType) continue;
        if (ReadAttribute(interface.folder / "operstate") != "up") continue;
        // A missing counter is taken as 0 bytes sent.
        if (ReadNumber(interface.folder / "statistics" / "tx_bytes").value_or(0) == 0) continue;
        if (std::string address = UsableAddress(ReadAttribute(interface.folder / "address")); !address.empty())
            return address;
    }
    return {};
}

}  // namespace kalv::devices
