/*
 * Lets a session use a USB device as if it were a terminal descriptor. The device node is opened
 * and wrapped by libusb, an interface with endpoints both ways is claimed, and a pseudo-terminal
 * pair is made. The session gets one end; two detached threads copy bytes between the other end
 * and the device. The threads share ownership of the bridge, so the last to finish releases
 * everything. Either one ending, through an error or because the session closed its end, raises a
 * shared flag that the other notices after its current wait.
 */
#include "devices/UsbBridge.h"

#include "devices/LocalDeviceHandler.h"

#include <libusb.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kalv::devices {

namespace {

using namespace std::chrono_literals;

// How long one transfer waits before the threads look whether they should end.
constexpr unsigned kTransferWait = 200;  // ms
// A multiple of the usual bulk packet sizes (32 packets of 512 bytes), since a transfer that ends
// inside a packet can overflow.
constexpr std::size_t kBulkReadSize = 16 * 1024;

// The endpoint addresses keep their direction bit, as libusb's transfer calls expect.
struct TEndpoints {
    int interface = -1;
    unsigned char in = 0;
    unsigned char out = 0;
    bool inIsInterrupt = false;
    bool outIsInterrupt = false;
    std::size_t inPacket = 64;
};

// Picks the first interface that has a bulk or interrupt endpoint in each direction, and within it
// the first such endpoint each way. Empty when there is none or the device has no readable active
// configuration.
std::optional<TEndpoints> FindInterface(libusb_device_handle* handle) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(handle), &config) != 0) return std::nullopt;
    std::optional<TEndpoints> found;
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
        if (config->interface[i].num_altsetting < 1) continue;
        // Only the first alternate setting is looked at; no other is ever selected on the device.
        const libusb_interface_descriptor& setting = config->interface[i].altsetting[0];
        TEndpoints endpoints;
        bool hasIn = false;
        bool hasOut = false;
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
            const int type = endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
            if (type != LIBUSB_TRANSFER_TYPE_BULK && type != LIBUSB_TRANSFER_TYPE_INTERRUPT) continue;
            const bool interrupt = type == LIBUSB_TRANSFER_TYPE_INTERRUPT;
            if ((endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) && !hasIn) {
                hasIn = true;
                endpoints.in = endpoint.bEndpointAddress;
                endpoints.inIsInterrupt = interrupt;
                // A descriptor that states no packet size gets 64, so the read buffer is never
                // empty.
                endpoints.inPacket = endpoint.wMaxPacketSize ? endpoint.wMaxPacketSize : 64;
            } else if (!(endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) && !hasOut) {
                hasOut = true;
                endpoints.out = endpoint.bEndpointAddress;
                endpoints.outIsInterrupt = interrupt;
            }
        }
        if (hasIn && hasOut) {
            // The number from the descriptor, not the loop index: the two may differ, and claiming
            // goes by the number.
            endpoints.interface = setting.bInterfaceNumber;
            found = endpoints;
        }
    }
    // The result holds copies of the values, so the descriptor can go before it is used.
    libusb_free_config_descriptor(config);
    return found;
}

// An attribute that cannot be read comes back as an empty string.
std::string SysfsValue(const std::string& device, const char* name) {
    std::ifstream file(device + "/" + name);
    std::string value;
    std::getline(file, value);
    return value;
}

std::string CannotOpen(const TUsbDevice& device, const std::string& why) {
    return std::string(local::kUsbTexts.prefix) + ": Cannot open device \"" + device.devicePath + "\". " + why;
}

// The rule that lets the user at the console reach the device.
std::string NoAccess(const TUsbDevice& device, int error) {
    return local::kUsbTexts.CannotOpen(device.devicePath, error) +
           ". To let your user reach it, add a udev rule such as SUBSYSTEM==\"usb\", ATTR{idVendor}==\"" +
           SysfsValue(device.devicePath, "idVendor") + "\", ATTR{idProduct}==\"" +
           SysfsValue(device.devicePath, "idProduct") +
           "\", TAG+=\"uaccess\" to a file in /etc/udev/rules.d, then plug the device in again";
}

