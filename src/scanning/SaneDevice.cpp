#include "scanning/SaneDevice.h"

#include <sane/saneopts.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <mutex>

namespace kalv::scanning {

namespace {

bool ContainsWord(const std::string& text, std::string_view word) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find(word) != std::string::npos;
}

// Drivers that read on a thread of their own end it with pthread_cancel when a
// scan is cancelled, with cancellation allowed at any instruction. The first
// cancellation in a process loads the unwinder under the dynamic loader's
// lock, and a driver's thread cancelled then can end with that lock still held
// (seen with SANE's test driver): every later dlclose, and every thread's
// first thread_local, then waits for ever. One harmless cancellation before
// any driver runs loads the unwinder while nothing else is at stake.
void LoadTheUnwinderOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_t thread{};
        if (pthread_create(&thread, nullptr, [](void*) -> void* {
                for (;;) pause();
            }, nullptr) != 0)
            return;
        pthread_cancel(thread);
        pthread_join(thread, nullptr);
    });
}

// A SANE word as the option's own number.
double WordValue(const SANE_Option_Descriptor& d, SANE_Word word) {
    return d.type == SANE_TYPE_FIXED ? SANE_UNFIX(word) : static_cast<double>(word);
}

bool IsSingleNumber(const SANE_Option_Descriptor* d) {
    return d && (d->type == SANE_TYPE_INT || d->type == SANE_TYPE_FIXED) &&
           d->size == static_cast<SANE_Int>(sizeof(SANE_Word));
}

// A range with this many steps or fewer is offered step by step.
constexpr double kMaxOfferedSteps = 32;

// What scanning programs usually offer, in dpi.
constexpr double kUsualResolutions[] = {75, 100, 150, 200, 300, 400, 600, 1200, 2400, 4800, 9600};

}  // namespace

std::vector<double> OfferedResolutions(const TNumberConstraint& range) {
    std::vector<double> offered;
    if (range.max < range.min) return offered;
    if (range.step > 0 && (range.max - range.min) / range.step < kMaxOfferedSteps) {
        for (double value = range.min; value <= range.max + range.step / 2; value += range.step) offered.push_back(value);
        return offered;
    }
    offered.push_back(range.min);
    for (const double value : kUsualResolutions) {
        const double steps = range.step > 0 ? (value - range.min) / range.step : 0;
        const bool onStep = std::abs(steps - std::round(steps)) < 1e-6;
        if (value > range.min && value < range.max && onStep) offered.push_back(value);
    }
    if (range.max > range.min) offered.push_back(range.max);
    return offered;
}

std::string StatusText(SANE_Status status) { return sane_strstatus(status); }

TSaneSession::TSaneSession() {
    LoadTheUnwinderOnce();
    SANE_Int version = 0;
    // No authorisation callback: backends that ask for a password are refused.
    const SANE_Status status = sane_init(&version, nullptr);
    if (status != SANE_STATUS_GOOD) throw ESane("SANE could not start: " + StatusText(status), status);
}

TSaneSession::~TSaneSession() { sane_exit(); }

std::vector<TSaneDeviceInfo> TSaneSession::ListDevices() const {
    const SANE_Device** devices = nullptr;
    const SANE_Status status = sane_get_devices(&devices, SANE_FALSE);
    if (status != SANE_STATUS_GOOD) throw ESane("Listing the scanners failed: " + StatusText(status), status);
    std::vector<TSaneDeviceInfo> list;
    for (int i = 0; devices && devices[i]; ++i) {
        const SANE_Device& device = *devices[i];
        list.push_back({device.name ? device.name : "", device.vendor ? device.vendor : "",
                        device.model ? device.model : ""});
    }
    return list;
}

TSaneDevice::TSaneDevice(const std::string& name) {
    const SANE_Status status = sane_open(name.c_str(), &handle_);
    if (status != SANE_STATUS_GOOD) {
        handle_ = nullptr;
        throw ESane(StatusText(status), status);
    }
}

TSaneDevice::~TSaneDevice() {
    if (handle_) sane_close(handle_);
}

const SANE_Option_Descriptor* TSaneDevice::Descriptor(int index) const {
    return index > 0 ? sane_get_option_descriptor(handle_, index) : nullptr;
}

int TSaneDevice::FindOption(std::string_view option) const {
    // Option 0 is the count of options; it always exists.
    for (int i = 1; const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle_, i); ++i) {
        if (d->name && option == d->name && SANE_OPTION_IS_ACTIVE(d->cap)) return i;
    }
    return 0;
}

std::vector<std::string> TSaneDevice::StringChoices(std::string_view option) const {
    std::vector<std::string> choices;
    const SANE_Option_Descriptor* d = Descriptor(FindOption(option));
    if (d && d->constraint_type == SANE_CONSTRAINT_STRING_LIST) {
        for (const SANE_String_Const* value = d->constraint.string_list; *value; ++value) choices.emplace_back(*value);
    }
    return choices;
}

