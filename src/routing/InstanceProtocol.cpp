/*
 * Carries the messages between instances over a socket and builds and reads their text.
 * SendFramedMessage and ReceiveFramedMessage put a five-byte header before each text and move both
 * through SendAll and ReceiveAll, which wait in WaitReady so that a silent peer costs a limited
 * time. The request builders write compact JSON that FindTextValue and FindNumberValue can search,
 * with user and domain names wrapped in Base64. Nothing here keeps state between calls, and
 * closing a descriptor is left to the caller.
 */
#include "routing/InstanceProtocol.h"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <vector>

#include "core/AppUtils.h"
#include "core/SessionUtils.h"

namespace kalv::server {

namespace {

using TClock = std::chrono::steady_clock;

// Waits for the descriptor to become ready for events within what is left of
// the deadline; false when the time is up or poll fails.
bool WaitReady(int fd, short events, TClock::time_point deadline) {
    for (;;) {
        // The time left is worked out again on each round, so a wait broken off by a signal does
        // not start the full time anew. Less than one whole millisecond left rounds down to 0 and
        // counts as time up.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready > 0) {
            return true;  // errors and hang-ups show up in the following call
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

bool IsRetryable(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

std::string AccountName(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A uid without an account is not an error to getpwuid_r: it returns 0 and leaves found null.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return {};
    }
    return found->pw_name;
}

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

TUserInfo GetProcessUserInfo() {
    TUserInfo info;
    info.SID = GetCurrentUserSid();
    info.user = AccountName(::geteuid());
    info.domain = GetLocalComputerName();
    return info;
}

bool SendAll(int fd, const void* buffer, std::size_t count, int timeoutMs) {
    const auto* next = static_cast<const char*>(buffer);
    while (count > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would by default end the process.
        const ssize_t sent = ::send(fd, next, count, MSG_NOSIGNAL);
        if (sent > 0) {
            next += sent;
            count -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && !IsRetryable(errno)) {
            return false;
        }
        // The deadline restarts after every byte taken: it limits a stalled
        // peer, not a slow one.
        if (!WaitReady(fd, POLLOUT, TClock::now() + std::chrono::milliseconds(timeoutMs))) {
            return false;
        }
    }
    return true;
}

bool ReceiveAll(int fd, void* buffer, std::size_t count, int timeoutMs) {
    // One deadline covers all count bytes, so a peer that sends a byte now and then cannot stretch
    // the wait, unlike in SendAll.
    const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
    auto* next = static_cast<char*>(buffer);
    while (count > 0) {
        if (!WaitReady(fd, POLLIN, deadline)) {
            return false;
        }
        // MSG_DONTWAIT keeps a blocking descriptor from hanging here should poll's readiness prove
        // false; the loop then waits again.
        const ssize_t got = ::recv(fd, next, count, MSG_DONTWAIT);
        if (got > 0) {
            next += got;
            count -= static_cast<std::size_t>(got);
        } else if (got == 0 || !IsRetryable(errno)) {
            return false;  // closed by the peer, or a real error
        }
    }
    return true;
}

bool SendFramedMessage(int fd, std::string_view text) {
    if (fd < 0 || text.empty() || text.size() > kMaxInstanceFrameLength) {
        return false;
    }
    // The length goes out high byte first: a text of 300 bytes gets the header 2, 0, 0, 1, 44.
    const auto length = static_cast<std::uint32_t>(text.size());
    const std::array<std::uint8_t, kInstanceFrameHeaderSize> header{
        kInstanceFrameType, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    return SendAll(fd, header.data(), header.size()) && SendAll(fd, text.data(), text.size());
}

bool ReceiveFramedMessage(int fd, std::string& text, std::uint8_t firstByte, int timeoutMs) {
    text.clear();
    if (fd < 0) {
        return false;
    }
    std::array<std::uint8_t, kInstanceFrameHeaderSize> header{};
    if (firstByte == kInstanceFrameType) {
        if (!ReceiveAll(fd, header.data() + 1, header.size() - 1, timeoutMs)) {
            return false;
        }
    } else if (firstByte == 0) {
        if (!ReceiveAll(fd, header.data(), header.size(), timeoutMs) || header[0] != kInstanceFrameType) {
            return false;
        }
    } else {
        return false;
    }
    const std::uint32_t length = (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
                                 (std::uint32_t{header[3]} << 8) | std::uint32_t{header[4]};
    // Checked before the payload is allocated, so a peer's length field cannot ask for more than 1
    // MiB.
    if (length == 0 || length > kMaxInstanceFrameLength) {
        return false;
    }
    std::string payload(length, '\0');
    if (!ReceiveAll(fd, payload.data(), payload.size(), timeoutMs)) {
        return false;
    }
    text = std::move(payload);
    return true;
}

std::string Base64EncodeText(std::string_view text) {
    std::string out;
    out.reserve((text.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= text.size(); i += 3) {
        // The casts to an unsigned byte stop characters above 127 from spreading their sign into
        // the group. "Man" gives 0x4D616E, which the shifts 18, 12, 6 and 0 cut into "TWFu".
        const std::uint32_t group = (std::uint32_t{static_cast<std::uint8_t>(text[i])} << 16) |
                                    (std::uint32_t{static_cast<std::uint8_t>(text[i + 1])} << 8) |
                                    std::uint32_t{static_cast<std::uint8_t>(text[i + 2])};
        for (int shift = 18; shift >= 0; shift -= 6) {
            out += kBase64Alphabet[(group >> shift) & 0x3F];
        }
    }
    const std::size_t rest = text.size() - i;
    if (rest > 0) {
        // One byte left over gives two characters and two signs of padding, "M" to "TQ=="; two
        // give three and one, "Ma" to "TWE=".
        std::uint32_t group = std::uint32_t{static_cast<std::uint8_t>(text[i])} << 16;
        if (rest == 2) {
            group |= std::uint32_t{static_cast<std::uint8_t>(text[i + 1])} << 8;
        }
        out += kBase64Alphabet[(group >> 18) & 0x3F];
        out += kBase64Alphabet[(group >> 12) & 0x3F];
        out += rest == 2 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::string Base64DecodeText(std::string_view text) {
    std::string out;
    std::uint32_t bits = 0;
    int bitCount = 0;
    for (const char c : text) {
        const auto value = kBase64Alphabet.find(c);
        if (value == std::string_view::npos) {
            continue;  // padding, line breaks and anything else
        }
        // Only the lowest bitCount bits still wait for output; older ones drift off the top. For
        // "TWFu", T and W make 12 bits, of which 8 come out as "M" and 4 stay.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            out += static_cast<char>((bits >> bitCount) & 0xFF);
        }
    }
    return out;
}

std::string FindTextValue(std::string_view text, std::string_view key) {
    const std::string marker = "\"" + std::string(key) + "\":\"";
    const auto start = text.find(marker);
    if (start == std::string_view::npos) {
        return {};
    }
    const auto valueStart = start + marker.size();
    const auto end = text.find('"', valueStart);
    return std::string(text.substr(valueStart, end == std::string_view::npos ? std::string_view::npos : end - valueStart));
}

std::uint64_t FindNumberValue(std::string_view text, std::string_view key) {
    const std::string marker = "\"" + std::string(key) + "\":";
    const auto start = text.find(marker);
    if (start == std::string_view::npos) {
        return 0;
    }
    std::uint64_t value = 0;
    for (auto i = start + marker.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tests value * 10 + digit for overflow without computing it: at 1844674407370955161 a
        // digit 5 still fits, giving the largest 64-bit value, while a 6 ends the search with that
        // maximum.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return std::numeric_limits<std::uint64_t>::max();
        }
        value = value * 10 + digit;
    }
    return value;
}

std::string MakeRegInstanceRequest(int port, const TUserInfo& user) {
    // Base64 text holds no quote or backslash, so the names need no escaping and cannot end their
    // value early for FindTextValue; the SID is written as it is.
    return R"({"action":"reg_instance","port":)" + std::to_string(port) + R"(,"user":")" +
           Base64EncodeText(user.user) + R"(","domain":")" + Base64EncodeText(user.domain) + R"(","sid":")" +
           user.SID + R"("})";
}

std::string MakeCheckHealthRequest(std::string_view sid) {
    return R"({"action":"check_health_instance","sid":")" + std::string(sid) + R"("})";
}

std::string MakeUnregInstanceRequest(int port) {
    return R"({"action":"unreg_instance","port":)" + std::to_string(port) + "}";
}

}  // namespace kalv::server
