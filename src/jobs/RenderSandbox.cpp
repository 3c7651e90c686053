#include "jobs/RenderSandbox.h"

#include "core/ConfigManager.h"
#include "core/UniqueFd.h"
#include "jobs/HelperProcess.h"
#include "printer/OstPrinters.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace kalv {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int PositiveSetting(std::string_view key, int fallback) {
    const int value = TConfigManager::GetInt(key, fallback);
    return value > 0 ? value : fallback;
}

// The service-wide bound on renderers running at once; a file waits for a slot.
class TRenderSlots {
public:
    class TSlot {
    public:
        explicit TSlot(TRenderSlots& slots) : slots_(slots) {}
        ~TSlot() { slots_.Release(); }
        TSlot(const TSlot&) = delete;
        TSlot& operator=(const TSlot&) = delete;

    private:
        TRenderSlots& slots_;
    };

    static TRenderSlots& Instance() {
        static TRenderSlots slots;
        return slots;
    }

    TSlot Take() {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [this] { return running_ < PositiveSetting(config_key::kRenderConcurrency, kDefaultRenderConcurrency); });
        ++running_;
        return TSlot(*this);
    }

private:
    void Release() {
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        freed_.notify_one();
    }

    std::mutex mutex_;
    std::condition_variable freed_;
    int running_ = 0;
};

struct TRenderLimits {
    int memoryMb = 0;
    int seconds = 0;
};

// A renderer process waiting for its one request on the socket; killed with
// what it started unless it was reaped.
struct TRendererProcess {
    pid_t pid = -1;
    TUniqueFd socket;

    ~TRendererProcess() {
        if (pid <= 0) return;
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
};

// A renderer that sees the system's files and the run's folders only: the
// job folder read-only, the output and members folders writable, each bound
// at its own path. (A folder handed over as a descriptor would not do: ".."
// from it leads out of the sandbox's view, to the whole file system.)
std::unique_ptr<TRendererProcess> StartRenderer(const TRenderLimits& limits, const TRenderFolders& folders) {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw EJobFile(std::string("Cannot start the renderer: ") + std::strerror(errno));
    auto renderer = std::make_unique<TRendererProcess>();
    renderer->socket = TUniqueFd(ends[0]);
    const TUniqueFd childEnd(ends[1]);
    TSandboxMounts mounts;
    if (!folders.folder.empty()) mounts.readable.push_back(folders.folder);
    for (const fs::path& folder : {folders.output, folders.members})
        if (!folder.empty()) mounts.writable.push_back(folder);
    const std::vector<std::string> command = SandboxedCommand(
        mounts, {RendererProgram().string(), std::to_string(limits.memoryMb), std::to_string(limits.seconds)});
    if (const int error = SpawnInOwnGroup(command, childEnd.Get(), childEnd.Get(), renderer->pid, false); error != 0) {
        renderer->pid = -1;
        throw EJobFile("Cannot start the renderer " + command.front() + ": " + std::strerror(error));
    }
    return renderer;
}

bool SendAll(int socket, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The renderer's answer, read until it closes its output, the deadline passes
// or it writes more than an answer can hold; nullopt for the last two.
std::optional<std::string> ReadAnswer(int fd, Clock::time_point deadline) {
    std::string text;
    char chunk[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready <= 0) continue;
        const ssize_t count = ::read(fd, chunk, sizeof(chunk));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return text;
        if (text.size() + static_cast<std::size_t>(count) > kMaxRenderMessageBytes) return std::nullopt;
        text.append(chunk, static_cast<std::size_t>(count));
    }
}

// The exit status once the process has ended, waiting until the deadline;
// killed (with what it started) and nullopt when it has not ended by then.
std::optional<int> Reap(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

std::string DescribeEnd(const std::optional<int>& status) {
    if (!status) return "ran out of time";
    if (WIFSIGNALED(*status)) return std::string("ended by signal ") + strsignal(WTERMSIG(*status));
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == kExitBeyondLimits) return "ran out of memory";
    // The sandbox passes a signal on as 128 and its number.
    if (WIFEXITED(*status) && WEXITSTATUS(*status) > 128)
        return std::string("ended by signal ") + strsignal(WEXITSTATUS(*status) - 128);
    if (WIFEXITED(*status)) return "exited with status " + std::to_string(WEXITSTATUS(*status));
    return "ended";
}

void LogIsolationOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (SandboxAvailable()) spdlog::info("Renderer: print files are drawn in a bubblewrap sandbox");
    });
}

}  // namespace

fs::path RendererProgram() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        const fs::path beside = self.parent_path() / "kalv-render";
        if (::access(beside.c_str(), X_OK) == 0) return beside;
    }
#ifdef KALV_RENDERER_BUILD_PATH
    return KALV_RENDERER_BUILD_PATH;
#else
    return "kalv-render";
#endif
}

TRenderAnswer RunRenderer(const TRenderRequest& request, const TRenderFolders& folders, const std::string& fileName) {
    const EJobFile beyondLimits(FormatPrinterMessage(kFileBeyondLimits, fileName));
    const TRenderLimits limits{PositiveSetting(config_key::kRenderMemoryMB, kDefaultRenderMemoryMB),
                               PositiveSetting(config_key::kRenderTimeLimit, kDefaultRenderSeconds)};
    LogIsolationOnce();
    const TRenderSlots::TSlot slot = TRenderSlots::Instance().Take();
    std::unique_ptr<TRendererProcess> renderer = StartRenderer(limits, folders);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limits.seconds);
    // The renderer reads the whole request before it writes anything.
    const bool sent = SendAll(renderer->socket.Get(), RenderRequestToJson(request));
    ::shutdown(renderer->socket.Get(), SHUT_WR);
    const std::optional<std::string> text = sent ? ReadAnswer(renderer->socket.Get(), deadline) : std::nullopt;
    const std::optional<int> status = Reap(renderer->pid, text ? deadline : Clock::now());
    renderer->pid = -1;
    const bool answered = text && status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    if (!answered) {
        spdlog::warn("Renderer: drawing \"{}\" {}", fileName, DescribeEnd(status));
        throw beyondLimits;
    }
    try {
        return RenderAnswerFromJson(*text);
    } catch (const std::exception& error) {
        spdlog::warn("Renderer: the answer for \"{}\" cannot be read: {}", fileName, error.what());
        throw beyondLimits;
    }
}

}  // namespace kalv
