// USB printers and HID devices: the report descriptor parser, the lists and
// sessions under umockdev (a mocked sysfs and /dev, the test re-running
// itself inside umockdev-run), and sessions over a socat pseudo-terminal that
// stands in for the device node, so the test can play the device and unplug it.
#include "DeviceTestSupport.h"
#include "ShippedDeviceHandlers.h"

#include "devices/DeviceHandlers.h"
#include "devices/HidReportDescriptor.h"
#include "devices/LocalDevices.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <spdlog/logger.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>

#include <cstdlib>
#include <optional>

namespace kalv::devices {
namespace {

using namespace std::chrono_literals;
using boost::json::object;
using test::Closing;
using test::ErrorReply;
using test::Reply;

std::string Hex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// Vendor-defined page, 64-byte input and output reports, no report IDs.
constexpr std::string_view kVendor64 = "0600FF0901A10115002600FF75089540098181029540099191 02C0";
// Vendor-defined page, report 1 with 8 input bytes, report 2 with 32.
constexpr std::string_view kVendorWithIds = "0600FF0901A10185011500 2600FF750895080981810285029520098181 02C0";
// The boot keyboard of the HID specification's appendix (modifiers, reserved byte, six keys, LEDs).
constexpr std::string_view kKeyboard =
    "05010906A101050719E029E71500250175019508810295017508810195057501050819012905910295017503910195067508150025650507"
    "19002965810 0C0";
constexpr std::string_view kMouse =
    "05010902A1010901A100050919012903150025019503750181029501750581030501093009311581257F750895028106C0C0";

std::string Strip(std::string_view spaced) {
    std::string hex;
    for (char c : spaced)
        if (c != ' ') hex.push_back(c);
    return hex;
}

std::string Descriptor(std::string_view spaced) { return Hex(Strip(spaced)); }

struct TDescriptorCase {
    const char* name;
    std::string_view hex;
    std::size_t inputReportLength;
    bool usesReportIds;
    bool isKeyboardOrMouse;
};

TEST(HidReportDescriptor, GivesTheLongestInputReportAndWhatTheDeviceIs) {
    const TDescriptorCase cases[] = {
        {"vendor, 64-byte reports", kVendor64, 65, false, false},
        {"vendor, two report IDs", kVendorWithIds, 33, true, false},
        {"boot keyboard", kKeyboard, 9, false, true},
        {"mouse", kMouse, 4, false, true},
        {"empty", "", 0, false, false},
        {"cut inside an item", "0600", 0, false, false},
    };
    for (const auto& c : cases) {
        const THidReportLayout layout = ParseHidReportDescriptor(Descriptor(c.hex));
        EXPECT_EQ(layout.inputReportLength, c.inputReportLength) << c.name;
        EXPECT_EQ(layout.usesReportIds, c.usesReportIds) << c.name;
        EXPECT_EQ(layout.isKeyboardOrMouse, c.isKeyboardOrMouse) << c.name;
    }
}

// A mocked machine: the controller's root hub, a USB printer on usblp, a
// vendor-specific USB device no driver serves (its node holds no
// descriptors), a vendor HID device with report IDs (a scale) and a keyboard.
std::string MockedMachine() {
    return R"(P: /devices/pci0000:00/0000:00:14.0/usb1
N: bus/usb/001/001
E: DEVNAME=/dev/bus/usb/001/001
E: DEVTYPE=usb_device
E: SUBSYSTEM=usb
A: product=xHCI Host Controller
A: idVendor=1d6b
A: idProduct=0002

P: /devices/pci0000:00/0000:00:14.0/usb1/1-5
N: bus/usb/001/005
E: DEVNAME=/dev/bus/usb/001/005
E: DEVTYPE=usb_device
E: SUBSYSTEM=usb
A: product=Acme Counter: Front
A: idVendor=1234
A: idProduct=abcd

P: /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/usbmisc/lp0
N: usb/lp0
E: DEVNAME=/dev/usb/lp0
E: MAJOR=180
E: MINOR=0
E: SUBSYSTEM=usbmisc

P: /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0
E: DEVTYPE=usb_interface
E: DRIVER=usblp
E: SUBSYSTEM=usb

P: /devices/pci0000:00/0000:00:14.0/usb1/1-1
E: DEVTYPE=usb_device
E: SUBSYSTEM=usb
A: product=Label Printer 4000
A: manufacturer=Acme

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:1234:5678.0001/hidraw/hidraw0
N: hidraw0
E: DEVNAME=/dev/hidraw0
E: MAJOR=242
E: MINOR=0
E: SUBSYSTEM=hidraw

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:1234:5678.0001
E: HID_ID=0003:00001234:00005678
E: HID_NAME=Acme Scale
E: HID_UNIQ=SN42
E: SUBSYSTEM=hid
H: report_descriptor=)" +
           Strip(kVendorWithIds) + R"(

P: /devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/0003:046D:C31C.0002/hidraw/hidraw1
N: hidraw1
E: DEVNAME=/dev/hidraw1
E: MAJOR=242
E: MINOR=1
E: SUBSYSTEM=hidraw

P: /devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/0003:046D:C31C.0002
E: HID_ID=0003:0000046D:0000C31C
E: HID_NAME=Acme Keyboard
E: SUBSYSTEM=hid
H: report_descriptor=)" +
           Strip(kKeyboard) + "\n";
}