// Holds the device while the session uses it; its threads own it together.
class TUsbBridge {
public:
    // Takes over all that is passed in; the caller must not close any of it afterwards.
    TUsbBridge(libusb_context* context, libusb_device_handle* handle, int node, TEndpoints endpoints, int far)
        : context_(context), handle_(handle), node_(node), endpoints_(endpoints), far_(far) {}
    ~TUsbBridge() {
        // The order matters: the interface is released through the open handle, the handle is
        // closed while its node and context still exist, and only then do those go.
        libusb_release_interface(handle_, endpoints_.interface);
        libusb_close(handle_);
        close(node_);
        libusb_exit(context_);
        // Last: the session reads EIO once nothing holds this side.
        close(far_);
    }
    TUsbBridge(const TUsbBridge&) = delete;
    TUsbBridge& operator=(const TUsbBridge&) = delete;

    static void Start(const std::shared_ptr<TUsbBridge>& bridge) {
        // Each thread holds its own reference, so the bridge outlives the caller and whichever
        // thread ends first.
        std::thread([bridge] { bridge->FromDevice(); }).detach();
        std::thread([bridge] { bridge->ToDevice(); }).detach();
    }

private:
    int Transfer(unsigned char endpoint, bool interrupt, unsigned char* data, int size, int* done) const {
        return interrupt ? libusb_interrupt_transfer(handle_, endpoint, data, size, done, kTransferWait)
                         : libusb_bulk_transfer(handle_, endpoint, data, size, done, kTransferWait);
    }

    void FromDevice() {
        // An interrupt endpoint is read one packet at a time, a bulk endpoint in large blocks.
        std::vector<unsigned char> buffer(endpoints_.inIsInterrupt ? endpoints_.inPacket : kBulkReadSize);
        while (!stop_) {
            int got = 0;
            const int result = Transfer(endpoints_.in, endpoints_.inIsInterrupt, buffer.data(),
                                        static_cast<int>(buffer.size()), &got);
            // The bytes are passed on before the result is judged, because a transfer that timed
            // out may still have delivered some.
            if (got > 0 && !WriteAll(buffer.data(), static_cast<std::size_t>(got))) break;
            if (result != 0 && result != LIBUSB_ERROR_TIMEOUT) break;
        }
        stop_ = true;
    }

