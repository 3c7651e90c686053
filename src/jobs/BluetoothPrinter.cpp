/*
 * Sends one file to a Bluetooth device over a single RFCOMM connection, once per copy. Create
 * stores the address and channel that Print later connects with, so it has to run first. Print
 * opens the socket and passes it the file's bytes. Failures while parsing the address, connecting
 * or sending reach Print as exceptions and leave it as one EPrinterTarget with a common opening.
 */
#include "jobs/BluetoothPrinter.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

namespace kalv {

namespace {

// Owns the descriptor for one connection. The control object is held by reference and must outlive
// the socket.
class TRfcommSocket {
public:
    explicit TRfcommSocket(const TDeviceJobControl& control) : control_(control) {}
    // Also runs when Open throws halfway, since the object is already constructed by then; -1
    // means no socket was ever created.
    ~TRfcommSocket() {
        if (fd_ >= 0) {
            shutdown(fd_, SHUT_RDWR);
            close(fd_);
        }
    }
    // Throws with the device's own wording; the caller adds the printer's.
    void Open(const std::string& address, std::int32_t channel) {
        const std::string where = "`" + address + "` Channel `" + std::to_string(channel) + "`";
        // The socket comes before the address check, so a system without Bluetooth sockets reports
        // that even for a malformed address.
        fd_ = socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC, BTPROTO_RFCOMM);
        if (fd_ < 0) throw EPrinterTarget("Could not connect to " + where + " - Error at Socket: " + std::to_string(errno));
        const std::optional<std::uint64_t> parsed = BluetoothAddressFromText(address);
        if (!parsed) throw EPrinterTarget("Invalid Address " + where);
        // RFCOMM channels are one byte; a wider number would reach another channel.
        if (channel < 0 || channel > 0xFF)
            throw EPrinterTarget("Could not connect to " + where + " - Error at Connect: " + std::to_string(EINVAL));
        // For 01:02:03:04:05:06 the parsed number is 0x010203040506, so b[0] becomes 06 and b[5]
        // becomes 01.
        sockaddr_rc peer{};
        peer.rc_family = AF_BLUETOOTH;
        peer.rc_channel = static_cast<std::uint8_t>(channel);
        // BlueZ keeps the address least significant byte first.
        for (int i = 0; i < 6; ++i) peer.rc_bdaddr.b[i] = static_cast<std::uint8_t>(*parsed >> (8 * i));
        // A device that does not answer within the stall limit is given up.
        const int error = ConnectDevice(fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer),
                                        control_.StallLimit(), control_);
        if (error != 0)
            throw EPrinterTarget("Could not connect to " + where + " - Error at Connect: " + std::to_string(error));
    }
    void SendBytes(const char* data, std::size_t size) {
        try {
            WriteToDevice(fd_, data, size, control_);
        } catch (const EDeviceWrite& failure) {
            // A code of 0 means there is no errno value to show, so the exception's own text takes
            // its place.
            throw EPrinterTarget("Error at Send: " + (failure.Code() != 0 ? std::to_string(failure.Code()) : failure.what()));
        }
    }

private:
    const TDeviceJobControl& control_;
    int fd_ = -1;
};

}  // namespace

std::optional<std::uint64_t> BluetoothAddressFromText(std::string_view text) {
    std::uint64_t result = 0;
    for (int field = 0; field < 6; ++field) {
        // The sixth field takes all the remaining text, so a seventh field leaves a colon inside
        // it and the end check below rejects it.
        const std::size_t colon = field < 5 ? text.find(':') : text.size();
        if (colon == std::string_view::npos) return std::nullopt;
        std::string_view part = text.substr(0, colon);
        if (!part.empty() && part.front() == '$') part.remove_prefix(1);
        unsigned value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value, 16);
        // Comparing end with the part's end refuses trailing characters such as "1G". A single
        // digit is accepted: "A" counts as 0A.
        if (part.empty() || error != std::errc() || end != part.data() + part.size() || value > 0xFF)
            return std::nullopt;
        result = (result << 8) | value;
        text.remove_prefix(field < 5 ? colon + 1 : colon);
    }
    return result;
}

void TBluetoothPrinter::Create(const boost::json::object& header) {
    address_ = GetString(header, "address");
    channel_ = GetInt(header, "channel", 0);
    // Channel 0 stands for a missing one. Negative channels and those above 255 pass here and fail
    // in Open.
    if (address_.empty() || channel_ == 0) throw EPrinterTarget(std::string(kBluetoothPrinterParametersMissing));
}

void TBluetoothPrinter::Print(TPrintTargetFile& file, TPrinter& /*printer*/) {
    SetJobId(0);
    try {
        // The file's size is asked for after Open, so a missing file is reported only once the
        // device has answered.
        TRfcommSocket device(JobControl());
        device.Open(address_, channel_);
        // One send per copy, of the whole file, as the device expects it.
        SendFileCopies(file.Path(), Copies(), std::filesystem::file_size(file.Path()) + 1,
                       [&](const char* data, std::size_t size) { device.SendBytes(data, size); });
    } catch (const std::exception& error) {
        throw EPrinterTarget(std::string(kBluetoothPrintFailed) + error.what());
    }
}

}  // namespace kalv
