// The instance protocol that the instances of different users' sessions speak
// with each other over loopback TCP: one JSON text behind a type byte (2) and a
// 32-bit big-endian length, the Base64 wrapping of names carried in it, the
// plain text search the receiving side reads values with, and the identity of
// the process's own user.
//
// Plain socket descriptors, blocking or not: every wait goes through poll()
// with a time limit, so a silent peer never holds a thread for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kalv::server {

inline constexpr std::uint8_t kInstanceFrameType = 2;
inline constexpr std::size_t kInstanceFrameHeaderSize = 5;
inline constexpr std::uint32_t kMaxInstanceFrameLength = 0x100000;
// A peer that takes no bytes for this long is given up.
inline constexpr int kInstanceSendTimeoutMs = 5000;

// Who runs an instance. On Linux: the effective uid as decimal text (the key
// the instances compare), the account name from the password database, and the
// machine's host name in the place of the account's domain.
struct TUserInfo {
    std::string SID;
    std::string user;
    std::string domain;
};

// The user of the running process; a field that cannot be found stays empty.
TUserInfo GetProcessUserInfo();

// Sends every byte; false on an error, a closed peer, or when the peer takes
// nothing for timeoutMs.
bool SendAll(int fd, const void* buffer, std::size_t count, int timeoutMs = kInstanceSendTimeoutMs);

// Receives exactly count bytes within timeoutMs; false on an error, a closed
// peer or the time running out.
bool ReceiveAll(int fd, void* buffer, std::size_t count, int timeoutMs);

// One frame. An empty text, or one above kMaxInstanceFrameLength bytes, is not sent.
bool SendFramedMessage(int fd, std::string_view text);

// One frame. firstByte 2 means the caller has already taken the type byte, so
// only the length follows; 0 means the whole header is still to be read. The
// header read and the payload read each get the full timeout. A bad type byte
// or a length outside 1..kMaxInstanceFrameLength gives false without reading on.
bool ReceiveFramedMessage(int fd, std::string& text, std::uint8_t firstByte, int timeoutMs);

// Standard Base64 (RFC 4648 alphabet, "=" padding). Decoding skips every
// character outside the alphabet.
std::string Base64EncodeText(std::string_view text);
std::string Base64DecodeText(std::string_view text);

// The receiving side reads values by plain text search, not with a JSON
// parser, so blanks are not tolerated: the string value of key is the text
// after "key":" up to the next double quote (empty when absent); the number
// value is the run of digits after "key": (0 when absent or without a digit;
// a run too long for 64 bits gives UINT64_MAX).
std::string FindTextValue(std::string_view text, std::string_view key);
std::uint64_t FindNumberValue(std::string_view text, std::string_view key);

// The requests, built without blanks.
std::string MakeRegInstanceRequest(int port, const TUserInfo& user);
std::string MakeCheckHealthRequest(std::string_view sid);
std::string MakeUnregInstanceRequest(int port);

inline constexpr std::string_view kActionRegInstance = "reg_instance";
inline constexpr std::string_view kActionCheckHealth = "check_health_instance";
inline constexpr std::string_view kActionUnregInstance = "unreg_instance";

inline constexpr std::string_view kReplyRegistered = R"({"action":"reg_instance","status":"ok"})";
inline constexpr std::string_view kReplyMissingFields =
    R"({"action":"reg_instance","status":"error","reason":"missing_fields"})";
inline constexpr std::string_view kReplyNotOwner = R"({"action":"reg_instance","status":"error","reason":"not_owner"})";
inline constexpr std::string_view kReplyNotMaster =
    R"({"action":"reg_instance","status":"error","reason":"not_master"})";
inline constexpr std::string_view kReplyHealthy = R"({"action":"check_health_instance","status":"ok"})";
inline constexpr std::string_view kReplyRemoved = R"({"action":"check_health_instance","status":"removed"})";

// What the requesting side looks for in a reply.
inline constexpr std::string_view kStatusOkText = R"("status":"ok")";
inline constexpr std::string_view kStatusRemovedText = R"("status":"removed")";

}  // namespace kalv::server
