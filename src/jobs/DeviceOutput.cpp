/*
 * Sends bytes to a non-blocking descriptor so that no wait on the device can outlast the stall
 * limit or miss a cancellation. WriteToDevice writes first and waits only when the device refuses
 * data; ConnectDevice starts a connection and then waits for its outcome. Both wait through
 * TDeviceJobControl, whose eventfd another thread makes readable with Cancel. A failed write
 * leaves as EDeviceWrite, a failed connect as an errno value.
 */
#include "jobs/DeviceOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace kalv {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A device whose driver cannot poll (the parallel port's) always looks ready;
// when a write then finds it busy after all, it is tried again after this pause.
constexpr milliseconds kBusyDevicePause{20};

EDeviceWrite SystemError(int code) { return EDeviceWrite(code, std::strerror(code)); }
EDeviceWrite Cancelled() { return EDeviceWrite(0, std::string(kDeviceJobCancelled)); }

bool IsSocket(int fd) {
    struct stat info{};
    return fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

void SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw SystemError(errno);
}

}  // namespace

TDeviceJobControl::TDeviceJobControl(milliseconds stallLimit)
    : stallLimit_(stallLimit), cancelFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (cancelFd_ < 0) throw SystemError(errno);
}

TDeviceJobControl::~TDeviceJobControl() { close(cancelFd_); }

void TDeviceJobControl::Cancel() {
    // The counter only ever grows: the descriptor stays readable from now on.
    [[maybe_unused]] const int ignored = eventfd_write(cancelFd_, 1);
}

bool TDeviceJobControl::IsCancelled() const { return !Pause(milliseconds(0)); }

// The deadline is fixed once, so a poll() interrupted by a signal goes on with the time left, not
// with the full timeout.
TDeviceJobControl::TWait TDeviceJobControl::WaitFor(int fd, short events, milliseconds timeout) const {
    const auto end = steady_clock::now() + timeout;
    for (;;) {
        // poll() skips an entry with a negative descriptor: a pause waits on cancellation alone.
        pollfd waits[2] = {{cancelFd_, POLLIN, 0}, {fd, events, 0}};
        // Rounded up: 0.4 ms cut down to 0 would make the loop spin until the deadline. A deadline
        // already passed gives 0, one look without waiting, which is how IsCancelled asks.
        const auto left = std::max(std::chrono::ceil<milliseconds>(end - steady_clock::now()), milliseconds(0));
        const int ready = poll(waits, 2, static_cast<int>(std::min<milliseconds::rep>(left.count(), INT_MAX)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) throw SystemError(errno);
        // Looked at before the device, so cancellation wins when both turn up in the same poll().
        if (waits[0].revents != 0) return TWait::Cancelled;
        if (ready > 0) return TWait::Ready;
        if (steady_clock::now() >= end) return TWait::TimedOut;
    }
}

bool TDeviceJobControl::Pause(milliseconds pause) const { return WaitFor(-1, 0, pause) != TWait::Cancelled; }

void WriteToDevice(int fd, const char* data, std::size_t size, const TDeviceJobControl& control) {
    SetNonBlocking(fd);
    // A printer that hung up must end the job, not the process with SIGPIPE.
    const bool socket = IsSocket(fd);
    auto lastProgress = steady_clock::now();
    // True while the last wait called the device ready and it has taken no byte since.
    bool lookedReady = false;
    while (size > 0) {
        if (control.IsCancelled()) throw Cancelled();
        const ssize_t written = socket ? send(fd, data, size, MSG_NOSIGNAL) : write(fd, data, size);
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
            lastProgress = steady_clock::now();
            lookedReady = false;
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) throw SystemError(written == 0 ? EIO : errno);

        // Idle time counts from the last accepted byte, not from the start of the job, so a slow
        // device that keeps taking data may run far past the limit.
        const auto idle = steady_clock::now() - lastProgress;
        if (idle >= control.StallLimit()) {
            throw EDeviceWrite(0, std::string(kDeviceStalled) + StallLimitText(control.StallLimit()));
        }
        const auto left = std::chrono::ceil<milliseconds>(control.StallLimit() - idle);
        TDeviceJobControl::TWait wait = TDeviceJobControl::TWait::TimedOut;
        // Another poll() would return at once and keep the loop spinning, so this sleeps instead,
        // with 5 ms left of the limit for 5 ms rather than 20. An undisturbed pause leaves `wait`
        // at TimedOut, which clears lookedReady, and the next refusal polls again.
        if (lookedReady) {
            if (!control.Pause(std::min(kBusyDevicePause, left))) wait = TDeviceJobControl::TWait::Cancelled;
        } else {
            wait = control.WaitFor(fd, POLLOUT, left);
        }
        if (wait == TDeviceJobControl::TWait::Cancelled) throw Cancelled();
        lookedReady = wait == TDeviceJobControl::TWait::Ready;
    }
}

int ConnectDevice(int fd, const sockaddr* address, socklen_t length, milliseconds timeout,
                  const TDeviceJobControl& control) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    if (connect(fd, address, length) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    switch (control.WaitFor(fd, POLLOUT, timeout)) {
        case TDeviceJobControl::TWait::Cancelled: return ECANCELED;
        case TDeviceJobControl::TWait::TimedOut: return ETIMEDOUT;
        case TDeviceJobControl::TWait::Ready: break;
    }
    // Ready only says that the attempt is over; SO_ERROR holds its result, 0 for a connection or
    // the errno of the failure.
    int result = 0;
    socklen_t resultLength = sizeof(result);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &resultLength) != 0) return errno;
    return result;
}

std::string StallLimitText(milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

const TDeviceJobControl& TDeviceTarget::JobControl() const {
    if (control_) return *control_;
    static const TDeviceJobControl unowned;
    return unowned;
}

}  // namespace kalv
