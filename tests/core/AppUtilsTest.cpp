#include "core/AppUtils.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace kalv {
namespace {

using test::TEnvGuard;

TEST(AppUtilsFolders, DataSubFolderIsLowerCasedCompanyThenProduct) {
    EXPECT_EQ(GetDataSubFolder(), "/.ostervane/kalv/");
}

TEST(AppUtilsFolders, LocalAppDataFollowsXdgDataHome) {
    const struct {
        std::optional<std::string> xdgDataHome;
        std::string expected;
    } cases[] = {
        {"/srv/data", "/srv/data"},
        {"/srv/data/", "/srv/data"},
        {std::nullopt, "/home/tester/.local/share"},
        {"", "/home/tester/.local/share"},
        {"relative/data", "/home/tester/.local/share"},
    };
    TEnvGuard home("HOME", "/home/tester");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdgDataHome.value_or("(unset)"));
        TEnvGuard xdg("XDG_DATA_HOME", c.xdgDataHome);
        EXPECT_EQ(GetLocalAppDataDir(), c.expected);
    }
}

TEST(AppUtilsFolders, LocalAppDataWithoutHomeUsesThePasswordDatabase) {
    TEnvGuard home("HOME", std::nullopt);
    TEnvGuard xdg("XDG_DATA_HOME", std::nullopt);
    const std::string dir = GetLocalAppDataDir();
    EXPECT_EQ(dir.front(), '/');
    EXPECT_TRUE(dir.ends_with("/.local/share")) << dir;
}

TEST(AppUtilsFolders, UserAndMachineFoldersEndInTheSubFolder) {
    TEnvGuard xdg("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(GetUserDataDir(), "/srv/data/.ostervane/kalv/");
    EXPECT_EQ(GetProgramDataDir(), "/var/lib");
    EXPECT_EQ(GetMachineDataDir(), "/var/lib/.ostervane/kalv/");
}

}  // namespace
}  // namespace kalv