bool InsideUmockdev() { return std::getenv("UMOCKDEV_DIR") != nullptr; }

// Runs the current test again inside umockdev-run with the mocked machine
// and the scripts given (device node = script text); its exit status.
int RerunUnderUmockdev(const std::vector<std::pair<std::string, std::string>>& scripts = {}) {
    test::TTempDir folder;
    const auto description = folder.Path() / "machine.umockdev";
    test::WriteFile(description, MockedMachine());
    std::vector<std::string> args{"umockdev-run", "-d", description.string()};
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        const auto script = folder.Path() / ("device" + std::to_string(i) + ".script");
        test::WriteFile(script, scripts[i].second);
        args.push_back("-s");
        args.push_back(scripts[i].first + "=" + script.string());
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    args.push_back("--");
    args.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    args.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Runs the test's body inside umockdev; outside, it checks that the run passed.
#define KALV_UNDER_UMOCKDEV(...)                                           \
    if (!InsideUmockdev()) {                                               \
        ASSERT_EQ(RerunUnderUmockdev(__VA_ARGS__), 0) << "inside umockdev"; \
        return;                                                            \
    }

TEST(LocalDeviceLists, CarryTheMockedUsbDevicesAndHidDeviceAndLeaveTheKeyboardOut) {
    KALV_UNDER_UMOCKDEV();
    EXPECT_EQ(boost::json::serialize(UsbDevicesToJson(ListUsbDevices())),
              R"([{"name":"Label Printer 4000","device_path":"/dev/usb/lp0","port_number":1},)"
              R"({"name":"Acme Counter: Front","device_path":"/sys/bus/usb/devices/1-5","port_number":0}])");
    EXPECT_EQ(boost::json::serialize(HidDevicesToJson(ListHidDevices())),
              R"([{"name":"Acme Scale","device_path":"/dev/hidraw0","vendor_id":4660,"product_id":22136,)"
              R"("serial_number":"SN42"}])");
    const auto hid = ListHidDevices();
    ASSERT_EQ(hid.size(), 1u);
    EXPECT_EQ(hid[0].inputReportLength, 33u);
    EXPECT_TRUE(hid[0].usesReportIds);
}

class LocalSession : public ::testing::Test {
protected:
    void Connect(const TDeviceServices& services) {
        connection_ = std::make_shared<test::TRecordingConnection>();
        auto registry = test::ShippedHandlersWith(services);
        server::TDispatcherSetup setup;
        setup.log = std::make_shared<spdlog::logger>("quiet");
        setup.handlers = registry;
        dispatcher_ = server::TSubscriberManager::Create(connection_, setup);
    }
    void Send(const std::string& type, const object& data) {
        dispatcher_->HandleTextMessage(test::RequestText(type, data));
    }
    // The "data" texts of the messages from the n-th on, joined.
    std::string DataFrom(std::size_t first, std::size_t atLeast, std::chrono::milliseconds limit = 3s) {
        std::string joined;
        for (auto deadline = std::chrono::steady_clock::now() + limit;
             joined.size() < atLeast && std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(10ms)) {
            joined.clear();
            const auto messages = connection_->Messages();
            for (std::size_t i = first; i < messages.size(); ++i) {
                const auto* data = messages[i].if_contains("data");
                if (data && data->is_object() && data->as_object().contains("data"))
                    joined += data->as_object().at("data").as_string();
            }
        }
        return joined;
    }

    test::TTempDir folder_;
    test::TEnvGuard data_{"XDG_DATA_HOME", folder_.Path().string()};
    std::shared_ptr<test::TRecordingConnection> connection_;
    std::shared_ptr<server::TSubscriberManager> dispatcher_;
};

TEST_F(LocalSession, AHidSessionOnTheMockedDeviceReportsItsLengthAndRelaysReports) {
    // The device sends report 1 ("ID 1, then 'ok'"), after the page's report 2.
    KALV_UNDER_UMOCKDEV({{"/dev/hidraw0", "w 0 ^Bping\nr 10 ^Aok\n"}});
    Connect({});
    Send("hid", {{"device_path", "/dev/hidraw0"}});
    ASSERT_EQ(connection_->WaitFor(1).front(),
              Reply(object{{"result", "Connected"}, {"report_buffer_size", 33}}));
    Send("hid", {{"data", "\x02ping"}});
    EXPECT_EQ(DataFrom(1, 3), "\x01ok");
}

// The real libusb path on the mocked device, whose node is a plain file:
// a clear error, and the session ends.
TEST_F(LocalSession, AUsbDeviceThatIsNoPrinterIsOpenedThroughLibusb) {
    KALV_UNDER_UMOCKDEV();
    Connect({});
    Send("usb", {{"device_path", "/sys/bus/usb/devices/1-5"}});
    const auto messages = connection_->WaitFor(2);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], ErrorReply("USBHandler: Cannot open device \"/sys/bus/usb/devices/1-5\". libusb: "
                                      "Input/Output Error"));
    EXPECT_EQ(messages[1], Closing());
}

