// Bluetooth: address texts, the "bt" session through the dispatcher (the
// machine's own RFCOMM socket, which fails here as there is no adapter, and a
// socket pair standing in for the device), and the device list from a mocked
// bluetoothd (python3-dbusmock's bluez5 template) on a private bus.
#include "DeviceTestSupport.h"
#include "ShippedDeviceHandlers.h"

#include "core/AppUtils.h"
#include "devices/BluetoothAddress.h"
#include "devices/BluetoothDevicesList.h"
#include "devices/DeviceHandlers.h"
#include "support/PrivateBus.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <spdlog/logger.h>

#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kalv::devices {
namespace {

using namespace std::chrono_literals;
using boost::json::object;
using test::Closing;
using test::ErrorReply;
using test::Reply;

TEST(BluetoothAddress, ConvertsTextBothWays) {
    struct TCase {
        const char* text;
        std::uint64_t address;
        const char* canonical;
    };
    const TCase cases[] = {
        {"00:1a:7d:da:71:13", 0x001A7DDA7113, "00:1A:7D:DA:71:13"},
        {"00:1A:7D:DA:71:13", 0x001A7DDA7113, "00:1A:7D:DA:71:13"},
        {"0:1a:7d:da:71:3", 0x001A7DDA7103, "00:1A:7D:DA:71:03"},
        {"FF:FF:FF:FF:FF:FF", 0xFFFFFFFFFFFF, "FF:FF:FF:FF:FF:FF"},
        {"00:1A:7D:DA:71", 0, nullptr},
        {"00:1A:7D:DA:71:1FF", 0, nullptr},
        {"00:1A:7D:DA:71:13:00", 0, nullptr},
        {"00::7D:DA:71:13", 0, nullptr},
        {"00:1A:7D:DA:71:1G", 0, nullptr},
        {"-1:1A:7D:DA:71:13", 0, nullptr},
        {"", 0, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BtAddressFromText(c.text), c.address) << c.text;
        if (c.canonical) {
            EXPECT_EQ(BtAddressToText(c.address), c.canonical) << c.text;
        }
    }
    EXPECT_EQ(BtAddressBytes(0x001A7DDA7113), (std::array<std::uint8_t, 6>{0x13, 0x71, 0xDA, 0x7D, 0x1A, 0x00}));
}

class BluetoothSession : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(GetUserDataDir());
        test::WriteFile(std::filesystem::path(GetUserDataDir()) / "allow_list", "00:1A:7D:DA:71:13\n");
        Connect({});
    }
    void Connect(const TBluetoothOptions& options) {
        connection_ = std::make_shared<test::TRecordingConnection>();
        TDeviceServices services;
        services.bluetooth = options;
        auto registry = test::ShippedHandlersWith(services);
        server::TDispatcherSetup setup;
        setup.log = std::make_shared<spdlog::logger>("quiet");
        setup.handlers = registry;
        dispatcher_ = server::TSubscriberManager::Create(connection_, setup);
    }
    void Send(const object& data) { dispatcher_->HandleTextMessage(test::RequestText("bt", data)); }

    test::TTempDir folder_;
    test::TEnvGuard data_{"XDG_DATA_HOME", folder_.Path().string()};
    std::shared_ptr<test::TRecordingConnection> connection_;
    std::shared_ptr<server::TSubscriberManager> dispatcher_;
};

// What this machine's kernel answers for an RFCOMM socket and a connect to
// the device: the step that fails and its errno.
std::pair<std::string, int> MachineRfcommFailure() {
    const int fd = socket(AF_BLUETOOTH, SOCK_STREAM, BTPROTO_RFCOMM);
    if (fd < 0) return {"Socket", errno};
    sockaddr_rc target{};
    target.rc_family = AF_BLUETOOTH;
    const std::uint8_t bytes[] = {0x13, 0x71, 0xDA, 0x7D, 0x1A, 0x00};
    std::copy(std::begin(bytes), std::end(bytes), target.rc_bdaddr.b);
    target.rc_channel = 1;
    const int result = connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
    const int error = errno;
    close(fd);
    return {"Connect", result == 0 ? 0 : error};
}

TEST_F(BluetoothSession, TheMachinesSocketErrorReachesThePageWithItsStep) {
    const auto [step, error] = MachineRfcommFailure();
    // Lower-case and short fields name the allowed device all the same.
    for (const char* address : {"00:1A:7D:DA:71:13", "00:1a:7d:da:71:13", "0:1a:7d:da:71:13"}) {
        Connect({});
        Send({{"address", address}});
        EXPECT_EQ(connection_->WaitFor(2, 30s),
                  (std::vector<object>{ErrorReply("Could not connect to `" + std::string(address) +
                                                  "` Channel `1` - Error at " + step + ": " + std::to_string(error)),
                                       Closing()}))
            << address;
    }
}

TEST_F(BluetoothSession, RefusesWhatThePageMayNotOpen) {
    struct TCase {
        object request;
        std::string error;
    };
    const TCase cases[] = {
        {{{"address", ""}}, "Bluetooth Comm required parameters were not specified or are invalid"},
        {{{"channel", 1}}, "Bluetooth Comm required parameters were not specified or are invalid"},
        {{{"address", "00:1A:7D:DA:71:13"}, {"channel", -1}},
         "Bluetooth Comm required parameters were not specified or are invalid"},
        {{{"address", "00:1A:7D:DA:71:14"}},
         "Cannot connect to Bluetooth device (00:1A:7D:DA:71:14) because it's not in the allow list."},
        {{{"address", "printer.example"}},
         "Cannot connect to Bluetooth device (printer.example) because it's not in the allow list."},
    };
    for (const auto& c : cases) {
        Connect({});
        Send(c.request);
        EXPECT_EQ(connection_->WaitFor(2), (std::vector<object>{ErrorReply(c.error), Closing()}))
            << boost::json::serialize(c.request);
    }
}

