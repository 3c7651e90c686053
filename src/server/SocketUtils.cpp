#include "server/SocketUtils.h"

namespace kalv::server {

std::optional<std::uint16_t> BindWorkerPortInRange(TPortRange range, std::uint16_t mainPort,
                                                   std::uint32_t randomStart,
                                                   const std::function<bool(std::uint16_t)>& tryBind) {
    if (range.last < range.first || range.first == 0) {
        return std::nullopt;
    }
    const std::uint32_t count = static_cast<std::uint32_t>(range.last) - range.first + 1;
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

}  // namespace kalv::server
