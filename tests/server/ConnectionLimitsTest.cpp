// The limits the listener keeps to: the descriptor limit raised at start, the
// headroom under it, and log lines about refused connections at most once a
// second.
#include "server/SocketUtils.h"

#include <sys/resource.h>

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

namespace kalv::server {
namespace {

using namespace std::chrono_literals;

TEST(LogRateLimitTest, OneLineASecondSaysHowManyWereHeldBack) {
    TLogRateLimit limit;
    const auto start = TLogRateLimit::TClock::now();
    struct TRow {
        std::chrono::milliseconds at;
        std::optional<std::size_t> passed;
    };
    // A passed line carries the number held back since the one before it. The lines at 100 and 999
    // ms are held, so the one at 1000 ms, exactly a second after the first, passes with 2; 1500 ms
    // is held and counted at 5000 ms, and by 9000 ms the count is back to 0. The times are handed
    // in, so nothing sleeps.
    const TRow rows[] = {
        {0ms, 0},    {100ms, std::nullopt}, {999ms, std::nullopt}, {1000ms, 2},
        {1500ms, std::nullopt}, {5000ms, 1}, {9000ms, 0},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.at.count());
        EXPECT_EQ(limit.Pass(start + row.at), row.passed);
    }
}

TEST(DescriptorLimitTest, TheHeadroomUnderTheLimitIsKeptFree) {
    const auto limit = static_cast<int>(DescriptorLimit());
    ASSERT_GT(limit, kDescriptorHeadroom);
    struct TRow {
        int fd;
        bool near;
    };
    // The headroom begins at limit - kDescriptorHeadroom itself; one below is still free. A
    // descriptor of -1 is no descriptor and never near.
    const TRow rows[] = {
        {3, false},
        {limit - kDescriptorHeadroom - 1, false},
        {limit - kDescriptorHeadroom, true},
        {limit - 1, true},
        {-1, false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.fd);
        EXPECT_EQ(IsNearDescriptorLimit(row.fd), row.near);
    }
}

TEST(DescriptorLimitTest, TheSoftLimitIsRaisedToTheHardLimit) {
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max <= 256) {
        GTEST_SKIP() << "the hard limit leaves nothing to raise";
    }
    rlimit lowered = original;
    // Only the soft limit is lowered: an unprivileged process could not raise the hard one again.
    lowered.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(RaiseDescriptorLimit(), original.rlim_max);
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, original.rlim_max);
    // The limit belongs to the whole process, so later tests would inherit the change.
    setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
}  // namespace kalv::server
