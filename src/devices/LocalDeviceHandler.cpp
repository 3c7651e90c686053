/*
 * Connects a page's session to one USB or HID device of the current enumeration. Process looks the
 * requested path up, sets the read size and gives StartDevice a function that opens the device;
 * the On... overrides then handle what follows: the opening, messages from the page, bytes from
 * the device, its end and a failed write. USB data is treated as a continuous stream, with queued
 * writes and one decoder across all reads. HID data is treated as separate reports, written
 * directly and decoded one by one, using the layout that Process stores in device_ before it
 * starts the device.
 */
#include "devices/LocalDeviceHandler.h"

#include "core/AppUtils.h"
#include "devices/RequestValues.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace kalv::devices {

namespace local {

namespace {
// On Linux, 13 gives "OS error 13: Permission denied".
std::string ErrorText(int error) { return "OS error " + std::to_string(error) + ": " + std::strerror(error); }
}  // namespace

std::string TTexts::NoPath() const { return std::string(prefix) + ": device_path was not specified"; }
std::string TTexts::CannotOpen(std::string_view path, int error) const {
    return std::string(prefix) + ": Cannot open device \"" + std::string(path) + "\". " + ErrorText(error);
}
std::string TTexts::ReadFailed(int error) const {
    return std::string(prefix) + ": Device read error or disconnected (" + ErrorText(error) + ")";
}
std::string TTexts::WriteFailed(int error) const {
    return std::string(prefix) + ": WriteFile failed. " + ErrorText(error);
}
std::string TTexts::PartialWrite(std::size_t written, std::size_t total) const {
    return std::string(prefix) + ": Partial write (" + std::to_string(written) + " of " + std::to_string(total) +
           " bytes sent)";
}

}  // namespace local

namespace {

// The device of the enumeration with exactly this path.
template <class TDevice>
std::optional<TDevice> FindListed(const std::vector<TDevice>& devices, const std::string& path) {
    // The comparison is of whole strings with no path normalising, so another spelling of a listed
    // path, such as one with "/../" in it, finds nothing.
    const auto found =
        std::find_if(devices.begin(), devices.end(), [&](const TDevice& device) { return device.devicePath == path; });
    if (found == devices.end()) return std::nullopt;
    // Returns a copy, because the callers pass a temporary list that is gone once their statement
    // ends.
    return *found;
}

using TNodeOpener = std::function<int(const std::string& path)>;

TOpenResult OpenDevicePath(const TNodeOpener& open, const std::string& path, const local::TTexts& texts) {
    const int fd = open(path);
    // errno is read as an argument, before the building of the text can change it.
    if (fd < 0) return TOpenResult::Failed(texts.CannotOpen(path, errno));
    return TOpenResult::Opened(fd);
}

}  // namespace

// O_NONBLOCK keeps a silent device from blocking a read, O_NOCTTY keeps a terminal node from
// becoming the controlling terminal, and O_CLOEXEC keeps the descriptor out of programs started by
// exec.
int OpenDeviceNode(const std::string& path) { return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }

// The base class is initialised first, so sources.limits is read before sources is moved into
// sources_.
TUsbHandler::TUsbHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher, server::TOperationCode code,
                         std::string id, boost::json::value data, TLocalDeviceSources sources)
    : TDeviceSession(dispatcher, code, std::move(id), std::move(data), sources.limits), sources_(std::move(sources)) {}

// The device is stopped here and not left to the base destructor: by then sources_ and received_
// are destroyed and virtual calls no longer reach this class's overrides.
TUsbHandler::~TUsbHandler() { StopDevice(); }

void TUsbHandler::Process() {
    using namespace local;
    const std::string path = ReadString(DataObject(), kMemberDevicePath, "");
    // A member that is missing, not a string or empty ends up here alike.
    if (path.empty()) {
        SendErrorToPage(kUsbTexts.NoPath(), true);
        return;
    }
    // The enumeration is asked again for each session: only what is plugged in now opens.
    const auto listed = FindListed(sources_.usb(), path);
    if (!listed) {
        // With EACCES the text is the same as when the system denies access to a listed node.
        SendErrorToPage(kUsbTexts.CannotOpen(path, kNotListedError), true);
        return;
    }
    const std::int32_t size = ReadInt(DataObject(), kMemberReceiveBufferSize, kDefaultReceiveBufferSize);
    // A size below 1 falls back to 1024 and a large one is cut: 0 gives 1024, 4096 stays, 5000000
    // gives 1048576.
    SetReadChunk(static_cast<std::size_t>(size < 1 ? kDefaultReceiveBufferSize : std::min(size, kMaxReceiveBufferSize)));
    if (listed->throughLibusb) {
        // The device and the opener are captured by value, since the function may run after
        // Process has returned and `listed` is gone.
        StartDevice([device = *listed, open = sources_.openUsb](const TOpenContext&) { return open(device); });
        return;
    }
    // The path itself can be opened here: ListUsbDevices gives a printer port the same string as
    // devicePath and node.
    StartDevice([path, open = sources_.open](const TOpenContext&) { return OpenDevicePath(open, path, kUsbTexts); });
}

void TUsbHandler::OnDeviceOpened() {
    SendToPage(boost::json::object{{session::kMemberResult, local::kResultConnected}});
}

