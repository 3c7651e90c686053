// Device sessions on the real program: a page's serial session over a socat
// pseudo-terminal, a TCP session to a loopback peer, Bluetooth, USB and HID
// sessions as far as this machine has such devices, and the device queries.
#include "devices/DeviceTestSupport.h"

#include "devices/BluetoothDevicesList.h"
#include "devices/LocalDevices.h"
#include "devices/MacAddress.h"
#include "devices/SerialPortsList.h"
#include "server/RawWebSocketClient.h"
#include "support/KalvProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/file.h>

#include <optional>
#include <fstream>
#include <atomic>

namespace kalv::devices {
namespace {

using namespace std::chrono_literals;
using boost::json::object;

class DeviceSessions : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.Ready()) << "socat made no pseudo-terminal pair";
        kalv_ = std::make_unique<test::TKalvProcess>(folder_.Path() / "kalv");
        ASSERT_NE(kalv_->Port(), 0) << "kalv did not start";
        test::WriteFile(kalv_->SitesFolder() / "allow_list", "page.test:*\n" + allowed_);
        Connect();
    }

    void Connect() {
        client_ = std::make_unique<test::TRawWebSocketClient>(kalv_->Port());
        ASSERT_NE(client_->Upgrade("/", "Origin: https://page.test").find(" 101 "), std::string::npos);
    }
    void Send(const std::string& id, const std::string& type, const object& data) {
        const object request{{"id", id}, {"type", type}, {"data", boost::json::serialize(data)}};
        client_->SendFrame(test::TOpcode::Text, boost::json::serialize(request));
    }
    // The next message of request `id`; others are kept for later.
    std::optional<object> Next(const std::string& id) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->if_contains("id") && it->at("id") == boost::json::value(id)) {
                object message = *it;
                kept_.erase(it);
                return message;
            }
        }
        while (auto frame = client_->ReadFrame()) {
            if (frame->opcode != test::TOpcode::Text) continue;
            object message = boost::json::parse(frame->payload).as_object();
            if (message.if_contains("id") && message.at("id") == boost::json::value(id)) return message;
            kept_.push_back(std::move(message));
        }
        return std::nullopt;
    }
    static object Data(const std::optional<object>& message) {
        return message && message->contains("data") && message->at("data").is_object() ? message->at("data").as_object()
                                                                                         : object{};
    }
    object SerialRequest(const std::string& port) const {
        return {{"port", port}, {"baud_rate", 9600}, {"data_bits", 0}, {"parity", 0}, {"stop_bits", 0},
                {"flow_control", 0}};
    }

    std::string allowed_;
    test::TTempDir folder_;
    test::TPtyPair pty_{folder_.Path()};
    std::unique_ptr<test::TKalvProcess> kalv_;
    std::unique_ptr<test::TRawWebSocketClient> client_;
    std::vector<object> kept_;
};

