/*
 * Finds out which user owns the other end of a loopback TCP connection, and checks it with real
 * sockets over IPv4 and IPv6. Each connection test opens a TListener, connects to it and reads the
 * address pair of the accepted socket. That pair is then flipped with Reversed() to describe the
 * client's socket, whose uid is looked up by netlink, by the proc tables and by the combined
 * function. All three must agree, both on owners found and on connections that do not exist. The
 * last test checks address parsing and needs no socket.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "routing/SocketOwner.h"

namespace kalv::server {
namespace {

// A uid with no account: the kernel records it on the socket all the same.
constexpr uid_t kOtherUid = 48213;

// The storage is large enough for either family, but bind and connect need the length of the real
// structure, so it is handed back through size. Port 0 asks bind for a free port.
sockaddr_storage LoopbackAddress(int family, std::uint16_t port, socklen_t& size) {
    sockaddr_storage address{};
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        v6.sin6_addr = in6addr_loopback;
        size = sizeof v6;
    }
    return address;
}

// A loopback listener of one family on a port the system chooses.
class TListener {
public:
    // A failure at any step leaves fd_ at -1 and Ok() false, which lets a test skip on a host
    // without that family. The port is known only after bind, so it is read back from the socket
    // and turned into host byte order.
    explicit TListener(int family) : family_(family) {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t size = 0;
        auto address = LoopbackAddress(family, 0, size);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                        : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    }
    ~TListener() { ::close(fd_); }
    bool Ok() const { return fd_ >= 0; }
    int Family() const { return family_; }
    std::uint16_t Port() const { return port_; }
    // Blocks until a client has connected, so a connection must be made first or come from another
    // process.
    int Accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int family_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The caller owns the returned descriptor and must close it; -1 means that the connection failed.
int ConnectTo(int family, std::uint16_t port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t size = 0;
    auto address = LoopbackAddress(family, port, size);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

using TLookup = std::function<std::optional<uid_t>(const TTcpConnection& socketView)>;

struct TLookupCase {
    const char* name;
    TLookup lookup;
};

// All three are called with the view of the socket whose owner is wanted. FindPeerOwnerUid expects
// the opposite view, that of the accepting side, so its entry flips the argument back.
const TLookupCase kLookups[] = {
    {"netlink", [](const TTcpConnection& v) { return FindSocketOwnerByNetlink(v); }},
    {"proc", [](const TTcpConnection& v) { return FindSocketOwnerInProcNet(v); }},
    {"combined", [](const TTcpConnection& v) { return FindPeerOwnerUid(v.Reversed()); }},
};

class SocketOwnerTest : public testing::TestWithParam<int> {};

TEST_P(SocketOwnerTest, FindsTheOwnerOfThePeerSocketOfAnAcceptedConnection) {
    TListener listener(GetParam());
    if (!listener.Ok()) {
        GTEST_SKIP() << "no loopback address of this family";
    }
    // One thread can play both ends, because the kernel completes the connection from the listen
    // backlog before Accept is called.
    const int client = ConnectTo(GetParam(), listener.Port());
    ASSERT_GE(client, 0);
    const int accepted = listener.Accept();
    const auto serverSide = ConnectionOfSocket(accepted);
    ASSERT_TRUE(serverSide);
    EXPECT_EQ(serverSide->family, GetParam());
    // The flipped server view must equal what the client socket reports of itself; the look-ups
    // below rely on this.
    EXPECT_EQ(serverSide->Reversed(), *ConnectionOfSocket(client));
    for (const auto& lookup : kLookups) {
        SCOPED_TRACE(lookup.name);
        EXPECT_EQ(lookup.lookup(serverSide->Reversed()), ::geteuid());
    }
    EXPECT_EQ(GetSidByConnection(*serverSide), std::to_string(::geteuid()));
    ::close(client);
    ::close(accepted);
}

// The other end belongs to a child that switched to another uid before
// opening its socket, as a browser in another user's session does.
TEST_P(SocketOwnerTest, FindsAnotherUsersSocket) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "switching to another uid needs root";
    }
    TListener listener(GetParam());
    if (!listener.Ok()) {
        GTEST_SKIP() << "no loopback address of this family";
    }
    // The child waits on this pipe, so its socket is still open while the parent looks up the
    // owner. A socket closed too early could no longer be traced to its uid.
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group ids change first, since a process that has given up uid 0 may no longer change
        // them. The socket is opened only afterwards, so that it carries the new uid.
        if (::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 || ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
            ::_exit(2);
        }
        const int fd = ConnectTo(listener.Family(), listener.Port());
        char byte = 0;
        ::read(done[0], &byte, 1);  // keeps the connection open until the parent has looked
        ::_exit(fd >= 0 ? 0 : 3);
    }
    const int accepted = listener.Accept();
    const auto serverSide = ConnectionOfSocket(accepted);
    ASSERT_TRUE(serverSide);
    for (const auto& lookup : kLookups) {
        SCOPED_TRACE(lookup.name);
        EXPECT_EQ(lookup.lookup(serverSide->Reversed()), kOtherUid);
    }
    EXPECT_EQ(GetSidByConnection(*serverSide), std::to_string(kOtherUid));
    ::write(done[1], "x", 1);
    // Exit code 2 means that the switch of ids failed and 3 that the child could not connect;
    // either one fails the check below.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(done[0]);
    ::close(done[1]);
    ::close(accepted);
}

// Only the exact connection counts: the same ports on another address, a port
// that nobody holds, and the listening socket itself are not owners.
TEST_P(SocketOwnerTest, OnlyTheExactConnectionIsFound) {
    TListener listener(GetParam());
    if (!listener.Ok()) {
        GTEST_SKIP() << "no loopback address of this family";
    }
    const int client = ConnectTo(GetParam(), listener.Port());
    const int accepted = listener.Accept();
    const TTcpConnection clientSide = *ConnectionOfSocket(client);

    TTcpConnection otherAddress = clientSide;
    // Addresses are stored in network order, so the last byte is at index 3 for IPv4 and 15 for
    // IPv6.
    otherAddress.remoteAddress[GetParam() == AF_INET ? 3 : 15] = 7;  // 127.0.0.7 or ::7
    TTcpConnection otherPort = clientSide;
    // XOR with a non-zero constant can never give the same port back: 40000 (0x9C40) becomes 50714
    // (0xC61A).
    otherPort.localPort = static_cast<std::uint16_t>(clientSide.localPort ^ 0x5A5A);
    // The listener's own address and port with a remote port that is not the client's. Only the
    // listening socket holds that local port without a peer, and it must not be taken for a match.
    TTcpConnection listenerSide = clientSide.Reversed();
    listenerSide.remotePort = static_cast<std::uint16_t>(clientSide.localPort ^ 0x0F0F);

    const std::pair<const char*, TTcpConnection> misses[] = {
        {"other remote address", otherAddress}, {"unused port", otherPort}, {"listener", listenerSide}};
    for (const auto& [what, view] : misses) {
        for (const auto& lookup : kLookups) {
            SCOPED_TRACE(testing::Message() << what << " via " << lookup.name);
            EXPECT_FALSE(lookup.lookup(view));
        }
    }
    // GetSidByConnection takes the accepting side's view, hence the flip. A connection without an
    // owner gives an empty string, not an error.
    EXPECT_EQ(GetSidByConnection(otherPort.Reversed()), "");
    ::close(client);
    ::close(accepted);
}

// The generator names the runs by family, so a failure reads IPv4 or IPv6 instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Families, SocketOwnerTest, testing::Values(AF_INET, AF_INET6),
                         [](const testing::TestParamInfo<int>& family) { return family.param == AF_INET ? "IPv4" : "IPv6"; });

// An IPv6 socket that reaches an IPv4 listener through a mapped address is
// found under the IPv4 connection the listener sees.
TEST(SocketOwnerMappedTest, FindsADualStackClientOfAnIPv4Listener) {
    TListener listener(AF_INET);
    const int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(listener.Port());
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr), 1);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        GTEST_SKIP() << "no IPv6 sockets here";
    }
    const int accepted = listener.Accept();
    const auto serverSide = ConnectionOfSocket(accepted);
    ASSERT_TRUE(serverSide);
    // The client socket is an IPv6 one, yet its connection must be reported as IPv4. Otherwise the
    // two ends would differ in family and the flipped view could not match.
    EXPECT_EQ(ConnectionOfSocket(client)->family, AF_INET);
    for (const auto& lookup : kLookups) {
        SCOPED_TRACE(lookup.name);
        EXPECT_EQ(lookup.lookup(serverSide->Reversed()), ::geteuid());
    }
    ::close(client);
    ::close(accepted);
}

TEST(SocketOwnerAddressTest, TellsLoopbackPeersFromOthers) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true}, {"127.9.8.7", true}, {"::1", true},  {"::ffff:127.0.0.1", true},
        {"192.0.2.2", false}, {"10.0.0.1", false}, {"fd00::2", false}, {"::ffff:192.0.2.2", false},
        {"::2", false}};
    for (const auto& [address, loopback] : cases) {
        SCOPED_TRACE(address);
        // Both ends must be of one family, and a mapped address counts as IPv4, so it is paired
        // with an IPv4 local address although it contains colons.
        const bool v4 = std::string(address).find(':') == std::string::npos ||
                        std::string(address).starts_with("::ffff:");
        const auto connection = MakeTcpConnection(v4 ? "127.0.0.1" : "::1", 29443, address, 40000);
        ASSERT_TRUE(connection);
        EXPECT_EQ(IsLoopbackRemote(*connection), loopback);
    }
    // Mixed families give no connection, and neither does a host name: only numeric addresses are
    // parsed and nothing is resolved.
    EXPECT_FALSE(MakeTcpConnection("127.0.0.1", 1, "::1", 2));
    EXPECT_FALSE(MakeTcpConnection("localhost", 1, "127.0.0.1", 2));
}

}  // namespace
}  // namespace kalv::server
