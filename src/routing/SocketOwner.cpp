/*
 * Finds the user id behind one end of a TCP connection by asking the kernel for the socket with
 * exactly that pair of addresses and ports. A connection enters as a file descriptor or as address
 * texts and is normalised, with IPv4-mapped addresses folded into IPv4; FindPeerOwnerUid then
 * turns it round, so that the peer's own view is searched. Netlink is asked first and the text
 * tables second, and in both an IPv4 connection is tried plain and then mapped, because folding
 * loses which kind of socket holds it. A failed look-up ends as nullopt, just as an absent socket
 * does.
 */
#include "routing/SocketOwner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace kalv::server {

namespace {

// The first 12 bytes of ::ffff:a.b.c.d; the IPv4 address fills the last four.
constexpr std::array<std::uint8_t, 12> kV4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
constexpr int kTcpTimeWait = 6;  // the kernel's TCP_TIME_WAIT, as netlink and /proc/net report it

// Stores an address and returns its family after folding IPv4-mapped IPv6 into IPv4.
int StoreAddress(const sockaddr_storage& address, std::array<std::uint8_t, 16>& bytes, std::uint16_t& port) {
    // Clearing all 16 bytes keeps the 12 that IPv4 leaves unused at zero; the whole-array
    // comparisons in ProcNetLookup and operator== depend on that.
    bytes.fill(0);
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(bytes.data(), &v4.sin_addr, 4);
        port = ntohs(v4.sin_port);
        return AF_INET;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        port = ntohs(v6.sin6_port);
        // A dual-stack IPv6 socket reports an IPv4 peer in mapped form. Folding it makes the
        // connection equal to the same one seen from a plain IPv4 socket.
        if (std::memcmp(&v6.sin6_addr, kV4MappedPrefix.data(), kV4MappedPrefix.size()) == 0) {
            std::memcpy(bytes.data(), reinterpret_cast<const std::uint8_t*>(&v6.sin6_addr) + 12, 4);
            return AF_INET;
        }
        std::memcpy(bytes.data(), &v6.sin6_addr, 16);
        return AF_INET6;
    }
    // Any other family, such as a Unix socket's, gives 0, which callers take as failure; port is
    // then left unset.
    return 0;
}

int ParseAddress(std::string_view text, std::array<std::uint8_t, 16>& bytes) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string copy(text);
    sockaddr_storage address{};
    if (inet_pton(AF_INET, copy.c_str(), &reinterpret_cast<sockaddr_in&>(address).sin_addr) == 1) {
        address.ss_family = AF_INET;
    } else if (inet_pton(AF_INET6, copy.c_str(), &reinterpret_cast<sockaddr_in6&>(address).sin6_addr) == 1) {
        address.ss_family = AF_INET6;
    } else {
        return 0;
    }
    std::uint16_t ignored = 0;
    return StoreAddress(address, bytes, ignored);
}

// The byte form of the connection's addresses in the family a table lists it
// under: IPv4 tuples also appear in the IPv6 table, IPv4-mapped, when the
// socket is an IPv6 one.
std::array<std::uint8_t, 16> AsMappedV6(const std::array<std::uint8_t, 16>& v4) {
    std::array<std::uint8_t, 16> mapped{};
    std::memcpy(mapped.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size());
    std::memcpy(mapped.data() + 12, v4.data(), 4);
    return mapped;
}

