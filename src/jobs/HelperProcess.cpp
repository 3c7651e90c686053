/*
 * Starts helper programs, each in a process group of its own, and wraps their command lines in a
 * bubblewrap sandbox where the machine allows it. SandboxedCommand builds the arguments and
 * SpawnInOwnGroup starts them; the start itself runs on one long-lived thread while the caller
 * waits. The first question about the sandbox runs a trial command through that same thread, and
 * the answer is kept for the life of the process. Without a working sandbox the command comes back
 * unchanged, so callers start it the same way.
 */
#include "jobs/HelperProcess.h"

#include "core/SpawnAttributes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

extern char** environ;

namespace kalv {

namespace fs = std::filesystem;

namespace {

// The system's read-only part of every sandbox: programs, libraries, fonts and
// the few files of /etc that the C library, fontconfig and LibreOffice read.
constexpr std::string_view kTopLevelLinks[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};
// Bound with --ro-bind-try, so an entry this machine lacks is skipped instead of failing the
// start.
constexpr std::string_view kSystemFiles[] = {
    "/etc/fonts",   "/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d", "/etc/alternatives",
    "/etc/localtime", "/etc/passwd",    "/etc/group",      "/etc/nsswitch.conf", "/etc/libreoffice",
    "/var/cache/fontconfig"};

constexpr auto kProbePatience = std::chrono::seconds(10);

void AddSystemMounts(std::vector<std::string>& args) {
    args.insert(args.end(), {"--ro-bind", "/usr", "/usr"});
    for (std::string_view top : kTopLevelLinks) {
        std::error_code error;
        const fs::path path(top);
        // Tested before is_directory, which follows links. Where /bin links to usr/bin, the
        // sandbox gets the same link into the mounted /usr; a path that is neither link nor
        // directory is left out.
        if (fs::is_symlink(path, error)) {
            args.insert(args.end(), {"--symlink", fs::read_symlink(path, error).string(), std::string(top)});
        } else if (fs::is_directory(path, error)) {
            args.insert(args.end(), {"--ro-bind", std::string(top), std::string(top)});
        }
    }
    for (std::string_view file : kSystemFiles) args.insert(args.end(), {"--ro-bind-try", std::string(file), std::string(file)});
}

bool UnderUsr(const fs::path& path) {
    const std::string text = path.lexically_normal().string();
    // The closing slash keeps /usrlocal out, and normalising first turns /usr/../opt/tool into
    // /opt/tool, which does not match.
    return text.rfind("/usr/", 0) == 0;
}

// Waits for pid until the deadline; its exit status, or nullopt (then killed).
std::optional<int> WaitWithin(pid_t pid, std::chrono::steady_clock::duration patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0) return std::nullopt;
        // The negative pid signals the whole group, which relies on the child having been started
        // as its group's leader. The blocking wait then reaps it, so no zombie stays.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// An installed bwrap does not prove that namespaces are permitted, so a program that does nothing
// is run in them and must exit with 0 in time.
bool ProbeSandbox() {
    const std::string bwrap = FindProgram("bwrap");
    if (bwrap.empty()) {
        spdlog::warn("Sandbox: bubblewrap (bwrap) is not installed: files from pages are read by helper processes "
                     "with memory and time limits, but without network or file isolation");
        return false;
    }
    const std::string truth = FindProgram("true");
    std::vector<std::string> argv{bwrap, "--unshare-all", "--die-with-parent", "--new-session"};
    AddSystemMounts(argv);
    argv.insert(argv.end(), {"--", truth.empty() ? "/usr/bin/true" : truth});
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = -1;
    const int error = SpawnInOwnGroup(argv, devNull, devNull, pid);
    if (devNull >= 0) ::close(devNull);
    // pid is meaningful after a successful start alone, so a failed one is not waited for.
    const std::optional<int> status = error == 0 ? WaitWithin(pid, kProbePatience) : std::nullopt;
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return true;
    spdlog::warn("Sandbox: this machine does not let this user create namespaces (user, network, mount): files "
                 "from pages are read by helper processes with memory and time limits, but without network or "
                 "file isolation");
    return false;
}

}  // namespace

// A name with a slash is tested as it stands; others are searched for in PATH order. Empty entries
// are skipped, so they do not stand for the current folder. An empty string means not found.
std::string FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!folders.empty()) {
        const std::size_t end = folders.find(':');
        const std::string_view folder = folders.substr(0, end);
        if (!folder.empty()) {
            const std::string candidate = std::string(folder) + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (end == std::string_view::npos) break;
        folders.remove_prefix(end + 1);
    }
    return {};
}

