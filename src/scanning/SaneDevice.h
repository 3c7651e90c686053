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

// The values a number option allows, in its own unit (dpi for a resolution).
struct TNumberConstraint {
    // Every value from min to max (from the list when there is one).
    double min = 0;
    double max = 0;
    double step = 0;             // a range's step; 0: any value in it
    std::vector<double> values;  // a list's values, in its order; empty for a range
};

// What a device offers that a page may ask about.
struct TDeviceCapabilities {
    // dpi: the device's list, or the values of its range a page would offer.
    std::vector<double> resolutions;
    bool duplex = false;
    bool feeder = false;
};

// The resolutions of a range to offer a page: each of its steps when they are
// few, otherwise its least and greatest value with the usual scanning
// resolutions between them that lie on a step.
std::vector<double> OfferedResolutions(const TNumberConstraint& range);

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

    // The range or list a number option allows; nullopt when the option is
    // absent, not a single number, or takes any value.
    std::optional<TNumberConstraint> NumberConstraint(std::string_view option) const;
    // A number option's current value; nullopt when there is no such option
    // or it cannot be read.
    std::optional<double> GetNumber(std::string_view option) const;

    // Each returns the SANE status; an absent option is SANE_STATUS_UNSUPPORTED.
    SANE_Status SetString(std::string_view option, const std::string& value);
    // Whole numbers, whatever the option's type (integer or fixed point). A
    // value that a fixed-point option cannot hold is SANE_STATUS_INVAL. The
    // device may take a value near the one asked for: read it back.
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