    void ToDevice() {
        std::vector<unsigned char> buffer(kBulkReadSize);
        while (!stop_) {
            pollfd wait{far_, POLLIN, 0};
            // The wait is bounded so that the stop flag is seen within about 200 ms even when the
            // session sends nothing.
            if (poll(&wait, 1, static_cast<int>(kTransferWait)) <= 0) continue;
            const ssize_t got = read(far_, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            // The session closed its side.
            if (got <= 0) break;
            if (!Send(buffer.data(), static_cast<std::size_t>(got))) break;
        }
        stop_ = true;
    }

    bool Send(unsigned char* data, std::size_t size) const {
        while (size > 0 && !stop_) {
            int done = 0;
            const int result =
                Transfer(endpoints_.out, endpoints_.outIsInterrupt, data, static_cast<int>(size), &done);
            // A timed-out transfer may have sent a part. Of 1000 bytes with 512 done, the next
            // round sends the remaining 488, so nothing is repeated or lost.
            data += done;
            size -= static_cast<std::size_t>(done);
            if (result != 0 && result != LIBUSB_ERROR_TIMEOUT) return false;
        }
        // False when the flag cut the sending short, which also ends the caller's loop.
        return size == 0;
    }

    // A terminal may accept fewer bytes than offered, so the rest is written in further rounds.
    // This end is blocking: a session that reads slowly holds back reading from the device.
    bool WriteAll(const unsigned char* data, std::size_t size) const {
        while (size > 0 && !stop_) {
            const ssize_t written = write(far_, data, size);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return size == 0;
    }

    libusb_context* context_;
    libusb_device_handle* handle_;
    // The usbfs node, which libusb uses but leaves to us to close.
    int node_;
    TEndpoints endpoints_;
    int far_;
    // Set by whichever thread ends first and never cleared; atomic because both threads read and
    // write it.
    std::atomic<bool> stop_{false};
};

// A pseudo-terminal pair in raw mode: the session's side (non-blocking) and ours.
bool OpenPair(int& near, int& far) {
    near = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (near < 0 || grantpt(near) != 0 || unlockpt(near) != 0 || ptsname_r(near, name, sizeof name) != 0) {
        if (near >= 0) close(near);
        return false;
    }
    // O_NOCTTY keeps the terminal from becoming the controlling one of this process.
    far = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (far < 0 || tcgetattr(far, &raw) != 0) {
        if (far >= 0) close(far);
        close(near);
        return false;
    }
    // Without raw mode the terminal would echo the device's bytes back to it, translate line ends
    // and act on control characters.
    cfmakeraw(&raw);
    tcsetattr(far, TCSANOW, &raw);
    // Only the session's end is made non-blocking; the bridge's threads count on blocking reads
    // and writes.
    fcntl(near, F_SETFL, fcntl(near, F_GETFL) | O_NONBLOCK);
    return true;
}

}  // namespace

// Acquires the node, the libusb context, the handle, the interface and the terminal pair in that
// order. A failure at any step gives back what was acquired before it and returns a text for the
// page.
TOpenResult OpenUsbThroughLibusb(const TUsbDevice& device) {
    const int fd = open(device.node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // Kept at once, since building the message may change errno.
        const int error = errno;
        if (error == EACCES || error == EPERM) return TOpenResult::Failed(NoAccess(device, error));
        return TOpenResult::Failed(local::kUsbTexts.CannotOpen(device.devicePath, error));
    }
    libusb_context* context = nullptr;
    if (const int result = libusb_init(&context); result != 0) {
        close(fd);
        return TOpenResult::Failed(CannotOpen(device, std::string("libusb: ") + libusb_strerror(result)));
    }
    libusb_device_handle* handle = nullptr;
    // Wrapping does not hand the descriptor to libusb, so it is closed separately here and in
    // every later failure.
    if (const int result = libusb_wrap_sys_device(context, static_cast<intptr_t>(fd), &handle); result != 0) {
        close(fd);
        libusb_exit(context);
        return TOpenResult::Failed(CannotOpen(device, std::string("libusb: ") + libusb_strerror(result)));
    }
    // For failures after the wrap and before the bridge exists. It does not release an interface,
    // so a caller that has claimed one must do that first.
    const auto fail = [&](const std::string& why) {
        libusb_close(handle);
        close(fd);
        libusb_exit(context);
        return TOpenResult::Failed(CannotOpen(device, why));
    };
    const std::optional<TEndpoints> endpoints = FindInterface(handle);
    if (!endpoints) return fail("It has no interface with bulk or interrupt endpoints both ways");
    // A driver of the system keeps its interface: a page never takes a
    // device away from the desktop.
    if (const int result = libusb_claim_interface(handle, endpoints->interface); result != 0) {
        if (result == LIBUSB_ERROR_BUSY)
            return fail("Its interface " + std::to_string(endpoints->interface) + " is in use by a driver of the system");
        return fail(std::string("libusb: ") + libusb_strerror(result));
    }
    int near = -1;
    int far = -1;
    if (!OpenPair(near, far)) {
        const int error = errno;
        libusb_release_interface(handle, endpoints->interface);
        return fail(std::string("No pseudo-terminal to relay it: ") + std::strerror(error));
    }
    // From here the bridge owns all but the session's end, so the failure helper must not be used
    // any more.
    TUsbBridge::Start(std::make_shared<TUsbBridge>(context, handle, fd, *endpoints, far));
    return TOpenResult::Opened(near);
}

}  // namespace kalv::devices