std::optional<TNumberConstraint> TSaneDevice::NumberConstraint(std::string_view option) const {
    const SANE_Option_Descriptor* d = Descriptor(FindOption(option));
    if (!IsSingleNumber(d)) return std::nullopt;
    TNumberConstraint constraint;
    if (d->constraint_type == SANE_CONSTRAINT_RANGE && d->constraint.range) {
        constraint.min = WordValue(*d, d->constraint.range->min);
        constraint.max = WordValue(*d, d->constraint.range->max);
        constraint.step = WordValue(*d, d->constraint.range->quant);
        return constraint;
    }
    if (d->constraint_type != SANE_CONSTRAINT_WORD_LIST || !d->constraint.word_list) return std::nullopt;
    const SANE_Word* words = d->constraint.word_list;
    for (SANE_Word i = 1; i <= words[0]; ++i) constraint.values.push_back(WordValue(*d, words[i]));
    if (constraint.values.empty()) return std::nullopt;
    constraint.min = *std::min_element(constraint.values.begin(), constraint.values.end());
    constraint.max = *std::max_element(constraint.values.begin(), constraint.values.end());
    return constraint;
}

std::optional<double> TSaneDevice::GetNumber(std::string_view option) const {
    const int index = FindOption(option);
    const SANE_Option_Descriptor* d = Descriptor(index);
    if (!IsSingleNumber(d)) return std::nullopt;
    SANE_Word word = 0;
    if (sane_control_option(handle_, index, SANE_ACTION_GET_VALUE, &word, nullptr) != SANE_STATUS_GOOD)
        return std::nullopt;
    return WordValue(*d, word);
}

TDeviceCapabilities TSaneDevice::Capabilities() const {
    TDeviceCapabilities capabilities;
    if (const auto resolutions = NumberConstraint(SANE_NAME_SCAN_RESOLUTION))
        capabilities.resolutions = resolutions->values.empty() ? OfferedResolutions(*resolutions) : resolutions->values;
    for (const std::string& source : StringChoices(SANE_NAME_SCAN_SOURCE)) {
        capabilities.duplex = capabilities.duplex || ContainsWord(source, "duplex");
        capabilities.feeder = capabilities.feeder || ContainsWord(source, "feeder") || ContainsWord(source, "adf");
    }
    // Some backends switch duplex with an option of its own.
    capabilities.duplex = capabilities.duplex || FindOption("duplex") != 0;
    return capabilities;
}

SANE_Status TSaneDevice::SetString(std::string_view option, const std::string& value) {
    const int index = FindOption(option);
    const SANE_Option_Descriptor* d = Descriptor(index);
    if (!d || d->type != SANE_TYPE_STRING || !SANE_OPTION_IS_SETTABLE(d->cap)) return SANE_STATUS_UNSUPPORTED;
    // The backend writes up to the option's size; give it that much room.
    std::vector<char> buffer(std::max<std::size_t>(static_cast<std::size_t>(d->size), value.size() + 1), '\0');
    std::memcpy(buffer.data(), value.data(), value.size());
    return sane_control_option(handle_, index, SANE_ACTION_SET_VALUE, buffer.data(), nullptr);
}

SANE_Status TSaneDevice::SetNumber(std::string_view option, int value) {
    const int index = FindOption(option);
    const SANE_Option_Descriptor* d = Descriptor(index);
    if (!IsSingleNumber(d) || !SANE_OPTION_IS_SETTABLE(d->cap)) return SANE_STATUS_UNSUPPORTED;
    SANE_Word word = value;
    if (d->type == SANE_TYPE_FIXED) {
        // 16 bits of whole number: beyond them SANE_FIX would overflow.
        constexpr int kFixedLimit = 32767;
        if (value > kFixedLimit || value < -kFixedLimit) return SANE_STATUS_INVAL;
        word = SANE_FIX(value);
    }
    // The backend tells through `info` (SANE_INFO_INEXACT) that it took
    // another value; callers read the value back either way.
    SANE_Int info = 0;
    return sane_control_option(handle_, index, SANE_ACTION_SET_VALUE, &word, &info);
}

SANE_Status TSaneDevice::SetBool(std::string_view option, bool value) {
    const int index = FindOption(option);
    const SANE_Option_Descriptor* d = Descriptor(index);
    if (!d || d->type != SANE_TYPE_BOOL || !SANE_OPTION_IS_SETTABLE(d->cap)) return SANE_STATUS_UNSUPPORTED;
    SANE_Word word = value ? SANE_TRUE : SANE_FALSE;
    return sane_control_option(handle_, index, SANE_ACTION_SET_VALUE, &word, nullptr);
}

}  // namespace kalv::scanning
