// A child started with TSpawnAttributes blocks and ignores nothing, whatever
// its parent blocks or ignores for itself.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "core/SpawnAttributes.h"

extern char** environ;

namespace kalv {
namespace {

// The lines of the child's own status naming its blocked and ignored signals:
// "SigBlk:\tHEX16\nSigIgn:\tHEX16\n".
std::string ChildSignalState(const TSpawnAttributes& attributes) {
    int ends[2];
    if (pipe(ends) != 0) return "no pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    char grep[] = "grep", pattern[] = "-E", expression[] = "^Sig(Blk|Ign)", file[] = "/proc/self/status";
    char* argv[] = {grep, pattern, expression, file, nullptr};
    pid_t child = 0;
    const int error = posix_spawnp(&child, "grep", &actions, attributes.Get(), argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    std::string output;
    char buffer[256];
    for (ssize_t count; (count = read(ends[0], buffer, sizeof buffer)) > 0;) output.append(buffer, count);
    close(ends[0]);
    if (error == 0) waitpid(child, nullptr, 0);
    return output;
}

TEST(SpawnAttributes, TheChildBlocksAndIgnoresNothing) {
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
    for (const bool ownGroup : {false, true}) {
        SCOPED_TRACE(ownGroup);
        TSpawnAttributes attributes;
        if (ownGroup) attributes.NewProcessGroup();
        const std::string state = ChildSignalState(attributes);
        ASSERT_EQ(state.size(), 50u) << state;
        const unsigned long long blockedBits = std::stoull(state.substr(8, 16), nullptr, 16);
        const unsigned long long ignoredBits = std::stoull(state.substr(33, 16), nullptr, 16);
        EXPECT_EQ(blockedBits, 0u) << state;
        EXPECT_EQ(ignoredBits & (1ull << (SIGPIPE - 1)), 0u) << state;
    }
    std::signal(SIGPIPE, oldPipe);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
}  // namespace kalv
