// Port choice and first-byte classification for the listening and connection
// threads. Plain functions without sockets of their own, so they are testable.
#pragma once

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

}  // namespace kalv::server