TEST_F(DeviceSessions, ASerialSessionFromOpenToCloseWhileOtherRequestsGoOn) {
    // A port that is not there keeps being tried; the page's other requests
    // are answered meanwhile.
    Send("missing1", "serial", SerialRequest((folder_.Path() / "ttyNone").string()));
    const auto start = std::chrono::steady_clock::now();
    Send("ping0001", "ping", {});
    EXPECT_EQ(Data(Next("ping0001")), (object{{"pong", nullptr}}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    Send("serial01", "serial", SerialRequest(pty_.Port()));
    EXPECT_EQ(Data(Next("serial01")), (object{{"result", "Open"}}));
    Send("serial01", "serial", {{"data", "Pr\xC3\xBC" "f \xC2\xB0" "C\r\n"}});
    EXPECT_EQ(pty_.ReadFar(8), "Pr\xFC" "f \xB0" "C\r\n");

    pty_.WriteFar("12.5");
    std::this_thread::sleep_for(100ms);
    pty_.WriteFar(" \xB5g\r\n");
    EXPECT_EQ(Data(Next("serial01")), (object{{"data", "12.5 \xC2\xB5g\r\n"}}));

    Send("serial01", "serial", {{"close", true}});
    EXPECT_EQ(Next("serial01"), (object{{"id", "serial01"}, {"type", "message"}, {"last", true}}));
    pty_.WriteFar("after\r\n");

    // The port is free again at once, for this page as for any other program.
    Send("serial02", "serial", SerialRequest(pty_.Port()));
    EXPECT_EQ(Data(Next("serial02")), (object{{"result", "Open"}}));
    Send("ping0002", "ping", {});
    EXPECT_TRUE(Next("ping0002"));
    for (const auto& message : kept_)
        EXPECT_FALSE(message.if_contains("id") && message.at("id") == "serial01") << boost::json::serialize(message);
}

TEST_F(DeviceSessions, APageThatGoesReleasesItsPortAtOnce) {
    Send("serial01", "serial", SerialRequest(pty_.Port()));
    ASSERT_EQ(Data(Next("serial01")), (object{{"result", "Open"}}));
    const int fd = open(pty_.Port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "kalv holds the port";
    client_.reset();
    bool released = false;
    for (auto deadline = std::chrono::steady_clock::now() + 2s; !released && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(10ms))
        released = flock(fd, LOCK_EX | LOCK_NB) == 0;
    EXPECT_TRUE(released) << "the port was still held after the page went";
    close(fd);
}

class DeviceSessionsTcp : public DeviceSessions {
protected:
    void SetUp() override {
        allowed_ = "127.0.0.1:" + std::to_string(peer_.Port()) + "\n";
        DeviceSessions::SetUp();
    }
    test::TLoopbackPeer peer_{[](int fd) {
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
            [[maybe_unused]] const ssize_t written = write(fd, buffer, static_cast<std::size_t>(n));
        }
    }};
};

TEST_F(DeviceSessionsTcp, AnAllowedEndpointEchoesAndAnotherIsRefused) {
    Send("tcp00001", "tcp", {{"address", "127.0.0.1"}, {"port", peer_.Port()}});
    EXPECT_EQ(Data(Next("tcp00001")), (object{{"result", "Connected"}}));
    Send("tcp00001", "tcp", {{"data", "ping \xE2\x82\xAC"}});
    EXPECT_EQ(Data(Next("tcp00001")), (object{{"data", "ping \xE2\x82\xAC"}}));
    Send("tcp00001", "tcp", {{"close", true}});
    EXPECT_EQ(Next("tcp00001"), (object{{"id", "tcp00001"}, {"type", "message"}, {"last", true}}));

    const int other = test::ClosedPort();
    Send("tcp00002", "tcp", {{"address", "127.0.0.1"}, {"port", other}});
    EXPECT_EQ(Next("tcp00002"),
              (object{{"id", "tcp00002"}, {"type", "error"},
                      {"data", "Cannot connect to `127.0.0.1:" + std::to_string(other) +
                                   "` because it's not in the allow list."}}));
}

// A peer that sends as fast as it is let, and what it managed to send.
class DeviceSessionsFlood : public DeviceSessions {
protected:
    void SetUp() override {
        allowed_ = "127.0.0.1:" + std::to_string(peer_.Port()) + "\n";
        DeviceSessions::SetUp();
    }
    std::size_t ResidentMegabytes() const {
        std::ifstream status("/proc/" + std::to_string(kalv_->Pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) / 1024;
        return 0;
    }
    std::atomic<std::size_t> sent_{0};
    test::TLoopbackPeer peer_{[this](int fd) {
        const std::string chunk(64 * 1024, 'x');
        for (ssize_t n; (n = write(fd, chunk.data(), chunk.size())) > 0;) sent_ += static_cast<std::size_t>(n);
    }};
};

TEST_F(DeviceSessionsFlood, ADeviceWaitsWhileThePageReadsNothing) {
    const std::size_t residentBefore = ResidentMegabytes();
    Send("tcp00003", "tcp", {{"address", "127.0.0.1"}, {"port", peer_.Port()}});
    EXPECT_EQ(Data(Next("tcp00003")), (object{{"result", "Connected"}}));
    // The page reads nothing: the service holds a few megabytes for it, and the
    // peer, its buffers full, waits.
    std::this_thread::sleep_for(1500ms);
    const std::size_t sentWhileBehind = sent_.load();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sent_.load(), sentWhileBehind);
    EXPECT_LT(sentWhileBehind, std::size_t{64} * 1024 * 1024);
    EXPECT_LT(ResidentMegabytes(), residentBefore + 64);

    // Once the page reads, the stream flows again.
    std::size_t received = 0;
    while (received <= sentWhileBehind) {
        const auto message = Next("tcp00003");
        ASSERT_TRUE(message) << "the stream stopped after " << received << " bytes";
        received += Data(message).at("data").as_string().size();
    }
    Send("tcp00003", "tcp", {{"close", true}});
}

TEST_F(DeviceSessions, TheSerialPortsAndTheMacAddressAreThoseOfTheMachine) {
    Send("ports001", "serial_ports_list", {});
    boost::json::array ports;
    for (const auto& port : ListSerialPorts()) ports.emplace_back(port);
    EXPECT_EQ(Data(Next("ports001")), (object{{"result", ports}}));
    Send("mac00001", "mac_address", {});
    EXPECT_EQ(Data(Next("mac00001")), (object{{"result", FirstMacAddress()}}));
}

TEST_F(DeviceSessions, TheBluetoothUsbAndHidListsAreThoseOfTheMachine) {
    Send("bt000001", "bt_devices_list", {});
    EXPECT_EQ(Data(Next("bt000001")), (object{{"result", BtDevicesToJson(ListBluetoothDevices())}}));
    Send("usb00001", "usb_devices_list", {});
    EXPECT_EQ(Data(Next("usb00001")), (object{{"result", UsbDevicesToJson(ListUsbDevices())}}));
    Send("hid00001", "hid_devices_list", {});
    EXPECT_EQ(Data(Next("hid00001")), (object{{"result", HidDevicesToJson(ListHidDevices())}}));
}

TEST_F(DeviceSessions, AFileOfTheUserIsNoDeviceAndBluetoothAddressesAreCanonical) {
    const auto file = folder_.Path() / "notes.txt";
    test::WriteFile(file, "private");
    for (const char* kind : {"usb", "hid"}) {
        Send(kind, kind, {{"device_path", file.string()}});
        const std::string prefix = std::string(kind) == "usb" ? "USBHandler" : "HIDHandler";
        EXPECT_EQ(Next(kind), (object{{"id", kind},
                                      {"type", "error"},
                                      {"data", prefix + ": Cannot open device \"" + file.string() +
                                                   "\". OS error 13: Permission denied"}}));
    }
    EXPECT_EQ(test::ReadFile(file), "private");

    // The list names the device in capitals; the page writes it in lower case
    // and reaches the machine's Bluetooth stack, which has no adapter here.
    test::WriteFile(kalv_->SitesFolder() / "allow_list", "page.test:*\n00:1A:7D:DA:71:13\n");
    Send("bt000001", "bt", {{"address", "00:1a:7d:da:71:13"}});
    const auto reply = Next("bt000001");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("type"), "error");
    EXPECT_TRUE(reply->at("data").as_string().starts_with("Could not connect to `00:1a:7d:da:71:13` Channel `1` - Error at "))
        << boost::json::serialize(*reply);
}

}  // namespace
}  // namespace kalv::devices