namespace {

// The thread every helper is started from. A sandboxed helper is killed when
// the thread that started it ends (bubblewrap's --die-with-parent is the
// thread's death signal), and helpers outlive the jobs that start them (the
// office converter, a renderer started ahead): this thread lives as long as
// the service, so they end with the service only.
class TSpawnerThread {
public:
    static TSpawnerThread& Instance() {
        static TSpawnerThread spawner;
        return spawner;
    }

    // Blocks until the task has run, which lets tasks capture the caller's locals by reference. An
    // exception in the task comes out of get(). Calling this from a task would wait forever, as
    // one thread runs them all.
    int Run(std::function<int()> task) {
        std::packaged_task<int()> job(std::move(task));
        std::future<int> result = job.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
        return result.get();
    }

    ~TSpawnerThread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

private:
    TSpawnerThread() : thread_([this] { Loop(); }) {}

    void Loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // An empty queue after the wait means stopping_ is set; jobs queued before that still
            // run first.
            if (jobs_.empty()) return;
            std::packaged_task<int()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<int()>> jobs_;
    bool stopping_ = false;
    // Declared last: members are built in this order, and Loop uses the others as soon as the
    // thread starts.
    std::thread thread_;
};

// argv must not be empty, and argv[0] must be a path, since posix_spawn does not search PATH.
// Returns 0 or an error number; pid is set on success.
int SpawnHere(const std::vector<std::string>& argv, int inputFd, int outputFd, pid_t& pid, bool quietErrors) {
    std::vector<char*> pointers;
    for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inputFd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    if (quietErrors) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Actions run in the order added, so the closing comes after the copies; earlier, it would
    // close inputFd and outputFd before they are duplicated.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The child starts with nothing blocked, SIGPIPE at its default, and a
    // process group of its own so that it and its children end together.
    TSpawnAttributes attributes;
    attributes.NewProcessGroup();
    const int error = ::posix_spawn(&pid, pointers[0], &actions, attributes.Get(), pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

}  // namespace

int SpawnInOwnGroup(const std::vector<std::string>& argv, int inputFd, int outputFd, pid_t& pid, bool quietErrors) {
    return TSpawnerThread::Instance().Run([&] { return SpawnHere(argv, inputFd, outputFd, pid, quietErrors); });
}

bool SandboxAvailable() {
    static std::once_flag once;
    static bool available = false;
    std::call_once(once, [] { available = ProbeSandbox(); });
    return available;
}

std::vector<std::string> SandboxedCommand(const TSandboxMounts& mounts, const std::vector<std::string>& argv) {
    if (!SandboxAvailable() || argv.empty()) return argv;
    std::vector<std::string> command{FindProgram("bwrap"), "--unshare-all", "--die-with-parent", "--new-session",
                                     "--cap-drop", "ALL", "--clearenv"};
    AddSystemMounts(command);
    // bwrap mounts in argument order: /tmp comes before the folders below, or the empty tmpfs
    // would hide those that lie under /tmp. --size applies to the --tmpfs after it.
    command.insert(command.end(), {"--proc", "/proc", "--dev", "/dev", "--size",
                                   std::to_string(mounts.tmpSizeBytes), "--tmpfs", "/tmp"});
    // A program outside /usr (a build tree's) is shown on its own.
    if (!UnderUsr(argv[0])) command.insert(command.end(), {"--ro-bind", argv[0], argv[0]});
    for (const fs::path& folder : mounts.readable) command.insert(command.end(), {"--ro-bind", folder, folder});
    // Comes after the readable ones, so a writable folder inside a readable one stays writable.
    for (const fs::path& folder : mounts.writable) command.insert(command.end(), {"--bind", folder, folder});
    command.insert(command.end(), {"--setenv", "PATH", "/usr/bin:/bin", "--setenv", "HOME", "/tmp", "--setenv",
                                   "TMPDIR", "/tmp", "--chdir", "/tmp"});
    // Set after the defaults, so an entry named PATH, HOME or TMPDIR replaces them.
    for (const auto& [name, value] : mounts.environment) command.insert(command.end(), {"--setenv", name, value});
    command.emplace_back("--");
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

}  // namespace kalv
