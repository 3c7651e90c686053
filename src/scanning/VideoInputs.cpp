#include "scanning/VideoInputs.h"

#include <libudev.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

namespace kalv::scanning {

namespace {

// The overloads let one deleter serve the three udev handle types, so every early return and
// continue releases what was acquired.
struct TUdevUnref {
    void operator()(udev* context) const { udev_unref(context); }
    void operator()(udev_enumerate* enumerate) const { udev_enumerate_unref(enumerate); }
    void operator()(udev_device* device) const { udev_device_unref(device); }
};

// udev's v4l_id writes ":capture:" among the capabilities of a node that
// captures video; the metadata node a UVC camera also has shows ":". Where
// udev's rules did not run there is nothing to go by, and the node counts.
bool CapturesVideo(udev_device* device) {
    const char* capabilities = udev_device_get_property_value(device, "ID_V4L_CAPABILITIES");
    // The colons on both sides match a whole capability, not a longer word that contains it.
    return !capabilities || std::string_view(capabilities).find(":capture:") != std::string_view::npos;
}

// The driver's sysfs name wins, then udev's product name; an empty result makes the caller leave
// the device out. The text is copied because udev's strings belong to the device handle.
std::string DeviceName(udev_device* device) {
    if (const char* name = udev_device_get_sysattr_value(device, "name"); name && *name) return name;
    if (const char* product = udev_device_get_property_value(device, "ID_V4L_PRODUCT"); product && *product)
        return product;
    return {};
}

// "video12" -> 12, so video10 comes after video2.
long DeviceNumber(const std::string& path) {
    // Digits are sought in the file name alone, so those in a directory name do not count. A name
    // without digits gives -1 and sorts first.
    const std::string file = std::filesystem::path(path).filename().string();
    const std::size_t digits = file.find_first_of("0123456789");
    return digits == std::string::npos ? -1 : std::strtol(file.c_str() + digits, nullptr, 10);
}

std::vector<TVideoInput> CaptureDevices() {
    std::unique_ptr<udev, TUdevUnref> context(udev_new());
    // A udev failure yields an empty list rather than an exception, so callers cannot tell it from
    // a machine without cameras.
    if (!context) return {};
    std::unique_ptr<udev_enumerate, TUdevUnref> enumerate(udev_enumerate_new(context.get()));
    if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "video4linux") < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0)
        return {};
    std::vector<TVideoInput> inputs;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        std::unique_ptr<udev_device, TUdevUnref> device(
            udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
        // A device can be unplugged between the scan and this lookup; it is skipped.
        if (!device) continue;
        const char* node = udev_device_get_devnode(device.get());
        const std::string sysname = udev_device_get_sysname(device.get()) ? udev_device_get_sysname(device.get()) : "";
        // The subsystem also holds nodes such as radio and vbi, which the name prefix excludes.
        if (sysname.rfind("video", 0) != 0 || !CapturesVideo(device.get())) continue;
        std::string name = DeviceName(device.get());
        if (name.empty()) continue;
        // Without a node path from udev, "video0" becomes "/dev/video0".
        inputs.push_back({std::move(name), node ? node : "/dev/" + sysname});
    }
    std::stable_sort(inputs.begin(), inputs.end(), [](const TVideoInput& a, const TVideoInput& b) {
        return DeviceNumber(a.path) < DeviceNumber(b.path);
    });
    return inputs;
}

}  // namespace

std::vector<TVideoInput> ListVideoInputs() {
    std::vector<TVideoInput> inputs = CaptureDevices();
    if (const char* file = std::getenv(kTestVideoFileVariable); file && *file)
        inputs.push_back({std::filesystem::path(file).stem().string(), file});
    return inputs;
}

// Order and duplicates are kept: two cameras of one name are both listed, though FindVideoInput
// returns the first.
std::vector<std::string> VideoInputNames(const std::vector<TVideoInput>& inputs) {
    std::vector<std::string> names;
    for (const TVideoInput& input : inputs) names.push_back(input.name);
    return names;
}

std::optional<TVideoInput> FindVideoInput(const std::vector<TVideoInput>& inputs, const std::string& name) {
    for (const TVideoInput& input : inputs)
        if (strcasecmp(input.name.c_str(), name.c_str()) == 0) return input;
    return std::nullopt;
}

}  // namespace kalv::scanning
