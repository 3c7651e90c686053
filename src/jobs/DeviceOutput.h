// Writing a print job's bytes to a device: a socket, or a serial, parallel or
// USB printer port. A device that stops taking data must never hold its job
// for ever: every wait also watches the job's cancellation, and a write that
// makes no progress for the stall limit fails the job.
#pragma once

#include "jobs/ClientPrintPrinterParser.h"

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kalv {

// How long a device may take none of a job's data before the job fails.
inline constexpr std::chrono::milliseconds kDefaultDeviceStallLimit = std::chrono::seconds(60);

inline constexpr std::string_view kDeviceStalled = "The printer took no data for ";
inline constexpr std::string_view kDeviceJobCancelled = "The print job was cancelled";

// What a job's owner holds to cancel the job's device I/O from another thread,
// and the stall limit the job's writes keep to. Any thread may use it.
class TDeviceJobControl {
public:
    enum class TWait { Ready, TimedOut, Cancelled };

    // Throws EPrinterTarget when the system has no descriptor left for it.
    explicit TDeviceJobControl(std::chrono::milliseconds stallLimit = kDefaultDeviceStallLimit);
    ~TDeviceJobControl();
    TDeviceJobControl(const TDeviceJobControl&) = delete;
    TDeviceJobControl& operator=(const TDeviceJobControl&) = delete;

    // Ends every wait of the job's device I/O, the running one and all later ones.
    void Cancel();
    bool IsCancelled() const;
    std::chrono::milliseconds StallLimit() const { return stallLimit_; }

    // Waits until `fd` reports one of `events` (or an error), `timeout` has
    // passed, or the job is cancelled. A failing poll() throws EDeviceWrite.
    TWait WaitFor(int fd, short events, std::chrono::milliseconds timeout) const;
    // Sleeps for `pause`; false when the job was cancelled first.
    bool Pause(std::chrono::milliseconds pause) const;

private:
    std::chrono::milliseconds stallLimit_;
    int cancelFd_;  // an eventfd: readable once the job is cancelled
};

// A device write that could not finish. Code() is the errno of a failed
// write, 0 when the device stalled or the job was cancelled; what() says it
// in words either way.
class EDeviceWrite : public EPrinterTarget {
public:
    EDeviceWrite(int code, const std::string& text) : EPrinterTarget(text), code_(code) {}
    int Code() const { return code_; }

private:
    int code_;
};

// Writes all `size` bytes to `fd`, which is switched to non-blocking mode.
// Throws EDeviceWrite.
void WriteToDevice(int fd, const char* data, std::size_t size, const TDeviceJobControl& control);

// Connects the socket `fd` to `address`, leaving it non-blocking. 0, or the
// errno of the failure: ETIMEDOUT after `timeout`, ECANCELED at once when the
// job is cancelled.
int ConnectDevice(int fd, const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout,
                  const TDeviceJobControl& control);

// "60 s", or "300 ms" for a limit below a whole second.
std::string StallLimitText(std::chrono::milliseconds limit);

// The part of a port target that does device I/O: the job's owner hands over
// its control before printing. A target without one (printed directly, as in
// a test) keeps the default stall limit and cannot be cancelled.
class TDeviceTarget {
public:
    virtual ~TDeviceTarget() = default;
    void SetJobControl(std::shared_ptr<const TDeviceJobControl> control) { control_ = std::move(control); }

protected:
    const TDeviceJobControl& JobControl() const;

private:
    std::shared_ptr<const TDeviceJobControl> control_;
};

}  // namespace kalv
