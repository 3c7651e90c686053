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
#include <charconv>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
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
    bool operator==(const TRenderLimits&) const = default;
};

// The folder under the user's cache where renderers' inboxes are made.
fs::path InboxRoot() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    const fs::path base = cache != nullptr && cache[0] == '/' ? fs::path(cache)
                          : home != nullptr && home[0] == '/' ? fs::path(home) / ".cache"
                                                              : fs::temp_directory_path() / ("kalv-" + std::to_string(::getuid()));
    return base / "kalv" / "render";
}

// A renderer process waiting for its one request on the socket, with its
// inbox: the one folder of the user's it sees (bound at its own path), where
// the file is put and the documents are written. Killed with what it
// started, and its inbox removed, unless it was reaped.
struct TRendererProcess {
    pid_t pid = -1;
    TUniqueFd socket;
    TRenderLimits limits;
    fs::path inbox;

    ~TRendererProcess() {
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        std::error_code ignored;
        if (!inbox.empty()) fs::remove_all(inbox, ignored);
    }
    bool Alive() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

// Inboxes are named after the process that made them ("<pid>-XXXXXX"). A
// service that ended by a signal, or was killed, left its inboxes behind
// (its renderers ended with it): the first renderer of a run removes those
// whose process is gone, and leaves those of the programs still running.
void RemoveInboxesLeftBehind() {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(InboxRoot(), error)) {
        const std::string name = entry.path().filename().string();
        pid_t owner = 0;
        const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), owner);
        const bool ownerRuns = parsed == std::errc() && end != name.data() + name.size() && *end == '-' &&
                               owner > 0 && (::kill(owner, 0) == 0 || errno == EPERM);
        if (ownerRuns) continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

std::unique_ptr<TRendererProcess> StartRenderer(const TRenderLimits& limits) {
    auto renderer = std::make_unique<TRendererProcess>();
    renderer->limits = limits;
    std::error_code error;
    fs::create_directories(InboxRoot(), error);
    static std::once_flag swept;
    std::call_once(swept, RemoveInboxesLeftBehind);
    std::string inbox = (InboxRoot() / (std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(inbox.data()) == nullptr)
        throw EJobFile("Cannot make a folder for the renderer in " + InboxRoot().string() + ": " + std::strerror(errno));
    renderer->inbox = inbox;
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw EJobFile(std::string("Cannot start the renderer: ") + std::strerror(errno));
    renderer->socket = TUniqueFd(ends[0]);
    const TUniqueFd childEnd(ends[1]);
    TSandboxMounts mounts;
    mounts.writable.push_back(renderer->inbox);
    const std::vector<std::string> command = SandboxedCommand(
        mounts, {RendererProgram().string(), std::to_string(limits.memoryMb), std::to_string(limits.seconds)});
    if (const int spawned = SpawnInOwnGroup(command, childEnd.Get(), childEnd.Get(), renderer->pid, false);
        spawned != 0) {
        renderer->pid = -1;
        throw EJobFile("Cannot start the renderer " + command.front() + ": " + std::strerror(spawned));
    }
    return renderer;
}

// Renderers started ahead of the next files (two, so that files sent one
// right after the other each find one ready), so that setting up a sandbox
// and loading the libraries are not on a file's way to the printer. Each
// renderer draws one file only.
class TSpareRenderers {
public:
    static constexpr std::size_t kAhead = 2;

    static TSpareRenderers& Instance() {
        static TSpareRenderers spares;
        return spares;
    }

    std::unique_ptr<TRendererProcess> Take(const TRenderLimits& limits) {
        std::unique_ptr<TRendererProcess> renderer;
        {
            std::lock_guard lock(mutex_);
            if (!spares_.empty()) {
                renderer = std::move(spares_.front());
                spares_.pop_front();
            }
        }
        if (!renderer || !(renderer->limits == limits) || !renderer->Alive()) renderer = StartRenderer(limits);
        try {
            for (;;) {
                {
                    std::lock_guard lock(mutex_);
                    while (!spares_.empty() && !(spares_.front()->limits == limits)) spares_.pop_front();
                    if (spares_.size() >= kAhead) break;
                }
                std::unique_ptr<TRendererProcess> next = StartRenderer(limits);
                std::lock_guard lock(mutex_);
                spares_.push_back(std::move(next));
            }
        } catch (const std::exception& error) {
            spdlog::warn("Renderer: none started ahead: {}", error.what());
        }
        return renderer;
    }

private:
    std::mutex mutex_;
    std::deque<std::unique_ptr<TRendererProcess>> spares_;
};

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

TRenderAnswer RunRenderer(const TRenderRequest& request, const std::string& fileName, const TUseDocuments& use) {
    const EJobFile beyondLimits(FormatPrinterMessage(kFileBeyondLimits, fileName));
    const TRenderLimits limits{PositiveSetting(config_key::kRenderMemoryMB, kDefaultRenderMemoryMB),
                               PositiveSetting(config_key::kRenderTimeLimit, kDefaultRenderSeconds)};
    LogIsolationOnce();
    const TRenderSlots::TSlot slot = TRenderSlots::Instance().Take();
    std::unique_ptr<TRendererProcess> renderer = TSpareRenderers::Instance().Take(limits);

    // The file goes into the renderer's inbox, where its documents come out.
    TRenderRequest inside = request;
    inside.folder = renderer->inbox.string() + "/";
    inside.outputFolder = (renderer->inbox / "documents").string();
    const fs::path file = fs::path(request.folder) / request.fileName;
    std::error_code error;
    EnsureRoomFor(ProbeDiskSpace, renderer->inbox, request.fileName, fs::file_size(file, error));
    fs::create_directory(inside.outputFolder, error);
    fs::copy_file(file, renderer->inbox / request.fileName, error);
    if (error) throw EJobFile("Cannot hand \"" + request.fileName + "\" to the renderer: " + error.message());

    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limits.seconds);
    // The renderer reads the whole request before it writes anything.
    const bool sent = SendAll(renderer->socket.Get(), RenderRequestToJson(inside));
    ::shutdown(renderer->socket.Get(), SHUT_WR);
    const std::optional<std::string> text = sent ? ReadAnswer(renderer->socket.Get(), deadline) : std::nullopt;
    const std::optional<int> status = Reap(renderer->pid, text ? deadline : Clock::now());
    renderer->pid = -1;
    const bool answered = text && status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    if (!answered) {
        spdlog::warn("Renderer: drawing \"{}\" {}", fileName, DescribeEnd(status));
        throw beyondLimits;
    }
    TRenderAnswer answer;
    try {
        answer = RenderAnswerFromJson(*text);
    } catch (const std::exception& failure) {
        spdlog::warn("Renderer: the answer for \"{}\" cannot be read: {}", fileName, failure.what());
        throw beyondLimits;
    }
    if (use && !answer.error) use(answer, inside.outputFolder);
    return answer;
}

}  // namespace kalv