// One exact look-up in one family; the kernel answers with the socket or an error.
std::optional<uid_t> NetlinkLookup(int family, const std::array<std::uint8_t, 16>& local, std::uint16_t localPort,
                                   const std::array<std::uint8_t, 16>& remote, std::uint16_t remotePort) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return std::nullopt;
    }
    // A wait of one second at most, so that a missing answer cannot hold the caller for ever.
    const timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    // Header and request travel as one block, and nlmsg_len covers both; the braces zero every
    // field not set below.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP the kernel looks up the one socket named by the id instead of listing
    // them all.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    // Netlink wants ports in network order, while TTcpConnection keeps them in host order; the
    // address bytes are in network order already.
    message.request.id.idiag_sport = htons(localPort);
    message.request.id.idiag_dport = htons(remotePort);
    const std::size_t addressSize = family == AF_INET ? 4 : 16;
    std::memcpy(message.request.id.idiag_src, local.data(), addressSize);
    std::memcpy(message.request.id.idiag_dst, remote.data(), addressSize);
    // No cookie is known for the socket, so the match rests on addresses and ports alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    // nl_pid stays 0, which addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> owner;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char buffer[8192];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            auto* reply = reinterpret_cast<nlmsghdr*>(buffer);
            int left = static_cast<int>(got);
            for (; NLMSG_OK(reply, left); reply = NLMSG_NEXT(reply, left)) {
                if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                    reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    continue;  // NLMSG_ERROR: no such socket, or not allowed
                }
                const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
                // Without an established match the kernel may answer with a
                // listener on the local side: only the exact tuple counts.
                const bool exact = diag->id.idiag_sport == htons(localPort) &&
                                   diag->id.idiag_dport == htons(remotePort) &&
                                   std::memcmp(diag->id.idiag_src, local.data(), addressSize) == 0 &&
                                   std::memcmp(diag->id.idiag_dst, remote.data(), addressSize) == 0;
                // The kernel reports uid 0 for a socket in TIME_WAIT, which would pass for root's.
                if (exact && diag->idiag_state != kTcpTimeWait) {
                    owner = diag->idiag_uid;
                }
                // One request names one socket, so the first reply of the right type settles the
                // matter, exact or not.
                break;
            }
        }
    }
    ::close(fd);
    return owner;
}

// One row address of /proc/net/tcp or tcp6: 32-bit words in hex, each printed
// as the machine reads the network-order bytes, then ":" and the port in hex.
bool ParseProcAddress(const std::string& field, std::array<std::uint8_t, 16>& bytes, std::uint16_t& port) {
    // The colon's position gives the family: 8 hex digits for IPv4, 32 for IPv6.
    const auto colon = field.find(':');
    if (colon == std::string::npos || (colon != 8 && colon != 32)) {
        return false;
    }
    bytes.fill(0);
    for (std::size_t word = 0; word * 8 < colon; ++word) {
        const std::uint32_t value = static_cast<std::uint32_t>(std::stoul(field.substr(word * 8, 8), nullptr, 16));
        std::memcpy(bytes.data() + word * 4, &value, 4);
    }
    // Unlike the address, the port is printed in host order: 1F90 is 8080.
    port = static_cast<std::uint16_t>(std::stoul(field.substr(colon + 1), nullptr, 16));
    return true;
}

// Goes through the table until a row matches both addresses and both ports. The addresses must
// have the form that table uses: plain for tcp, mapped for an IPv4 connection in tcp6. A file that
// cannot be opened has no rows and gives nullopt.
std::optional<uid_t> ProcNetLookup(const std::string& path, const std::array<std::uint8_t, 16>& local,
                                   std::uint16_t localPort, const std::array<std::uint8_t, 16>& remote,
                                   std::uint16_t remotePort) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        // The uid is the eighth column. The two queue sizes are joined by a colon, and so are the
        // timer's two numbers, so each pair reads as one field.
        std::string slot, localField, remoteField, state, queues, timer, retransmits;
        unsigned long uid = 0;
        if (!(fields >> slot >> localField >> remoteField >> state >> queues >> timer >> retransmits >> uid)) {
            continue;
        }
        std::array<std::uint8_t, 16> rowLocal{}, rowRemote{};
        std::uint16_t rowLocalPort = 0, rowRemotePort = 0;
        try {
            if (!ParseProcAddress(localField, rowLocal, rowLocalPort) ||
                !ParseProcAddress(remoteField, rowRemote, rowRemotePort)) {
                continue;
            }
            // The state is in hex too: "06" is skipped, "01" is an established connection.
            if (std::stoi(state, nullptr, 16) == kTcpTimeWait) {
                continue;
            }
        } catch (const std::exception&) {
            continue;  // a row this reader does not understand
        }
        if (rowLocalPort == localPort && rowRemotePort == remotePort && rowLocal == local && rowRemote == remote) {
            return static_cast<uid_t>(uid);
        }
    }
    return std::nullopt;
}

}  // namespace

