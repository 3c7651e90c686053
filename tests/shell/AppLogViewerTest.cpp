#include "shell/AppLogViewer.h"

#include <gtest/gtest.h>

#include "QtTestApp.h"
#include "support/TestSupport.h"

namespace kalv::shell {
namespace {

TEST(AppLogViewerTest, AMissingLogIsReportedWithItsPath) {
    test::TestApplication();
    test::TTempDir folder;
    TAppLogViewer viewer("Calvane", folder / "gone.log");
    std::string shown;
    viewer.Open([&](TMessageIcon icon, const std::string&, const std::string& text) {
        EXPECT_EQ(icon, TMessageIcon::Information);
        shown = text;
    });
    EXPECT_EQ(shown, "Log file not found:\r\n" + (folder / "gone.log").string());
}

TEST(AppLogViewerTest, WithoutAPathTheLogBesideTheExecutableIsMeant) {
    const TAppLogViewer viewer("Calvane", {});
    EXPECT_EQ(viewer.LogFile().extension(), ".log");
    EXPECT_EQ(viewer.LogFile().stem(), "kalv_shell_tests");
}

}  // namespace
}  // namespace kalv::shell
