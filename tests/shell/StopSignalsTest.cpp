// The stop signals reach the orderly stop whatever a library does to their
// actions, SIGPIPE never ends the process, and children start with the signal
// state the program started with. Each test blocks the signals before it
// starts any thread, as main does (ctest runs every test in a process of its
// own).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "shell/StopSignals.h"
#include "support/TestSupport.h"
#include "QtTestApp.h"

namespace kalv::shell {
namespace {

TEST(StopSignals, AStopSignalIsReadAfterALibrarySetItsActionBackToTheDefault) {
    const TBlockedSignals blocked;
    test::TestApplication();
    int received = 0;
    const TStopSignals stopSignals([&received](int signal) {
        received = signal;
        QCoreApplication::quit();
    });
    // What a scanner driver loaded on first use did.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGPIPE, SIG_DFL);
    int writeError = 0;
    std::thread library([&writeError] {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        close(ends[0]);
        writeError = write(ends[1], "x", 1) < 0 ? errno : 0;
        close(ends[1]);
        kill(getpid(), SIGTERM);
    });
    library.join();
    QTimer::singleShot(5000, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    EXPECT_EQ(received, SIGTERM);
    EXPECT_EQ(writeError, EPIPE) << "a write to a closed pipe fails instead of ending the process";
}

TEST(StopSignals, AForkedChildGetsTheSignalStateTheProgramStartedWith) {
    const TBlockedSignals blocked;
    const pid_t child = fork();
    if (child == 0) {
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        struct sigaction pipeAction {};
        sigaction(SIGPIPE, nullptr, &pipeAction);
        _exit(sigismember(&mask, SIGTERM) || sigismember(&mask, SIGPIPE) || pipeAction.sa_handler == SIG_IGN ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child kept the blocked or ignored signals";
}

// Qt starts programs of its own accord (QDesktopServices opens a folder with
// a detached xdg-open) and for us (QProcess, with RestoreSignalsForChild).
TEST(StopSignals, ChildrenThatQtStartsBlockNothing) {
    const TBlockedSignals blocked;
    test::TestApplication();
    const test::TTempDir folder;
    const std::string script = "grep ^SigBlk /proc/self/status > \"$0\"";
    const std::string detachedFile = (folder.Path() / "detached").string();
    const std::string startedFile = (folder.Path() / "started").string();
    ASSERT_TRUE(QProcess::startDetached("sh", {"-c", QString::fromStdString(script), QString::fromStdString(detachedFile)}));
    QProcess started;
    started.setChildProcessModifier(RestoreSignalsForChild);
    started.start("sh", {"-c", QString::fromStdString(script), QString::fromStdString(startedFile)});
    ASSERT_TRUE(started.waitForFinished(10000));
    for (int i = 0; i < 100 && test::ReadFile(detachedFile).empty(); ++i) QThread::msleep(50);
    EXPECT_EQ(test::ReadFile(detachedFile), "SigBlk:\t0000000000000000\n");
    EXPECT_EQ(test::ReadFile(startedFile), "SigBlk:\t0000000000000000\n");
}

}  // namespace
}  // namespace kalv::shell