TEST_F(LocalSession, AKeyboardIsNeitherListedNorOpened) {
    KALV_UNDER_UMOCKDEV();
    Connect({});
    Send("hid", {{"device_path", "/dev/hidraw1"}});
    EXPECT_EQ(connection_->WaitFor(2), (std::vector<object>{
                                           ErrorReply("HIDHandler: Cannot open device \"/dev/hidraw1\". OS error 13: "
                                                      "Permission denied"),
                                           Closing()}));
}

// A device the test plays: the session gets the master side of a fresh
// pseudo-terminal as the listed node, the test holds the other side, and
// closing it makes the session's reads fail with EIO, as an unplugged device does.
class TPlayedDevice {
public:
    TPlayedDevice() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        far_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        tcgetattr(far_, &raw);
        cfmakeraw(&raw);
        tcsetattr(far_, TCSANOW, &raw);
    }
    ~TPlayedDevice() {
        Unplug();
        if (master_ >= 0) close(master_);
    }
    TPlayedDevice(const TPlayedDevice&) = delete;
    TPlayedDevice& operator=(const TPlayedDevice&) = delete;

    bool Ready() const { return far_ >= 0; }
    // What the session opens: its own descriptor of the master side.
    int OpenNode() const { return fcntl(master_, F_DUPFD_CLOEXEC, 0); }
    void Send(const std::string& bytes) const {
        [[maybe_unused]] const ssize_t written = write(far_, bytes.data(), bytes.size());
    }
    std::string Receive(std::size_t count, std::chrono::milliseconds limit = 3s) const {
        std::string got;
        for (auto deadline = std::chrono::steady_clock::now() + limit;
             got.size() < count && std::chrono::steady_clock::now() < deadline;) {
            pollfd fd{far_, POLLIN, 0};
            if (poll(&fd, 1, 20) <= 0) continue;
            char buffer[256];
            const ssize_t n = read(far_, buffer, sizeof buffer);
            if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    void Unplug() {
        if (far_ >= 0) close(far_);
        far_ = -1;
    }

private:
    int master_ = -1;
    int far_ = -1;
};

constexpr const char* kPlayedPath = "/dev/played0";
constexpr const char* kPlayedScale = "/sys/bus/usb/devices/1-9";

class PlayedDeviceSession : public LocalSession {
protected:
    void SetUp() override { Start(); }

    // A fresh device and page connection.
    void Start() {
        device_.emplace();
        ASSERT_TRUE(device_->Ready()) << "no pseudo-terminal";
        TDeviceServices services;
        services.local.usb = [] {
            return std::vector<TUsbDevice>{{"Played printer", kPlayedPath, 1, kPlayedPath, false},
                                           {"Played scale", kPlayedScale, 0, "/dev/bus/usb/001/009", true}};
        };
        // What libusb would relay: the device the test plays.
        services.local.openUsb = [this](const TUsbDevice& device) {
            openedThroughLibusb_ = device.node;
            return TOpenResult::Opened(device_->OpenNode());
        };
        services.local.hid = [this] {
            THidDevice device;
            device.devicePath = kPlayedPath;
            device.inputReportLength = 9;
            device.usesReportIds = hidUsesReportIds_;
            return std::vector<THidDevice>{device};
        };
        services.local.open = [this](const std::string& path) {
            if (path == kPlayedPath) return device_->OpenNode();
            return OpenDeviceNode(path);
        };
        Connect(services);
    }

    std::optional<TPlayedDevice> device_;
    bool hidUsesReportIds_ = false;
    std::string openedThroughLibusb_;
};

TEST_F(PlayedDeviceSession, AUsbSessionWritesUtf8AndReadsBack) {
    // A printer port, and a device that is none, reached through libusb.
    for (const char* path : {kPlayedPath, kPlayedScale}) {
        SCOPED_TRACE(path);
        Start();
        openedThroughLibusb_.clear();
        Send("usb", {{"device_path", path}});
        ASSERT_EQ(connection_->WaitFor(1).front(), Reply(object{{"result", "Connected"}}));
        Send("usb", {{"data", "h\xC3\xA9llo"}});
        EXPECT_EQ(device_->Receive(6), "h\xC3\xA9llo");
        device_->Send("\xE2\x82\xAC ok");
        EXPECT_EQ(DataFrom(1, 6), "\xE2\x82\xAC ok");
        EXPECT_EQ(openedThroughLibusb_, path == kPlayedScale ? "/dev/bus/usb/001/009" : "");
    }
}

TEST_F(PlayedDeviceSession, AnUnpluggedDeviceGivesOneErrorWithLast) {
    for (const char* kind : {"usb", "hid"}) {
        SCOPED_TRACE(kind);
        Start();
        Send(kind, {{"device_path", kPlayedPath}});
        ASSERT_EQ(connection_->WaitFor(1).size(), 1u);
        device_->Unplug();
        const std::string prefix = std::string(kind) == "usb" ? "USBHandler" : "HIDHandler";
        const auto messages = connection_->WaitFor(3);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(connection_->Messages(),
                  (std::vector<object>{messages[0],
                                       ErrorReply(prefix + ": Device read error or disconnected (OS error 5: "
                                                           "Input/output error)"),
                                       Closing()}));
    }
}

TEST_F(PlayedDeviceSession, AHidReportCarriesItsReportIdByte) {
    struct TCase {
        bool usesReportIds;
        std::string sent;
        std::string relayed;
    };
    for (const TCase& c : {TCase{false, "abc", std::string("\0abc", 4)}, TCase{true, "\x03xyz", "\x03xyz"}}) {
        hidUsesReportIds_ = c.usesReportIds;
        Start();
        Send("hid", {{"device_path", kPlayedPath}});
        ASSERT_EQ(connection_->WaitFor(1).front(),
                  Reply(object{{"result", "Connected"}, {"report_buffer_size", 9}}));
        device_->Send(c.sent);
        EXPECT_EQ(DataFrom(1, c.relayed.size()), c.relayed) << c.usesReportIds;
    }
}

TEST_F(PlayedDeviceSession, APathOutsideTheEnumerationIsRefused) {
    const auto homeFile = folder_.Path() / "notes.txt";
    test::WriteFile(homeFile, "secret");
    struct TCase {
        const char* kind;
        const char* prefix;
    };
    for (const TCase& c : {TCase{"usb", "USBHandler"}, TCase{"hid", "HIDHandler"}}) {
        Start();
        Send(c.kind, {{"device_path", homeFile.string()}});
        EXPECT_EQ(connection_->WaitFor(2),
                  (std::vector<object>{ErrorReply(std::string(c.prefix) + ": Cannot open device \"" +
                                                  homeFile.string() + "\". OS error 13: Permission denied"),
                                       Closing()}));
    }
    EXPECT_EQ(test::ReadFile(homeFile), "secret");
}

TEST_F(PlayedDeviceSession, NoDevicePathIsAnError) {
    for (const char* kind : {"usb", "hid"}) {
        Start();
        Send(kind, {});
        const std::string prefix = std::string(kind) == "usb" ? "USBHandler" : "HIDHandler";
        EXPECT_EQ(connection_->WaitFor(2),
                  (std::vector<object>{ErrorReply(prefix + ": device_path was not specified"), Closing()}));
    }
}

}  // namespace
}  // namespace kalv::devices
