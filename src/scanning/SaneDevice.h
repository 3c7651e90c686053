// SANE as this program uses it: the library's life (one session per
// operation), the device list, one open device and its options. Every call
// here runs on the scanning worker thread (ScanWorker.h), never on a
// connection thread: SANE backends are not thread-safe, and discovery with the
// network backends takes seconds.
#pragma once

#include <sane/sane.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kalv::scanning {

// A SANE call that failed, with the library's status.
class ESane : public std::runtime_error {
public:
    ESane(const std::string& text, SANE_Status status) : std::runtime_error(text), status_(status) {}
    SANE_Status Status() const { return status_; }

private:
    SANE_Status status_;
};

struct TSaneDeviceInfo {
    std::string name;  // what sane_open takes, "test:0"
    std::string vendor;
    std::string model;
};

// sane_init to sane_exit. Only one exists at a time, under the scanning lock.
class TSaneSession {
public:
    TSaneSession();
    ~TSaneSession();
    TSaneSession(const TSaneSession&) = delete;
    TSaneSession& operator=(const TSaneSession&) = delete;

    // Every device the backends find, local and networked, in their order.
    std::vector<TSaneDeviceInfo> ListDevices() const;
};

// What a device offers that a page may ask about.
struct TDeviceCapabilities {
    std::vector<double> resolutions;  // dpi; empty when the device gives a range
    bool duplex = false;
    bool feeder = false;
};

// One open device; closed on destruction.
class TSaneDevice {
public:
    // Raises ESane with the open status.
    explicit TSaneDevice(const std::string& name);
    ~TSaneDevice();
    TSaneDevice(const TSaneDevice&) = delete;
    TSaneDevice& operator=(const TSaneDevice&) = delete;

    SANE_Handle Handle() const { return handle_; }

    // The option's values when it is a list of texts; empty otherwise.
    std::vector<std::string> StringChoices(std::string_view option) const;
    TDeviceCapabilities Capabilities() const;

    // Each returns the SANE status; an absent option is SANE_STATUS_UNSUPPORTED.
    SANE_Status SetString(std::string_view option, const std::string& value);
    // Whole numbers, whatever the option's type (integer or fixed point).
    SANE_Status SetNumber(std::string_view option, int value);
    SANE_Status SetBool(std::string_view option, bool value);

private:
    // 0 when the device has no such option.
    int FindOption(std::string_view option) const;
    const SANE_Option_Descriptor* Descriptor(int index) const;

    SANE_Handle handle_ = nullptr;
};

// sane_strstatus's text.
std::string StatusText(SANE_Status status);

}  // namespace kalv::scanning
