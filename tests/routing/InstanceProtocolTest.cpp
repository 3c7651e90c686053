/*
 * Checks the framing of instance messages, the Base64 and text-search helpers, the request texts,
 * and the lookup of the process's own user. The frame tests pass bytes through a connected socket
 * pair, so that either end can be driven by hand and the unread remainder inspected. Where a frame
 * may exceed a socket buffer, one side runs in its own thread and is joined before the results are
 * compared. Length limits are probed just inside and just outside.
 */
#include "routing/InstanceProtocol.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "core/AppUtils.h"

namespace kalv::server {
namespace {

// A connected pair of stream sockets; the codec only needs a byte stream.
class TSocketPair {
public:
    TSocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
    ~TSocketPair() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int Sender() const { return fds_[0]; }
    int Receiver() const { return fds_[1]; }

    void Write(const std::string& bytes) const {
        ASSERT_TRUE(SendAll(Sender(), bytes.data(), bytes.size()));
    }
    // What is waiting on the receiving side, without waiting for more.
    std::string Pending() const {
        std::string out;
        char buffer[4096];
        ssize_t got = 0;
        // With MSG_DONTWAIT, recv gives -1 once the buffer is drained and 0 at end of stream;
        // either one ends the loop.
        while ((got = ::recv(Receiver(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }

private:
    int fds_[2] = {-1, -1};
};

// Builds the five header bytes, most significant length byte first: 1048576 is 0x00100000 and
// becomes 02 00 10 00 00.
std::string Header(std::uint32_t length) {
    return std::string{'\x02', static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                       static_cast<char>(length >> 8), static_cast<char>(length)};
}

TEST(InstanceFrameTest, SendsTheTypeByteTheBigEndianLengthAndTheText) {
    TSocketPair pair;
    ASSERT_TRUE(SendFramedMessage(pair.Sender(), "abcdefg"));
    // The explicit 12 (1 + 4 + 7) keeps the zero bytes in the string, and the split literal stops
    // \x07 from swallowing the hex digits that start "abcdefg".
    EXPECT_EQ(pair.Pending(), std::string("\x02\x00\x00\x00\x07" "abcdefg", 12));
}

// Each length is sent, then received, with the receiver reading concurrently
// so that a full frame never waits on a full socket buffer.
TEST(InstanceFrameTest, SendsAndReceivesOnlyLengthsFromOneToOneMebibyte) {
    struct TCase {
        std::size_t length;
        bool accepted;
    };
    const TCase cases[] = {{0, false}, {1, true}, {1048576, true}, {1048577, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        TSocketPair pair;
        const std::string text(c.length, 'j');
        std::string received;
        bool receivedOk = false;
        std::thread reader([&] { receivedOk = ReceiveFramedMessage(pair.Receiver(), received, 0, 2000); });
        const bool sent = SendFramedMessage(pair.Sender(), text);
        if (!sent) {
            ::shutdown(pair.Sender(), SHUT_WR);  // ends the reader's wait
        }
        // The join orders the reader's writes to receivedOk and received before the checks below.
        reader.join();
        EXPECT_EQ(sent, c.accepted);
        EXPECT_EQ(receivedOk, c.accepted);
        EXPECT_EQ(received.size(), c.accepted ? c.length : 0);
        EXPECT_EQ(received, c.accepted ? text : std::string());
    }
}

TEST(InstanceFrameTest, RefusesAnnouncedLengthsOutsideTheLimitWithoutReadingOn) {
    struct TCase {
        std::uint32_t length;
        bool accepted;
    };
    // 0x80000000 would turn negative in a signed 32-bit length and so pass a plain upper limit.
    const TCase cases[] = {{0, false}, {1, true}, {1048576, true}, {1048577, false}, {0x80000000, false}};
    for (const auto& c : cases) {
        // 0 means that the type byte is still to be read from the socket, 2 that the caller has
        // already taken it.
        for (const std::uint8_t firstByte : {std::uint8_t{0}, std::uint8_t{2}}) {
            SCOPED_TRACE(testing::Message() << "length " << c.length << ", type byte read: " << int{firstByte});
            TSocketPair pair;
            const std::string header = Header(c.length);
            // With the type byte already taken, only the length is on the wire.
            pair.Write(firstByte == 2 ? header.substr(1) : header);
            const std::string payload(c.accepted ? c.length : 16, 'p');
            // A payload of 1 MiB may not fit the socket buffer, so the write has to overlap with
            // the read.
            std::thread writer([&] { pair.Write(payload); });
            std::string text;
            const bool ok = ReceiveFramedMessage(pair.Receiver(), text, firstByte, 2000);
            writer.join();
            EXPECT_EQ(ok, c.accepted);
            EXPECT_EQ(text, c.accepted ? payload : std::string());
            // A refused header leaves what follows it unread.
            EXPECT_EQ(pair.Pending(), c.accepted ? std::string() : payload);
        }
    }
}

TEST(InstanceFrameTest, RefusesAWrongTypeByte) {
    TSocketPair pair;
    pair.Write("\x03\x00\x00\x00\x01x");
    std::string text;
    EXPECT_FALSE(ReceiveFramedMessage(pair.Receiver(), text, 0, 1000));
    EXPECT_FALSE(ReceiveFramedMessage(pair.Receiver(), text, 5, 1000));
    EXPECT_FALSE(ReceiveFramedMessage(-1, text, 0, 1000));
}

TEST(InstanceFrameTest, APeerThatStallsAfterTheHeaderTimesOut) {
    TSocketPair pair;
    pair.Write(Header(10) + "abc");
    std::string text;
    // 3 of the 10 announced bytes arrive and the sender stays open, so the 200 ms limit has to end
    // the wait; the partial "abc" must not be handed out.
    EXPECT_FALSE(ReceiveFramedMessage(pair.Receiver(), text, 0, 200));
    EXPECT_EQ(text, "");
}

TEST(InstanceFrameTest, AClosedPeerEndsTheRead) {
    TSocketPair pair;
    pair.Write(Header(10) + "abc");
    ::shutdown(pair.Sender(), SHUT_WR);
    std::string text;
    EXPECT_FALSE(ReceiveFramedMessage(pair.Receiver(), text, 0, 5000));
}

TEST(InstanceBase64Test, EncodesAndDecodesStandardBase64) {
    // One, two and three input bytes give two, one and no padding signs. FF 00 FE splits into the
    // values 63, 48, 3 and 62, which covers both '/' and '+'; its zero byte makes the explicit
    // length necessary.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
        {"J\xC3\xBCrgen", "SsO8cmdlbg=="}, {std::string("\xFF\x00\xFE", 3), "/wD+"}};
    for (const auto& [plain, encoded] : cases) {
        SCOPED_TRACE(encoded);
        EXPECT_EQ(Base64EncodeText(plain), encoded);
        EXPECT_EQ(Base64DecodeText(encoded), plain);
    }
}

TEST(InstanceBase64Test, DecodingSkipsCharactersOutsideTheAlphabet) {
    EXPECT_EQ(Base64DecodeText("Zm9v\r\nYmFy"), "foobar");
    // Without '!' and '*' eight characters remain, and the padding after them adds nothing.
    EXPECT_EQ(Base64DecodeText("Zm9v!Ym*Fy=="), "foobar");
    EXPECT_EQ(Base64DecodeText("\"}"), "");
}

TEST(InstanceTextSearchTest, ReadsValuesByPlainTextSearch) {
    struct TCase {
        const char* text;
        const char* key;
        const char* textValue;
        std::uint64_t numberValue;
    };
    // Both searches run on each row. The text search wants a quote right after the colon and the
    // number search a digit, so "29017" in quotes counts as number 0. Digits end at the first
    // other character (12ab gives 12), and a number too large for 64 bits is held at the maximum.
    const TCase cases[] = {
        {R"({"action":"reg_instance","port":29017})", "action", "reg_instance", 0},
        {R"({"action":"reg_instance","port":29017})", "port", "", 29017},
        {R"({"port":12ab})", "port", "", 12},
        {R"({"port":"29017"})", "port", "29017", 0},
        {R"({"port":-5})", "port", "", 0},
        {R"({"sid": "1000"})", "sid", "", 0},    // a blank after the colon hides the value
        {R"({"action": "x"})", "action", "", 0},
        {R"({"sid":"1000)", "sid", "1000", 0},    // no closing quote: up to the end
        {R"({"other":"1"})", "sid", "", 0},
        {R"({"port":99999999999999999999999})", "port", "", UINT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FindTextValue(c.text, c.key), c.textValue);
        EXPECT_EQ(FindNumberValue(c.text, c.key), c.numberValue);
    }
}

TEST(InstanceRequestTest, BuildsTheRequestTextsWithoutBlanks) {
    // The order is SID, user, domain. User and domain travel as Base64 while the SID stays plain.
    const TUserInfo user{"1001", "anna", "desk-7"};
    EXPECT_EQ(MakeRegInstanceRequest(29017, user),
              R"({"action":"reg_instance","port":29017,"user":"YW5uYQ==","domain":"ZGVzay03","sid":"1001"})");
    EXPECT_EQ(MakeCheckHealthRequest("1001"), R"({"action":"check_health_instance","sid":"1001"})");
    EXPECT_EQ(MakeUnregInstanceRequest(29017), R"({"action":"unreg_instance","port":29017})");
}

TEST(InstanceUserTest, TheProcessUserIsTheEffectiveUidWithItsAccountAndTheHostName) {
    const TUserInfo info = GetProcessUserInfo();
    EXPECT_EQ(info.SID, std::to_string(::geteuid()));
    // A uid without an account entry gives null, and the user name is then expected to be empty.
    const passwd* entry = ::getpwuid(::geteuid());
    EXPECT_EQ(info.user, entry ? entry->pw_name : "");
    EXPECT_EQ(info.domain, GetLocalComputerName());
    EXPECT_FALSE(info.domain.empty());
}

}  // namespace
}  // namespace kalv::server
