// The shipped program, build/src/kalv, as a child process with folders of its
// own: a temporary HOME and XDG folders, its own main port in its settings,
// headless (no display), and the rest of the caller's environment (so
// CUPS_SERVER names the test's cupsd). Run by root, it runs as an
// unprivileged test user, as a user would: root's program would also write
// the machine's own trust stores. Users define KALV_EXECUTABLE as the
// program's path.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kalv::test {

// What a test may change about how the program runs.
struct TKalvOptions {
    // A command the program runs under, such as {"prlimit", "--nofile=1024:1024"};
    // it must end by executing the program (as prlimit, env and setpriv do).
    std::vector<std::string> wrapper;
    // Settings (attribute and plain value) written into the program's
    // configuration file before it starts.
    std::vector<std::pair<std::string, std::string>> settings;
};

class TKalvProcess {
public:
    // `base` holds the program's folders (made here); it stays while this runs.
    explicit TKalvProcess(const std::filesystem::path& base, TKalvOptions options = {})
        : base_(base), port_(FreeLoopbackPort()) {
        for (const char* folder : {"home", "data", "config", "state", "cache", "run"})
            std::filesystem::create_directories(base_ / folder);
        std::filesystem::permissions(base_ / "run", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(SitesFolder());
        if (geteuid() == 0 && !UseTestUser()) return;
        if (Run({"--Port=" + std::to_string(port_)}) != 0) return;
        if (!WriteSettings(options.settings)) return;
        pid_ = Spawn({}, options.wrapper);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!Accepts(port_)) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
                Stop();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ready_ = true;
    }
    ~TKalvProcess() { Stop(); }
    TKalvProcess(const TKalvProcess&) = delete;
    TKalvProcess& operator=(const TKalvProcess&) = delete;

    // The main port, 0 when the program did not start.
    std::uint16_t Port() const { return ready_ ? port_ : 0; }
    // The program's process (or its wrapper's, which became the program).
    pid_t Pid() const { return pid_; }
    // The program's HOME: its own ~/.cups/lpoptions, NSS database, and so on.
    std::filesystem::path Home() const { return base_ / "home"; }
    // A shell command that runs `command` as the program's user, with its HOME.
    std::string AsProgramUser(const std::string& command) const {
        const std::string user = uid_ != 0 ? std::string("setpriv --reuid=") + kTestUser + " --regid=" + kTestUser +
                                                 " --init-groups "
                                           : std::string();
        return user + "env HOME=" + Home().string() + " " + command;
    }
    // Where the program keeps its settings and site lists.
    // The user the program runs as.
    std::string UserName() const {
        if (uid_ != 0) return kTestUser;
        const passwd* user = getpwuid(getuid());
        return user ? user->pw_name : "";
    }
    std::filesystem::path SitesFolder() const { return base_ / "data" / ".ostervane" / "kalv"; }
    std::filesystem::path LogFile() const { return base_ / "state" / "kalv" / "kalv.log"; }

    // SIGTERM, then the exit status once the program has ended.
    int Stop() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        ready_ = false;
        return status;
    }

private:
    static constexpr const char* kTestUser = "kalvshelltest";

    // The test user owns the program's folders; the folders above them must
    // let it through.
    bool UseTestUser() {
        if (!getpwnam(kTestUser) &&
            std::system((std::string("useradd -M -r -s /usr/sbin/nologin ") + kTestUser + " 2>/dev/null").c_str()) != 0 &&
            !getpwnam(kTestUser))
            return false;
        const passwd* user = getpwnam(kTestUser);
        uid_ = user->pw_uid;
        gid_ = user->pw_gid;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(base_))
            if (lchown(entry.path().c_str(), uid_, gid_) != 0) return false;
        if (chown(base_.c_str(), uid_, gid_) != 0) return false;
        for (std::filesystem::path folder = base_.parent_path(); folder != folder.root_path();
             folder = folder.parent_path())
            std::filesystem::permissions(folder, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
        return true;
    }

    static std::uint16_t FreeLoopbackPort() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        close(fd);
        return ntohs(address.sin_port);
    }

    static bool Accepts(std::uint16_t port) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        close(fd);
        return connected;
    }

    std::vector<std::string> Environment() const {
        const std::vector<std::pair<std::string, std::filesystem::path>> own = {
            {"HOME", base_ / "home"},          {"XDG_DATA_HOME", base_ / "data"},
            {"XDG_CONFIG_HOME", base_ / "config"}, {"XDG_STATE_HOME", base_ / "state"},
            {"XDG_CACHE_HOME", base_ / "cache"}, {"XDG_RUNTIME_DIR", base_ / "run"}};
        std::vector<std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            const std::string variable = *entry;
            const std::string name = variable.substr(0, variable.find('='));
            bool replaced = name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "QT_QPA_PLATFORM";
            for (const auto& [ownName, value] : own) replaced = replaced || name == ownName;
            if (!replaced) variables.push_back(variable);
        }
        for (const auto& [name, value] : own) variables.push_back(name + "=" + value.string());
        variables.push_back("QT_QPA_PLATFORM=offscreen");
        return variables;
    }

    // The settings as attributes of the CONFIG element of the file that the
    // program's first run wrote, which its user keeps owning.
    bool WriteSettings(const std::vector<std::pair<std::string, std::string>>& settings) const {
        if (settings.empty()) return true;
        std::filesystem::path file;
        for (const auto& entry : std::filesystem::directory_iterator(SitesFolder()))
            if (entry.path().extension() == ".config") file = entry.path();
        std::stringstream text;
        text << std::ifstream(file).rdbuf();
        std::string document = text.str();
        const std::size_t element = document.find("<CONFIG");
        if (file.empty() || element == std::string::npos) return false;
        std::string attributes;
        for (const auto& [name, value] : settings) attributes += " " + name + "=\"" + value + "\"";
        document.insert(element + std::string("<CONFIG").size(), attributes);
        std::ofstream(file, std::ios::trunc) << document;
        return true;
    }

    // Everything the child needs is built before fork: a test process has threads.
    pid_t Spawn(std::vector<std::string> arguments, std::vector<std::string> wrapper = {}) const {
        std::vector<std::string> variables = Environment();
        arguments.insert(arguments.begin(), KALV_EXECUTABLE);
        arguments.insert(arguments.begin(), wrapper.begin(), wrapper.end());
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            if (uid_ != 0 && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0)) _exit(126);
            if (wrapper.empty()) {
                execve(KALV_EXECUTABLE, argv.data(), envp.data());
            } else {
                execvpe(argv[0], argv.data(), envp.data());
            }
            _exit(127);
        }
        return pid;
    }

    // A one-off command of the program; its exit code.
    int Run(std::vector<std::string> arguments) const {
        const pid_t pid = Spawn(std::move(arguments));
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::filesystem::path base_;
    std::uint16_t port_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace kalv::test