TEST_F(BluetoothSession, RelaysUtf8TextThroughTheConnectedSocket) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    const int device = pair[1];
    std::uint64_t connectedTo = 0;
    std::int32_t channelUsed = 0;
    TBluetoothOptions options;
    options.connect = [&, sessionEnd = pair[0]](std::uint64_t address, std::int32_t channel, const TOpenContext&) {
        connectedTo = address;
        channelUsed = channel;
        return TBtConnectResult{sessionEnd, {}, 0};
    };
    Connect(options);
    Send({{"address", "00:1a:7d:da:71:13"}, {"channel", 3}});
    ASSERT_EQ(connection_->WaitFor(1).front(), Reply(object{{"result", "Connected"}}));
    EXPECT_EQ(connectedTo, 0x001A7DDA7113u);
    EXPECT_EQ(channelUsed, 3);

    Send({{"data", "h\xC3\xA9llo"}});
    std::string got;
    for (auto deadline = std::chrono::steady_clock::now() + 3s;
         got.size() < 6 && std::chrono::steady_clock::now() < deadline;) {
        char buffer[64];
        const ssize_t n = read(device, buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        else std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(got, "h\xC3\xA9llo");

    const std::string reply = "\xE2\x82\xAC";
    ASSERT_EQ(write(device, reply.data(), 2), 2);
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(write(device, reply.data() + 2, 1), 1);
    close(device);
    EXPECT_EQ(connection_->WaitFor(3),
              (std::vector<object>{Reply(object{{"result", "Connected"}}), Reply(object{{"data", reply}}), Closing()}));
}

// A private bus in place of the system bus, for this test program alone.
class BluetoothList : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bus_ = std::make_unique<test::TPrivateBus>(); }
    static void TearDownTestSuite() { bus_.reset(); }
    static inline std::unique_ptr<test::TPrivateBus> bus_;
};

TEST_F(BluetoothList, IsEmptyWithoutBluetoothdAndCarriesWhatBluezKnows) {
    ASSERT_NE(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), nullptr);
    EXPECT_EQ(boost::json::serialize(BtDevicesToJson(ListBluetoothDevices())), "[]");

    // The mocked bluetoothd: one adapter, a paired printer and an unpaired device.
    const std::string script = R"(
import dbus, subprocess, sys, time
mock = subprocess.Popen(['/usr/bin/python3', '-m', 'dbusmock', '--system', '--template', 'bluez5'], stdout=subprocess.DEVNULL)
bus = dbus.SystemBus()
for _ in range(200):
    try:
        bluez = dbus.Interface(bus.get_object('org.bluez', '/org/bluez'), 'org.bluez.Mock')
        bluez.AddAdapter('hci0', 'kalv-test')
        break
    except dbus.exceptions.DBusException:
        time.sleep(0.05)
bluez.AddDevice('hci0', '00:1A:7D:DA:71:13', 'Label Printer')
bluez.PairDevice('hci0', '00:1A:7D:DA:71:13', 0x040680)
printer = dbus.Interface(bus.get_object('org.bluez', '/org/bluez/hci0/dev_00_1A_7D_DA_71_13'),
                         'org.freedesktop.DBus.Mock')
printer.UpdateProperties('org.bluez.Device1', {'Class': dbus.UInt32(0x040680), 'Connected': True})
bluez.AddDevice('hci0', '11:22:33:44:55:66', 'Headset')
print('ready', flush=True)
sys.stdin.read()
mock.terminate()
mock.wait()
)";
    test::TTempDir folder;
    test::WriteFile(folder.Path() / "bluez.py", script);
    int toMock[2];
    int fromMock[2];
    ASSERT_EQ(pipe(toMock), 0);
    ASSERT_EQ(pipe(fromMock), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(toMock[0], 0);
        dup2(fromMock[1], 1);
        close(toMock[1]);
        close(fromMock[0]);
        execl("/usr/bin/python3", "python3", (folder.Path() / "bluez.py").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(toMock[0]);
    close(fromMock[1]);
    char ready[16] = {};
    const ssize_t got = read(fromMock[0], ready, sizeof ready - 1);
    ASSERT_TRUE(std::string(ready, got > 0 ? static_cast<std::size_t>(got) : 0).starts_with("ready"));

    const auto list = boost::json::serialize(BtDevicesToJson(ListBluetoothDevices()));
    close(toMock[1]);
    close(fromMock[0]);
    waitpid(child, nullptr, 0);
    EXPECT_NE(list.find(R"({"name":"Label Printer","address":"00:1A:7D:DA:71:13","class":263808,)"
                        R"("connected":true,"remembered":true,"authenticated":true})"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find(R"({"name":"Headset","address":"11:22:33:44:55:66","class":0,)"
                        R"("connected":false,"remembered":false,"authenticated":false})"),
              std::string::npos)
        << list;
}

}  // namespace
}  // namespace kalv::devices
