// Print jobs, queues and schedulers for the watcher's tests and benchmark: the
// CUPS command-line tools run as a user would run them (argv, no shell).
#pragma once

#include "watchers/PrintJobsWatcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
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

inline std::string Checked(const std::vector<std::string>& argv) {
    TCommandResult result = RunCommand(argv);
    if (result.exitCode != 0) throw std::runtime_error(argv[0] + " failed: " + result.output);
    return result.output;
}

// A small document for the queues.
inline const std::filesystem::path& SampleDocument() {
    static const std::filesystem::path path = [] {
        auto file = std::filesystem::temp_directory_path() / ("kalv-watch-" + std::to_string(getpid()) + ".txt");
        std::ofstream(file) << "kalv print-job watcher test page\n";
        return file;
    }();
    return path;
}

// `lp` on the queue; a held job waits until it is released or cancelled.
inline std::uint32_t SubmitJob(const std::string& queue, bool held) {
    std::vector<std::string> argv = {"lp", "-d", queue, "-t", "kalv watcher test"};
    if (held) argv.insert(argv.end(), {"-H", "indefinite"});
    argv.push_back(SampleDocument().string());
    const std::string output = Checked(argv);  // "request id is QUEUE-N (1 file(s))"
    const auto dash = output.rfind('-', output.find(" (1 file"));
    return static_cast<std::uint32_t>(std::stoul(output.substr(dash + 1)));
}

inline void ReleaseJob(std::uint32_t jobId) { Checked({"lp", "-i", std::to_string(jobId), "-H", "resume"}); }
inline void CancelJob(std::uint32_t jobId) { RunCommand({"cancel", std::to_string(jobId)}); }

// A queue of this test alone; deleted with its jobs at the end.
class TTestQueue {
public:
    TTestQueue(const std::string& deviceUri, const std::vector<std::string>& options = {}) {
        static std::atomic<int> counter{0};
        name_ = "kalvw-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        std::vector<std::string> argv = {"lpadmin", "-p", name_, "-E", "-v", deviceUri, "-m", "raw"};
        for (const auto& option : options) argv.insert(argv.end(), {"-o", option});
        Checked(argv);
    }
    ~TTestQueue() { RunCommand({"lpadmin", "-x", name_}); }
    TTestQueue(const TTestQueue&) = delete;
    TTestQueue& operator=(const TTestQueue&) = delete;

    const std::string& Name() const { return name_; }

    // Jobs complete at once and their bytes go nowhere.
    static std::string Working() { return "file:/dev/null"; }
    // Nothing listens on the discard port here: the backend gives up after a
    // second, and with abort-job the job ends aborted.
    static std::string Failing() { return "socket://127.0.0.1:9/?contimeout=1"; }

private:
    std::string name_;
};

// A cupsd of one test alone (one it may stop or hang), with the rig's queues.
class TOwnCups {
public:
    explicit TOwnCups(const std::filesystem::path& base) : base_(base) {
        if (RunCommand({std::string(KALV_CUPS_RIG_SCRIPTS) + "/start-cups.sh", base_.string()}, false).exitCode != 0)
            throw std::runtime_error("start-cups.sh failed");
        for (const char* name : {"cupsd", "ippeveprinter", "socat", "dbus"}) servers_.push_back(ServerPid(name));
    }
    ~TOwnCups() { Stop(); }
    TOwnCups(const TOwnCups&) = delete;
    TOwnCups& operator=(const TOwnCups&) = delete;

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

// A log whose lines the test can read.
class TLogCapture {
    class TSink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::string Text() {
            std::lock_guard lock(mutex_);
            return text_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t line;
            formatter_->format(msg, line);
            text_.append(line.data(), line.size());
        }
        void flush_() override {}

    private:
        std::string text_;
    };

public:
    TLogCapture() : sink_(std::make_shared<TSink>()), logger_(std::make_shared<spdlog::logger>("watcher-test", sink_)) {
        sink_->set_pattern("%l %v");
        logger_->set_level(spdlog::level::debug);
    }
    std::shared_ptr<spdlog::logger> Logger() const { return logger_; }
    std::string Text() const { return sink_->Text(); }
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
    std::size_t Count(const std::string& text) const {
        const std::string all = Text();
        std::size_t count = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
        return count;
    }
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!Contains(text)) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    std::shared_ptr<TSink> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

struct TUpdate {
    std::uint32_t jobId;
    TPrintJobStatus status;
    bool last;
};

// A subscriber that keeps every status it is given.
class TRecorder {
public:
    void OnJobUpdate(std::uint32_t jobId, const TPrintJobStatus& status, bool last) {
        std::lock_guard lock(mutex_);
        updates_.push_back({jobId, status, last});
        changed_.notify_all();
    }
    TPrintJobUpdateEvent Event() { return MakePrintJobUpdateEvent<&TRecorder::OnJobUpdate>(this); }

    std::vector<TUpdate> Updates() const {
        std::lock_guard lock(mutex_);
        return updates_;
    }
    // False when fewer than `count` statuses came within the time-out.
    bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return updates_.size() >= count; });
    }
    bool WaitForLast(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return !updates_.empty() && updates_.back().last; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<TUpdate> updates_;
};

}  // namespace kalv::test
