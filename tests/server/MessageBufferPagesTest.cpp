// The pages a large message is received into.
#include "server/MessageBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using kalv::server::TMessageBuffer;

namespace {

// The VmFlags of every mapping of this process that overlaps [begin, end),
// from /proc/self/smaps ("hg": advised to use huge pages).
std::vector<std::string> FlagsOfMappings(std::uintptr_t begin, std::uintptr_t end) {
    std::ifstream smaps("/proc/self/smaps");
    std::vector<std::string> flags;
    bool overlaps = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long long first = 0, last = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &first, &last) == 2 && line.find(':') > line.find(' ')) {
            overlaps = first < end && begin < last;
        } else if (overlaps && line.rfind("VmFlags:", 0) == 0) {
            flags.push_back(line);
        }
    }
    return flags;
}

}  // namespace

// On virtual machines whose freed memory goes back to the host, the first
// touch of a huge page zeroes 2 MB at host speed, far slower than the message
// arrives: a large message is received into ordinary pages.
TEST(MessageBufferPages, LargeMessagesGetNoHugePageAdvice) {
    constexpr std::size_t kAnnounced = 64 * 1024 * 1024;
    TMessageBuffer buffer;
    buffer.prepare(1000);
    buffer.commit(1000);
    buffer.ExpectMore(kAnnounced);
    ASSERT_GE(buffer.capacity(), kAnnounced);

    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data()[0].data());
    const std::vector<std::string> flags = FlagsOfMappings(begin, begin + buffer.capacity());
    ASSERT_FALSE(flags.empty()) << "no mapping of the buffer in /proc/self/smaps";
    for (const std::string& line : flags) {
        std::istringstream words(line.substr(line.find(':') + 1));
        for (std::string flag; words >> flag;) EXPECT_NE(flag, "hg") << line;
    }
}