void TUsbHandler::OnFollowUp(const boost::json::object& data) {
    // Close is looked at first, so data in the same message is not sent. Writes of this session go
    // through the queue, hence CloseAfterWrites and not FinishSession.
    if (IsTrue(data, session::kMemberClose)) {
        CloseAfterWrites();
        return;
    }
    const std::string text = ReadString(data, session::kMemberData, "");
    if (text.empty()) return;
    // Nothing of a text the queue cannot take goes out; the session goes on.
    if (!QueueWrite(text)) SendErrorToPage(local::kUsbTexts.PartialWrite(0, text.size()), false);
}

void TUsbHandler::OnDeviceBytes(std::string_view bytes) {
    // received_ keeps its state from one read to the next, and a read that yields no text yet
    // sends no message.
    const std::string text = received_.Decode(bytes);
    if (!text.empty()) SendToPage(boost::json::object{{session::kMemberData, text}});
}

// A printer that is unplugged fails its reads with EIO or ENODEV: one error, last.
void TUsbHandler::OnDeviceEnded(int error) {
    if (error != 0) {
        SendErrorToPage(local::kUsbTexts.ReadFailed(error), true);
        return;
    }
    // What the decoder still holds has to be sent before FinishSession ends the session.
    const std::string rest = received_.Flush();
    if (!rest.empty()) SendToPage(boost::json::object{{session::kMemberData, rest}});
    FinishSession();
}

void TUsbHandler::OnDeviceWriteFailed(int error) { SendErrorToPage(local::kUsbTexts.WriteFailed(error), true); }

THidHandler::THidHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher, server::TOperationCode code,
                         std::string id, boost::json::value data, TLocalDeviceSources sources)
    : TDeviceSession(dispatcher, code, std::move(id), std::move(data), sources.limits), sources_(std::move(sources)) {}

// As for USB, the device is stopped while device_ and the overrides of this class still exist.
THidHandler::~THidHandler() { StopDevice(); }

void THidHandler::Process() {
    using namespace local;
    const std::string path = ReadString(DataObject(), kMemberDevicePath, "");
    if (path.empty()) {
        SendErrorToPage(kHidTexts.NoPath(), true);
        return;
    }
    const auto listed = FindListed(sources_.hid(), path);
    if (!listed) {
        SendErrorToPage(kHidTexts.CannotOpen(path, kNotListedError), true);
        return;
    }
    // Stored before StartDevice, because OnDeviceOpened reports its length and OnDeviceBytes
    // depends on usesReportIds.
    device_ = *listed;
    // The length counts the ID byte in both cases. The default of 65 therefore means reads of 64
    // bytes for a device without IDs, and OnDeviceBytes puts the missing byte back.
    if (device_.inputReportLength == 0) device_.inputReportLength = kDefaultReportLength;
    // hidraw hands one input report a read, without the ID byte of a device that has no IDs.
    SetReadChunk(device_.usesReportIds ? device_.inputReportLength : device_.inputReportLength - 1);
    StartDevice([path, open = sources_.open](const TOpenContext&) { return OpenDevicePath(open, path, kHidTexts); });
}

void THidHandler::OnDeviceOpened() {
    // The length told to the page includes the ID byte, so it matches the reports OnDeviceBytes
    // builds, not the size of a raw read.
    SendToPage(boost::json::object{{session::kMemberResult, local::kResultConnected},
                                   {local::kMemberReportBufferSize, device_.inputReportLength}});
}

// A report goes to the device in one write, as hidraw takes it: report ID first.
void THidHandler::OnFollowUp(const boost::json::object& data) {
    if (IsTrue(data, session::kMemberClose)) {
        // Nothing waits in a queue here, as writes are made directly below, so the session can
        // finish at once.
        FinishSession();
        return;
    }
    const std::string text = ReadString(data, session::kMemberData, "");
    if (text.empty()) return;
    const ssize_t written = write(DeviceFd(), text.data(), text.size());
    if (written < 0) {
        SendErrorToPage(local::kHidTexts.WriteFailed(errno), true);
        return;
    }
    // A short write is reported without ending the session, for example "Partial write (64 of 65
    // bytes sent)". The cast is valid because negative results have returned above.
    if (static_cast<std::size_t>(written) < text.size())
        SendErrorToPage(local::kHidTexts.PartialWrite(static_cast<std::size_t>(written), text.size()), false);
}

// Each read is one input report; a device without report IDs gets the 0 a
// page expects in front of it.
void THidHandler::OnDeviceBytes(std::string_view bytes) {
    std::string report;
    // A read of 8 bytes becomes a report of 9, with 0 as its ID.
    if (!device_.usesReportIds) report.push_back('\0');
    report.append(bytes);
    // A new decoder for each report keeps the bytes of one report from being joined to those of
    // the next.
    TUtf8Stream decoder;
    SendToPage(boost::json::object{{session::kMemberData, decoder.Decode(report) + decoder.Flush()}});
}

void THidHandler::OnDeviceEnded(int error) {
    if (error != 0) {
        SendErrorToPage(local::kHidTexts.ReadFailed(error), true);
        return;
    }
    // No text is left to flush, since OnDeviceBytes keeps nothing between reports.
    FinishSession();
}

void THidHandler::OnDeviceWriteFailed(int error) { SendErrorToPage(local::kHidTexts.WriteFailed(error), true); }

}  // namespace kalv::devices
