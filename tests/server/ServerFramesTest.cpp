#include "server/ServerFrames.h"

#include <gtest/gtest.h>

#include <string>

namespace kalv::server {
namespace {

struct TFrameCase {
    bool text;
    std::size_t payloadSize;
    std::string header;  // what precedes the payload
};

// Each length form at its edges (RFC 6455, section 5.2): 7 bits up to 125,
// then 16 bits up to 65535, then 64 bits.
TEST(ServerFramesTest, EachLengthFormAtItsEdges) {
    const TFrameCase cases[] = {
        {true, 0, std::string("\x81\x00", 2)},
        {true, 125, "\x81\x7d"},
        {true, 126, std::string("\x81\x7e\x00\x7e", 4)},
        {false, 65535, "\x82\x7e\xff\xff"},
        {false, 65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const TFrameCase& c : cases) {
        const std::string payload(c.payloadSize, 'p');
        std::string out = "before";
        AppendServerFrame(out, c.text, payload);
        EXPECT_EQ(out, "before" + c.header + payload) << "payload of " << c.payloadSize;
    }
}

}  // namespace
}  // namespace kalv::server
