#include "shell/AppLogViewer.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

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

// The log is opened with xdg-open; when that fails (no program for text
// files on this desktop, or no xdg-open at all) the user is told where the
// log is. xdg-open here is a script in a folder of the test's own.
TEST(AppLogViewerTest, WhenNoProgramOpensTheLogItsPathIsShown) {
    test::TestApplication();
    const struct {
        const char* name;
        std::optional<std::string> opener;  // the script's body; none: no xdg-open on the path
        bool shown;
    } cases[] = {
        {"opened", "echo \"$1\" > \"${0%/*}/asked\"\nexit 0\n", false},
        {"no program for text files",
         "echo \"$1\" > \"${0%/*}/asked\"\necho 'x-terminal-emulator: not found' >&2\nexit 3\n", true},
        {"no xdg-open", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TTempDir folder;
        const auto log = folder / "kalv.log";
        test::WriteFile(log, " [2024-05-01 13:45:10.123 Info] started\r\n");
        const auto bin = folder / "bin";
        std::filesystem::create_directory(bin);
        if (c.opener) {
            test::WriteFile(bin / "xdg-open", "#!/bin/sh\n" + *c.opener);
            std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        }
        test::TEnvGuard path("PATH", bin.string());

        std::optional<std::string> shown;
        TAppLogViewer("Calvane", log).Open([&](TMessageIcon icon, const std::string& title, const std::string& text) {
            EXPECT_EQ(icon, TMessageIcon::Information);
            EXPECT_EQ(title, "Calvane");
            shown = text;
        });
        // The opener runs on its own; its process object goes once it ended.
        EXPECT_TRUE(QTest::qWaitFor([] { return QCoreApplication::instance()->findChildren<QProcess*>().isEmpty(); }));
        if (c.opener) {
            EXPECT_EQ(test::ReadFile(bin / "asked"), log.string() + "\n");
        }
        if (c.shown) {
            EXPECT_EQ(shown, "No program could open the log file:\r\n" + log.string());
        } else {
            EXPECT_EQ(shown, std::nullopt);
        }
    }
}

TEST(AppLogViewerTest, WithoutAPathTheLogBesideTheExecutableIsMeant) {
    const TAppLogViewer viewer("Calvane", {});
    EXPECT_EQ(viewer.LogFile().extension(), ".log");
    EXPECT_EQ(viewer.LogFile().stem(), "kalv_shell_tests");
}

}  // namespace
}  // namespace kalv::shell
