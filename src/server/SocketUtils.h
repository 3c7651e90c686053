// Port choice and first-byte classification for the listening and connection
// threads. Plain functions without sockets of their own, so they are testable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace kalv::server {

struct TPortRange {
    std::uint16_t first = 29001;
    std::uint16_t last = 29400;
};

inline constexpr TPortRange kWorkerPortRange{29001, 29400};

// Walks the range once, cyclically, from first + randomStart (taken modulo the
// range size), skipping mainPort; the first port that tryBind accepts wins.
// An empty range (last < first) or a range where every port fails gives nullopt.
std::optional<std::uint16_t> BindWorkerPortInRange(TPortRange range, std::uint16_t mainPort,
                                                   std::uint32_t randomStart,
                                                   const std::function<bool(std::uint16_t)>& tryBind);

// What a connection's first byte says it carries.
enum class TConnectionKind { Tls, PlainHttp, InstanceProtocol, TlsWithoutTls, Refused };

inline constexpr std::uint8_t kTlsHandshakeRecord = 0x16;
inline constexpr std::uint8_t kInstanceProtocolByte = 2;

// A worker-port connection: byte 2 is the instance protocol; otherwise the
// listener's TLS setting decides, and a ClientHello on a plain listener is
// refused with its own log line (TlsWithoutTls).
TConnectionKind ClassifyWorkerFirstByte(std::uint8_t firstByte, bool useTls);

// A main-port connection: the byte alone decides. A ClientHello gets TLS and an
// upper-case letter (an HTTP method) plain HTTP whatever the TLS setting;
// anything else but the instance byte is refused.
TConnectionKind ClassifyMainPortFirstByte(std::uint8_t firstByte);

// A connection is refused while fewer descriptors than this are left under the
// process's limit: what is left serves the connections already open.
inline constexpr int kDescriptorHeadroom = 64;

// The soft limit on open descriptors (0 when unknown or unlimited).
std::uint64_t DescriptorLimit();
// Raises the soft limit on open descriptors to the hard limit; returns the
// soft limit in force afterwards.
std::uint64_t RaiseDescriptorLimit();

// Whether the descriptor just handed out leaves fewer than `headroom` under
// the soft limit. Descriptors are handed out lowest first, so a new one at
// limit - headroom or above means that every one below it is taken.
bool IsNearDescriptorLimit(int newestFd, int headroom = kDescriptorHeadroom);

// Keeps one descriptor in reserve for RefuseWaitingConnection; called once
// while descriptors are still to be had.
void ReserveDescriptorForRefusals();

// After an accept on `listenFd` failed for want of descriptors: takes the
// oldest waiting connection with the reserved descriptor and closes it, so
// that its peer learns at once instead of waiting in the backlog. False when
// no connection was taken.
bool RefuseWaitingConnection(int listenFd);

// Lets one log line through per interval and counts the ones held back, so
// that a flood of like events leaves a line a second, not a line each.
// Not thread-safe.
class TLogRateLimit {
public:
    using TClock = std::chrono::steady_clock;

    explicit TLogRateLimit(TClock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

    // nullopt: hold this line back. Otherwise the line goes, and the value is
    // how many were held back since the last one that went.
    std::optional<std::size_t> Pass(TClock::time_point now);

private:
    TClock::duration interval_;
    std::optional<TClock::time_point> lastPassed_;
    std::size_t heldBack_ = 0;
};

}  // namespace kalv::server
