// The MAC address: read from a small copy of /sys/class/net, and from the
// kernel's own list in a private network namespace with veth pairs.
#include "devices/MacAddress.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace kalv::devices {
namespace {

struct TInterfaceFiles {
    std::string name;
    int index;
    int type;
    std::string operstate;
    std::string txBytes;
    std::string address;
};

void WriteInterface(const std::filesystem::path& root, const TInterfaceFiles& i) {
    const auto folder = root / i.name;
    std::filesystem::create_directories(folder / "statistics");
    test::WriteFile(folder / "ifindex", std::to_string(i.index) + "\n");
    test::WriteFile(folder / "type", std::to_string(i.type) + "\n");
    test::WriteFile(folder / "operstate", i.operstate + "\n");
    test::WriteFile(folder / "statistics" / "tx_bytes", i.txBytes + "\n");
    test::WriteFile(folder / "address", i.address + "\n");
}

TEST(MacAddress, TheFirstInterfaceUpThatHasSentBytesIsAnswered) {
    const TInterfaceFiles loopback{"lo", 1, 772, "unknown", "900", "00:00:00:00:00:00"};
    const TInterfaceFiles unplugged{"eth0", 2, 1, "down", "500", "02:00:00:00:00:02"};
    const TInterfaceFiles silent{"eth1", 3, 1, "up", "0", "02:00:00:00:00:03"};
    const TInterfaceFiles wifi{"wlan0", 5, 1, "up", "123", "02:AA:BB:CC:DD:05"};
    const TInterfaceFiles later{"eth2", 7, 1, "up", "999", "02:00:00:00:00:07"};
    const TInterfaceFiles noAddress{"veth9", 4, 1, "up", "10", "00:00:00:00:00:00"};
    const TInterfaceFiles tunnel{"tun0", 3, 65534, "up", "10", ""};
    struct TCase {
        const char* name;
        std::vector<TInterfaceFiles> interfaces;
        std::string expected;
    };
    const TCase cases[] = {
        {"the unplugged and the silent one are skipped", {loopback, unplugged, silent, wifi, later}, "02:aa:bb:cc:dd:05"},
        {"the lower index wins, whatever the names' order", {later, wifi}, "02:aa:bb:cc:dd:05"},
        {"an empty address moves on", {noAddress, later}, "02:00:00:00:00:07"},
        {"loopback and tunnels only", {loopback, tunnel}, ""},
        {"no interfaces", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TTempDir folder;
        for (const auto& i : c.interfaces) WriteInterface(folder.Path(), i);
        EXPECT_EQ(FirstMacAddress(folder.Path()), c.expected);
    }
    EXPECT_EQ(FirstMacAddress("/nonexistent/net"), "");
}

// Runs in the death test's child: a network namespace of its own, with
// /sys showing it, and veth pairs made with the given addresses.
bool EnterPrivateNetwork(std::string& why) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    int flags = CLONE_NEWNET | CLONE_NEWNS;
    if (uid != 0) flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0) {
        why = "unshare failed";
        return false;
    }
    if (uid != 0) {
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
        why = "sysfs could not be mounted for the namespace";
        return false;
    }
    return true;
}

bool RunQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// One UDP datagram to the subnet's broadcast address: the interface has sent bytes.
bool SendBroadcast(const char* address) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    inet_pton(AF_INET, address, &target.sin_addr);
    const bool sent = sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&target), sizeof target) == 1;
    close(fd);
    return sent;
}

// Answers, in the namespace: 0 when the right address came, 2 when the
// namespace could not be made, 1 otherwise.
int MacInPrivateNetwork() {
    std::string why;
    if (!EnterPrivateNetwork(why)) return 2;
    // a1 (lowest index) is up but silent; a2 has sent bytes and is down;
    // a3 is up and has sent bytes: its address is the answer.
    const char* setup[] = {
        "ip link add a1 address 02:00:00:00:01:01 type veth peer name b1",
        "ip link add a2 address 02:00:00:00:02:02 type veth peer name b2",
        "ip link add a3 address 02:00:00:00:03:03 type veth peer name b3",
        "sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
        "sysctl -qw net.ipv6.conf.default.disable_ipv6=1",
        "ip link set b1 up", "ip link set b2 up", "ip link set b3 up",
        "ip link set a1 up", "ip link set a2 up", "ip link set a3 up",
        "ip addr add 10.77.2.1/24 dev a2", "ip addr add 10.77.3.1/24 dev a3",
    };
    for (const char* command : setup) {
        if (!RunQuietly(command)) return 2;
    }
    if (!SendBroadcast("10.77.2.255") || !SendBroadcast("10.77.3.255") || !RunQuietly("ip link set a2 down")) return 2;
    const std::string address = FirstMacAddress();
    std::fprintf(stderr, "answered: %s\n", address.c_str());
    return address == "02:00:00:00:03:03" ? 0 : 1;
}

TEST(MacAddressDeathTest, InAPrivateNetworkTheFirstWorkingVethIsAnswered) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "the ip tool is not installed";
    // Probe first: a machine that cannot make the namespace skips with a reason.
    const pid_t probe = fork();
    if (probe == 0) {
        std::string why;
        _exit(EnterPrivateNetwork(why) && RunQuietly("ip link add p1 type veth peer name p2") ? 0 : 2);
    }
    int status = 0;
    waitpid(probe, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        GTEST_SKIP() << "no private network namespace with veth pairs can be made here";
    EXPECT_EXIT(std::exit(MacInPrivateNetwork()), ::testing::ExitedWithCode(0), "answered: 02:00:00:00:03:03");
}

}  // namespace
}  // namespace kalv::devices
