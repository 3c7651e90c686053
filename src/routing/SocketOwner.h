// Whose process holds the other end of a local TCP connection.
//
// The master instance tells a browser which instance serves it by the user
// that owns the browser's socket. The kernel keeps that owner with every
// socket; it is read for the exact connection (both addresses, both ports),
// first through NETLINK_SOCK_DIAG and, where that is unavailable, from
// /proc/net/tcp and /proc/net/tcp6. A port number alone is not enough: another
// user's socket may share it on another address.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kalv::server {

// One TCP connection seen from one of its ends. IPv4 addresses fill the first
// four bytes; an IPv4-mapped IPv6 address is stored as IPv4.
struct TTcpConnection {
    int family = 0;  // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> localAddress{};
    std::uint16_t localPort = 0;
    std::array<std::uint8_t, 16> remoteAddress{};
    std::uint16_t remotePort = 0;

    // The same connection seen from the other end.
    TTcpConnection Reversed() const;
    bool operator==(const TTcpConnection&) const = default;
};

// The connection of a connected socket, seen from that socket.
std::optional<TTcpConnection> ConnectionOfSocket(int fd);

// From address texts ("127.0.0.1", "::1", "::ffff:127.0.0.1"); nullopt when
// either does not parse or the families differ.
std::optional<TTcpConnection> MakeTcpConnection(std::string_view localAddress, std::uint16_t localPort,
                                                std::string_view remoteAddress, std::uint16_t remotePort);

// 127.0.0.0/8 and ::1 (IPv4-mapped loopback is stored as IPv4).
bool IsLoopbackRemote(const TTcpConnection& connection);

// The owner of the socket whose own view of its connection is exactly
// socketView. A socket in TIME_WAIT has no owner any more and is not found.
std::optional<uid_t> FindSocketOwnerByNetlink(const TTcpConnection& socketView);
std::optional<uid_t> FindSocketOwnerInProcNet(const TTcpConnection& socketView,
                                              const std::string& procNetDir = "/proc/net");

// The owner of the peer's socket of a connection accepted here (serverSide is
// the accepting socket's view): netlink first, /proc/net when it fails.
std::optional<uid_t> FindPeerOwnerUid(const TTcpConnection& serverSide);

// The same as the user id text that instances compare (the uid in decimal);
// empty when the owner cannot be found.
std::string GetSidByConnection(const TTcpConnection& serverSide);

}  // namespace kalv::server