TTcpConnection TTcpConnection::Reversed() const {
    TTcpConnection other = *this;
    std::swap(other.localAddress, other.remoteAddress);
    std::swap(other.localPort, other.remotePort);
    return other;
}

// getpeername fails on a socket that is not connected, so a listening socket gives nullopt.
std::optional<TTcpConnection> ConnectionOfSocket(int fd) {
    sockaddr_storage local{}, remote{};
    socklen_t localSize = sizeof local, remoteSize = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0) {
        return std::nullopt;
    }
    TTcpConnection connection;
    connection.family = StoreAddress(local, connection.localAddress, connection.localPort);
    if (connection.family == 0 ||
        StoreAddress(remote, connection.remoteAddress, connection.remotePort) != connection.family) {
        return std::nullopt;
    }
    return connection;
}

std::optional<TTcpConnection> MakeTcpConnection(std::string_view localAddress, std::uint16_t localPort,
                                                std::string_view remoteAddress, std::uint16_t remotePort) {
    TTcpConnection connection;
    connection.family = ParseAddress(localAddress, connection.localAddress);
    if (connection.family == 0 || ParseAddress(remoteAddress, connection.remoteAddress) != connection.family) {
        return std::nullopt;
    }
    connection.localPort = localPort;
    connection.remotePort = remotePort;
    return connection;
}

bool IsLoopbackRemote(const TTcpConnection& connection) {
    if (connection.family == AF_INET) {
        return connection.remoteAddress[0] == 127;
    }
    std::array<std::uint8_t, 16> loopback{};
    loopback[15] = 1;
    return connection.family == AF_INET6 && connection.remoteAddress == loopback;
}

std::optional<uid_t> FindSocketOwnerByNetlink(const TTcpConnection& socketView) {
    const auto& v = socketView;
    if (auto owner = NetlinkLookup(v.family, v.localAddress, v.localPort, v.remoteAddress, v.remotePort)) {
        return owner;
    }
    // The socket may be an IPv6 one whose IPv4 addresses were folded, so the mapped form is asked
    // for next.
    if (v.family == AF_INET) {
        return NetlinkLookup(AF_INET6, AsMappedV6(v.localAddress), v.localPort, AsMappedV6(v.remoteAddress),
                             v.remotePort);
    }
    return std::nullopt;
}

std::optional<uid_t> FindSocketOwnerInProcNet(const TTcpConnection& socketView, const std::string& procNetDir) {
    const auto& v = socketView;
    if (v.family == AF_INET) {
        if (auto owner = ProcNetLookup(procNetDir + "/tcp", v.localAddress, v.localPort, v.remoteAddress,
                                       v.remotePort)) {
            return owner;
        }
        return ProcNetLookup(procNetDir + "/tcp6", AsMappedV6(v.localAddress), v.localPort,
                             AsMappedV6(v.remoteAddress), v.remotePort);
    }
    // An IPv6 connection that was not folded can only be in tcp6.
    if (v.family == AF_INET6) {
        return ProcNetLookup(procNetDir + "/tcp6", v.localAddress, v.localPort, v.remoteAddress, v.remotePort);
    }
    return std::nullopt;
}

// With the server on port 8080 and the browser on 50000, serverSide has local 8080 and remote
// 50000; the browser's socket sees local 50000 and remote 8080. Without the reversal the look-up
// would find the accepting socket and name this process's own user.
std::optional<uid_t> FindPeerOwnerUid(const TTcpConnection& serverSide) {
    const TTcpConnection peerSide = serverSide.Reversed();
    if (auto owner = FindSocketOwnerByNetlink(peerSide)) {
        return owner;
    }
    return FindSocketOwnerInProcNet(peerSide);
}

std::string GetSidByConnection(const TTcpConnection& serverSide) {
    const auto owner = FindPeerOwnerUid(serverSide);
    // The test is for presence, not value: root gives "0", not an empty text.
    return owner ? std::to_string(*owner) : std::string();
}

}  // namespace kalv::server
