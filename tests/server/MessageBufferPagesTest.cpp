// The pages a large message is received into.
#include "server/MessageBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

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

// How many of the pages that lie wholly inside [begin, begin + size) are in memory.
std::size_t ResidentPages(const void* begin, std::size_t size) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(begin) + size) / page * page;
    if (end <= first) return 0;
    std::vector<unsigned char> resident((end - first) / page);
    if (::mincore(reinterpret_cast<void*>(first), end - first, resident.data()) != 0) return resident.size();
    std::size_t count = 0;
    for (const unsigned char flags : resident) count += flags & 1;
    return count;
}

}  // namespace

// The room handed to a reader is never filled first: the reader writes every
// byte of it. The pages of a large message come into memory as its bytes
// arrive, a batch ahead of them at most: a page announcing a large message and
// sending little costs little.
TEST(MessageBufferPages, OnlyTheRoomJustAheadOfTheReaderIsInMemory) {
    constexpr std::size_t kAnnounced = 64 * 1024 * 1024;
    // A batch, and where huge pages are always on, the 2 MB pages around it.
    constexpr std::size_t kAhead = 4 * 1024 * 1024;
    const auto pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    TMessageBuffer buffer;
    buffer.ExpectMore(kAnnounced);
    const auto room = buffer.prepare(kAnnounced)[0];
    EXPECT_LE(ResidentPages(room.data(), room.size()) * pageSize, kAhead);

    constexpr std::size_t kWritten = 8 * 1024 * 1024;
    std::memset(room.data(), 'x', kWritten);
    buffer.commit(kWritten);
    const auto rest = buffer.prepare(kAnnounced - kWritten)[0];
    EXPECT_LE(ResidentPages(rest.data(), rest.size()) * pageSize, kAhead);
}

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
