/*
 * Picks a worker port, sorts new connections by their first byte and copes with running out of
 * descriptors. The port walk and the byte checks keep no state and leave binding and reading to
 * the caller. Refusals share one spare descriptor for the whole process, guarded by a mutex: it
 * has to be filled beforehand, is given up for a single accept and is then opened again.
 */
#include "server/SocketUtils.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace kalv::server {

std::optional<std::uint16_t> BindWorkerPortInRange(TPortRange range, std::uint16_t mainPort,
                                                   std::uint32_t randomStart,
                                                   const std::function<bool(std::uint16_t)>& tryBind) {
    // A range starting at 0 is turned down as well, because binding port 0 lets the system choose
    // any port.
    if (range.last < range.first || range.first == 0) {
        return std::nullopt;
    }
    const std::uint32_t count = static_cast<std::uint32_t>(range.last) - range.first + 1;
    // With 29001 to 29400, count is 400; a randomStart of 1000 gives start 200, so the walk runs
    // 29201 to 29400, then 29001 to 29200.
    const std::uint32_t start = randomStart % count;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto port = static_cast<std::uint16_t>(range.first + (start + i) % count);
        if (port == mainPort) {
            continue;
        }
        if (tryBind(port)) {
            return port;
        }
    }
    return std::nullopt;
}

TConnectionKind ClassifyWorkerFirstByte(std::uint8_t firstByte, bool useTls) {
    // Tested before useTls, so that instance connections are recognised on a TLS listener too.
    if (firstByte == kInstanceProtocolByte) {
        return TConnectionKind::InstanceProtocol;
    }
    if (useTls) {
        // Anything but a ClientHello fails in the TLS layer and is logged there.
        return TConnectionKind::Tls;
    }
    return firstByte == kTlsHandshakeRecord ? TConnectionKind::TlsWithoutTls : TConnectionKind::PlainHttp;
}

TConnectionKind ClassifyMainPortFirstByte(std::uint8_t firstByte) {
    if (firstByte == kInstanceProtocolByte) {
        return TConnectionKind::InstanceProtocol;
    }
    if (firstByte == kTlsHandshakeRecord) {
        return TConnectionKind::Tls;
    }
    if (firstByte >= 'A' && firstByte <= 'Z') {
        return TConnectionKind::PlainHttp;
    }
    return TConnectionKind::Refused;
}

std::uint64_t RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // When the call fails, limit keeps the old values and the unchanged soft limit is
        // returned.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur;
}

std::uint64_t DescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 0;
    }
    return limit.rlim_cur;
}

bool IsNearDescriptorLimit(int newestFd, int headroom) {
    const std::uint64_t limit = DescriptorLimit();
    // With a limit of 1024 and a headroom of 64, descriptor 960 is near and 959 is not. Negative
    // values are ruled out before the casts, which would turn them into huge numbers.
    return newestFd >= 0 && headroom >= 0 && limit != 0 &&
           static_cast<std::uint64_t>(newestFd) + static_cast<std::uint64_t>(headroom) >= limit;
}

namespace {

struct TDescriptorReserve {
    std::mutex mutex;
    int fd = -1;

    void Fill() {
        if (fd < 0) {
            fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
    }
};

TDescriptorReserve& Reserve() {
    static TDescriptorReserve reserve;
    return reserve;
}

}  // namespace

void ReserveDescriptorForRefusals() {
    TDescriptorReserve& reserve = Reserve();
    std::lock_guard lock(reserve.mutex);
    reserve.Fill();
}

bool RefuseWaitingConnection(int listenFd) {
    TDescriptorReserve& reserve = Reserve();
    std::lock_guard lock(reserve.mutex);
    if (reserve.fd < 0) {
        reserve.Fill();  // a descriptor may have been freed meanwhile
        return false;
    }
    // A listening socket in blocking mode must not wait here for a connection.
    pollfd waiting{listenFd, POLLIN, 0};
    if (::poll(&waiting, 1, 0) != 1) {
        return false;
    }
    ::close(reserve.fd);
    // Fill opens a descriptor only when fd is negative, so the closed number must be forgotten
    // here.
    reserve.fd = -1;
    const int accepted = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) {
        ::close(accepted);
    }
    // Comes after the accepted socket is closed, so that its slot is free for the new spare.
    reserve.Fill();
    return accepted >= 0;
}

// Only a line that passes moves lastPassed_, so a steady flood cannot postpone the next one. With
// a one-second interval, calls at 0, 0.3, 0.6 and 1.0 s give 0, nullopt, nullopt and 2.
std::optional<std::size_t> TLogRateLimit::Pass(TClock::time_point now) {
    if (lastPassed_ && now - *lastPassed_ < interval_) {
        ++heldBack_;
        return std::nullopt;
    }
    lastPassed_ = now;
    const std::size_t heldBack = heldBack_;
    heldBack_ = 0;
    return heldBack;
}

}  // namespace kalv::server
