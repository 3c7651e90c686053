#include "shell/SingleInstance.h"

#include "core/AppIdentity.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using kalv::test::TEnvGuard;
using kalv::test::TTempDir;

namespace kalv::shell {
namespace {

// Runs the body in a child process and returns its exit code.
template <typename TBody>
int InChildProcess(TBody body) {
    const pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int TryInOtherProcess(const fs::path& lockFile) {
    return InChildProcess([&] { return TSingleInstance(lockFile).TryAcquire() ? 0 : 1; });
}

TEST(SingleInstance, ASecondProcessIsRefusedWhileTheFirstLives) {
    TTempDir dir;
    const fs::path lockFile = dir / "run/kalv.lock";
    {
        TSingleInstance first(lockFile);
        ASSERT_TRUE(first.TryAcquire());
        EXPECT_EQ(TryInOtherProcess(lockFile), 1);
        EXPECT_TRUE(first.TryAcquire()) << "the holder keeps its lock";
    }
    EXPECT_EQ(TryInOtherProcess(lockFile), 0);
}

TEST(SingleInstance, TheLockEndsWithItsProcess) {
    TTempDir dir;
    const fs::path lockFile = dir / "kalv.lock";
    // The child takes the lock and ends without releasing anything itself.
    ASSERT_EQ(InChildProcess([&] {
                  auto* leaked = new TSingleInstance(lockFile);
                  return leaked->TryAcquire() ? 0 : 1;
              }),
              0);
    TSingleInstance next(lockFile);
    EXPECT_TRUE(next.TryAcquire());
}

TEST(SingleInstance, StartupTestAndItsMessage) {
    struct TRow {
        std::vector<std::string> arguments;
        bool otherRunning;
        std::optional<int> exitCode;
        bool message;
    };
    const std::vector<TRow> rows = {
        {{}, false, std::nullopt, false},
        {{}, true, kExitAnotherInstance, false},
        {{"-q"}, true, kExitAnotherInstance, true},
        {{"--quiet"}, false, std::nullopt, false},
        // The reinstall run works beside a running instance.
        {{"-c", "-q"}, true, std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.arguments));
        TTempDir dir;
        const fs::path lockFile = dir / "kalv.lock";
        std::optional<TSingleInstance> other;
        if (row.otherRunning) {
            ASSERT_TRUE(other.emplace(lockFile).TryAcquire());
        }
        std::vector<std::string> messages;
        const auto show = [&messages](TMessageIcon icon, const std::string& title, const std::string& text) {
            EXPECT_EQ(icon, TMessageIcon::Information);
            EXPECT_EQ(title, ProductName());
            messages.push_back(text);
        };
        // The other instance is another process; this one holds nothing yet.
        const int code = InChildProcess([&] {
            TSingleInstance self(lockFile);
            const auto result = CheckSingleInstance(ParseCommandLine(row.arguments), self, show);
            if (result != row.exitCode) return 10;
            const std::vector<std::string> expected =
                row.message ? std::vector<std::string>{"Another instance of " + ProductName() + " is already running."}
                            : std::vector<std::string>{};
            return messages == expected ? 0 : 11;
        });
        EXPECT_EQ(code, 0);
    }
}

TEST(SingleInstance, LockFileLivesInTheRuntimeFolder) {
    {
        TEnvGuard runtime("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(DefaultLockFilePath("kalv"), fs::path("/run/user/1000/kalv.lock"));
    }
    TEnvGuard runtime("XDG_RUNTIME_DIR", std::nullopt);
    TEnvGuard data("XDG_DATA_HOME", "/data");
    EXPECT_EQ(DefaultLockFilePath("kalv").parent_path().string().rfind("/data/", 0), 0u);
}

}  // namespace
}  // namespace kalv::shell
