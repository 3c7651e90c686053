// What one instance reads from another over loopback TCP: frames of a type
// byte (2), a 32-bit big-endian length and a JSON text, whose values are found
// by plain text search and whose names are Base64. The input is the byte
// stream a peer sends (through a socket pair, as the router reads it); its
// first byte says whether the router has already taken the first type byte.
// Every frame received is read as the router reads requests.
//
// Checked: a frame's text is 1 to kMaxInstanceFrameLength bytes; a found text
// value holds no quote; Base64 gives back what it wrapped; a registration
// request built from the values found reads back the same values; a text sent
// as a frame is received unchanged.
#include "support/FuzzSupport.h"

#include "routing/InstanceProtocol.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace kalv;
using namespace kalv::server;

// All of a frame is in the socket before it is read: no read ever waits.
constexpr int kReadTimeoutMs = 1000;
// What one socket pair buffers without a reader.
constexpr std::size_t kMaxStreamBytes = 64 * 1024;

class TSocketPair {
public:
    TSocketPair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) fuzz::Fail("socketpair failed");
    }
    ~TSocketPair() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    TSocketPair(const TSocketPair&) = delete;
    TSocketPair& operator=(const TSocketPair&) = delete;

    int Reader() const { return fds_[0]; }
    int Writer() const { return fds_[1]; }
    // Writes everything and ends the stream, so that reads past it see the end.
    void WriteAndEnd(std::string_view bytes) {
        if (!bytes.empty() && !SendAll(Writer(), bytes.data(), bytes.size(), kReadTimeoutMs)) {
            fuzz::Fail("the socket pair did not take the stream");
        }
        ::shutdown(Writer(), SHUT_WR);
    }

private:
    int fds_[2] = {-1, -1};
};

void CheckBase64(std::string_view text) {
    if (Base64DecodeText(Base64EncodeText(text)) != text) fuzz::Fail("Base64 did not give back its text");
}

// The request, read as the router's receiving side reads it.
void ReadRequest(const std::string& text) {
    const std::string action = FindTextValue(text, "action");
    const std::string sid = FindTextValue(text, "sid");
    const std::uint64_t port = FindNumberValue(text, "port");
    const TUserInfo user{sid, Base64DecodeText(FindTextValue(text, "user")),
                         Base64DecodeText(FindTextValue(text, "domain"))};
    for (const std::string& value : {action, sid}) {
        if (value.find('"') != std::string::npos) fuzz::Fail("a found text value holds a quote");
    }
    CheckBase64(user.user);
    CheckBase64(text);

    const int sentPort = static_cast<int>(port % 65536);
    const std::string request = MakeRegInstanceRequest(sentPort, user);
    if (FindTextValue(request, "sid") != sid || FindNumberValue(request, "port") != static_cast<std::uint64_t>(sentPort) ||
        Base64DecodeText(FindTextValue(request, "user")) != user.user ||
        Base64DecodeText(FindTextValue(request, "domain")) != user.domain) {
        fuzz::Fail("a registration request does not read back its values");
    }
}

void CheckRoundTrip(const std::string& text) {
    TSocketPair pair;
    if (!SendFramedMessage(pair.Writer(), text)) fuzz::Fail("a frame that was received could not be sent");
    ::shutdown(pair.Writer(), SHUT_WR);
    std::string received;
    if (!ReceiveFramedMessage(pair.Reader(), received, 0, kReadTimeoutMs) || received != text) {
        fuzz::Fail("a frame did not come back unchanged");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > kMaxStreamBytes) return 0;
    // 1: the router has read the type byte itself, as its serving loop does.
    const std::uint8_t firstByte = (data[0] & 1) != 0 ? kInstanceFrameType : 0;
    TSocketPair pair;
    pair.WriteAndEnd(fuzz::AsText(data + 1, size - 1));
    std::string text;
    for (std::uint8_t typeByte = firstByte; ReceiveFramedMessage(pair.Reader(), text, typeByte, kReadTimeoutMs);
         typeByte = 0) {
        if (text.empty() || text.size() > kMaxInstanceFrameLength) fuzz::Fail("a frame's text has no allowed length");
        ReadRequest(text);
        CheckRoundTrip(text);
    }
    return 0;
}
