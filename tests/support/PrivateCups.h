// A cupsd of one test alone, started with the rig's scripts (queues capture,
// rawsock, everywhere), and the CUPS command-line tools run as a user would
// run them (argv, no shell). The test support library defines KALV_CUPS_RIG_SCRIPTS.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kalv::test {

struct TCommandResult {
    int exitCode = -1;
    std::string output;  // stdout and stderr together
};

// With `capture` false the output goes to /dev/null: a command that leaves
// servers running behind it would otherwise hold the pipe open.
inline TCommandResult RunCommand(const std::vector<std::string>& argv, bool capture = true) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    TCommandResult result;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof(buffer))) > 0;) result.output.append(buffer, n);
    close(pipeFds[0]);
    if (spawned != 0) return result;
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A cupsd of one test alone (one it may stop or hang) under `base`, with the
// rig's queues; the servers it started end with it.
class TPrivateCups {
public:
    explicit TPrivateCups(const std::filesystem::path& base) : base_(base) {
        if (RunCommand({std::string(KALV_CUPS_RIG_SCRIPTS) + "/start-cups.sh", base_.string()}, false).exitCode != 0)
            throw std::runtime_error("start-cups.sh failed");
        for (const char* name : {"cupsd", "ippeveprinter", "socat", "dbus"}) servers_.push_back(ServerPid(name));
    }
    ~TPrivateCups() { Stop(); }
    TPrivateCups(const TPrivateCups&) = delete;
    TPrivateCups& operator=(const TPrivateCups&) = delete;

    std::string Server() const { return (base_ / "run" / "cups.sock").string(); }
    pid_t CupsdPid() const { return servers_.front(); }

    // Ends every server it started, by process id, and waits for each.
    void Stop() {
        for (const pid_t pid : servers_)
            if (pid > 0) kill(pid, SIGTERM);
        for (const pid_t pid : servers_)
            for (int i = 0; i < 200 && pid > 0 && IsRunning(pid); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
        servers_.clear();
        RunCommand({std::string(KALV_CUPS_RIG_SCRIPTS) + "/stop-cups.sh", base_.string()}, false);
    }

private:
    // The pid file may name the shell that started the server as its child
    // rather than the server itself.
    pid_t ServerPid(const std::string& name) const {
        pid_t starter = 0;
        std::ifstream(base_ / "pids" / (name + ".pid")) >> starter;
        if (starter <= 0) return 0;
        const std::string task = std::to_string(starter);
        std::string command;
        std::ifstream("/proc/" + task + "/comm") >> command;
        if (command != "bash" && command != "sh") return starter;
        pid_t child = 0;
        std::ifstream("/proc/" + task + "/task/" + task + "/children") >> child;
        return child > 0 ? child : starter;
    }
    // A zombie counts as ended: orphans are reaped late here.
    static bool IsRunning(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pidText, command, state;
        return stat >> pidText >> command >> state && state != "Z";
    }

    std::filesystem::path base_;
    std::vector<pid_t> servers_;
};

}  // namespace kalv::test
