#include "core/SessionUtils.h"

#include "support/TestSupport.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kalv {
namespace {

TEST(SessionUtils, UserSidIsTheEffectiveUidAsText) {
    EXPECT_EQ(CurrentUserSid(), std::to_string(geteuid()));
    EXPECT_EQ(GetCurrentUserSid(), CurrentUserSid());
}

TEST(SessionUtils, UserSidFollowsTheEffectiveUserNotTheRealOne) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to change users";
    }
    // In a child process, so that this process keeps its user.
    EXPECT_EXIT(
        {
            if (setresuid(0, 65534, 0) != 0) std::_Exit(2);
            std::_Exit(GetCurrentUserSid() == "65534" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SessionUtils, UserHiveIsAlwaysLoaded) {
    EXPECT_TRUE(IsUserHiveLoaded());
}

class UserRegistryKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        const passwd* entry = getpwuid(geteuid());
        if (!entry || !entry->pw_dir || !std::filesystem::is_directory(entry->pw_dir)) {
            GTEST_SKIP() << "the test user has no home folder";
        }
        home_ = entry->pw_dir;
    }

    std::string home_;
};

TEST_F(UserRegistryKeyTest, EmptySubKeyOpensTheUsersHomeFolder) {
    std::string key = "stale";
    EXPECT_EQ(OpenUserRegistryKey("", R_OK | X_OK, key), 0);
    EXPECT_EQ(key, home_);
}

TEST_F(UserRegistryKeyTest, FollowsThePasswordDatabaseNotHome) {
    test::TTempDir otherHome;
    const std::string subKey = "kalv-session-test-" + std::to_string(getpid());
    std::filesystem::create_directory(otherHome / subKey);
    test::TEnvGuard home("HOME", otherHome.Path().string());

    std::string key = "stale";
    EXPECT_EQ(OpenUserRegistryKey(subKey, F_OK, key), ENOENT);
    EXPECT_EQ(key, "");
    EXPECT_EQ(OpenUserRegistryKey("", F_OK, key), 0);
    EXPECT_EQ(key, home_);
}

}  // namespace
}  // namespace kalv
