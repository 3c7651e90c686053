// The "bt" session: an RFCOMM connection to a Bluetooth device the user
// allowed, UTF-8 text both ways. The address is checked against the site
// lists in its canonical form, so "00:1a:7d:da:71:13" is the device the list
// names as "00:1A:7D:DA:71:13".
#pragma once

#include "devices/Utf8StreamSession.h"
#include "devices/TextCodecs.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kalv::devices {

namespace bt {

inline constexpr std::string_view kMemberAddress = "address";
inline constexpr std::string_view kMemberChannel = "channel";
inline constexpr std::string_view kMemberReceiveBufferSize = "receive_buffer_size";
inline constexpr std::string_view kResultConnected = "Connected";
inline constexpr std::int32_t kDefaultChannel = 1;
inline constexpr std::int32_t kDefaultReceiveBufferSize = 1024;
inline constexpr std::int32_t kMaxReceiveBufferSize = 1024 * 1024;
// How long a connect may take before the session gives up with ETIMEDOUT.
inline constexpr std::chrono::seconds kConnectLimit{20};

inline constexpr std::string_view kInvalidParameters =
    "Bluetooth Comm required parameters were not specified or are invalid";

std::string NotAllowedMessage(std::string_view address);
// "Could not connect to `<address>` Channel `<channel>` - Error at <step>: <code>"
std::string ConnectFailedMessage(std::string_view address, std::int32_t channel, std::string_view step, int code);
std::string InvalidAddressMessage(std::string_view address, std::int32_t channel);
std::string SendFailedMessage(int code);
std::string SendIncompleteMessage(int code);

}  // namespace bt

// The outcome of connecting: the connected descriptor, or the step that
// failed ("Socket", "Connect") and its errno.
struct TBtConnectResult {
    int fd = -1;
    std::string_view failedStep;
    int error = 0;
};

// Connects to a parsed address and channel; runs on the session's thread.
using TBtConnector = std::function<TBtConnectResult(std::uint64_t address, std::int32_t channel,
                                                    const TOpenContext& context)>;

// An RFCOMM stream socket of the kernel's Bluetooth stack.
TBtConnectResult ConnectRfcomm(std::uint64_t address, std::int32_t channel, const TOpenContext& context);

struct TBluetoothOptions {
    TBtConnector connect = ConnectRfcomm;
    TDeviceSessionLimits limits;
};

class TBluetoothHandler final : public TUtf8StreamSession {
public:
    TBluetoothHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher, server::TOperationCode code,
                      std::string id, boost::json::value data, TBluetoothOptions options = {});
    ~TBluetoothHandler() override;

    void Process() override;

private:
    void OnDeviceOpened() override;
    std::string QueueFullText() const override;
    std::string WriteFailedText(int error) const override;

    TBluetoothOptions options_;
};

}  // namespace kalv::devices
