/*
 * Runs the Bluetooth session: checks what the page asked for, connects an RFCOMM socket and
 * supplies the replies and error texts particular to this kind of device. Process checks the
 * product mode, the parameters and the site lists in that order, and only then hands StartDevice a
 * function that does the connecting. That function returns either an open descriptor or a message
 * naming the step that failed.
 */
#include "devices/BluetoothHandler.h"

#include "core/AppUtils.h"
#include "core/SiteLists.h"
#include "devices/BluetoothAddress.h"
#include "devices/RequestValues.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kalv::devices {

namespace bt {

std::string NotAllowedMessage(std::string_view address) {
    return "Cannot connect to Bluetooth device (" + std::string(address) + ") because it's not in the allow list.";
}

std::string ConnectFailedMessage(std::string_view address, std::int32_t channel, std::string_view step, int code) {
    return "Could not connect to `" + std::string(address) + "` Channel `" + std::to_string(channel) +
           "` - Error at " + std::string(step) + ": " + std::to_string(code);
}

std::string InvalidAddressMessage(std::string_view address, std::int32_t channel) {
    return "Invalid Address `" + std::string(address) + "` Channel `" + std::to_string(channel) + "`";
}

std::string SendFailedMessage(int code) { return "Error at Send: " + std::to_string(code); }

std::string SendIncompleteMessage(int code) {
    return "Error at Send. Not all data was sent. Error: " + std::to_string(code);
}

}  // namespace bt

// On success the caller owns the returned descriptor; on failure it is already closed here and fd
// is -1.
TBtConnectResult ConnectRfcomm(std::uint64_t address, std::int32_t channel, const TOpenContext& context) {
    const int fd = socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, BTPROTO_RFCOMM);
    if (fd < 0) return {-1, "Socket", errno};
    // The error arrives by value before close runs, so a change of errno by close cannot alter
    // what is reported.
    const auto fail = [fd](int error) {
        close(fd);
        return TBtConnectResult{-1, "Connect", error};
    };
    sockaddr_rc target{};
    target.rc_family = AF_BLUETOOTH;
    // The socket address wants the least significant byte first: 00:1A:7D:DA:71:13 is stored as 13
    // 71 DA 7D 1A 00.
    const auto bytes = BtAddressBytes(address);
    std::copy(bytes.begin(), bytes.end(), target.rc_bdaddr.b);
    // Process has held the channel to 0..255, so the cast does not wrap; without that check 257
    // would become channel 1.
    target.rc_channel = static_cast<std::uint8_t>(channel);
    const int error = context.Connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target, bt::kConnectLimit);
    return error == 0 ? TBtConnectResult{fd, {}, 0} : fail(error);
}

TBluetoothHandler::TBluetoothHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher,
                                     server::TOperationCode code, std::string id, boost::json::value data,
                                     TBluetoothOptions options)
    : TUtf8StreamSession(dispatcher, code, std::move(id), std::move(data), options.limits), options_(std::move(options)) {}

// The device is stopped here, not left to the base destructor, because by then options_ and the
// overrides of this class are gone and a virtual call would no longer reach them.
TBluetoothHandler::~TBluetoothHandler() { StopDevice(); }

void TBluetoothHandler::Process() {
    using namespace bt;
    if (IsSiblingProductMode()) {
        SendErrorToPage(std::string(session::kNotSupportedBySibling), true);
        return;
    }
    const std::string address = ReadString(DataObject(), kMemberAddress, "");
    const std::int32_t channel = ReadInt(DataObject(), kMemberChannel, kDefaultChannel);
    // RFCOMM channels are 1..30; a larger one is refused by connect, never cut.
    if (address.empty() || channel < 0 || channel > 0xFF) {
        SendErrorToPage(std::string(kInvalidParameters), true);
        return;
    }
    // The lists name a device once, whatever case or leading zeros a page writes.
    const std::uint64_t parsed = BtAddressFromText(address);
    // An address that does not parse is looked up as written, so the page hears that it is invalid
    // only if the lists allow that text; otherwise it gets the refusal.
    if (CheckSite(parsed != 0 ? BtAddressToText(parsed) : address) != kSiteAllowed) {
        SendErrorToPage(NotAllowedMessage(address), true);
        return;
    }
    const std::int32_t size = ReadInt(DataObject(), kMemberReceiveBufferSize, kDefaultReceiveBufferSize);
    // A size below 1 falls back to the default and a large one is capped: 0 gives 1024, 5000000
    // gives 1048576.
    SetReadChunk(static_cast<std::size_t>(size < 1 ? kDefaultReceiveBufferSize : std::min(size, kMaxReceiveBufferSize)));
    // The lambda holds copies of all it uses, the connector included, because it runs on the
    // session's thread and must not depend on the locals of Process.
    StartDevice([address, channel, parsed, connect = options_.connect](const TOpenContext& context) {
        if (parsed == 0) return TOpenResult::Failed(InvalidAddressMessage(address, channel));
        const TBtConnectResult connected = connect(parsed, channel, context);
        if (connected.fd >= 0) return TOpenResult::Opened(connected.fd);
        return TOpenResult::Failed(ConnectFailedMessage(address, channel, connected.failedStep, connected.error));
    });
}

void TBluetoothHandler::OnDeviceOpened() {
    SendToPage(boost::json::object{{session::kMemberResult, bt::kResultConnected}});
}

// A full queue has no errno of its own, so ENOBUFS is reported as the code of an incomplete send.
std::string TBluetoothHandler::QueueFullText() const { return bt::SendIncompleteMessage(ENOBUFS); }

std::string TBluetoothHandler::WriteFailedText(int error) const { return bt::SendFailedMessage(error); }

}  // namespace kalv::devices
