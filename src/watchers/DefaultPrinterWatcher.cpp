#include "watchers/DefaultPrinterWatcher.h"

#include "watchers/PrinterNativeInfo.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <boost/core/demangle.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace kalv {

namespace {

constexpr std::chrono::milliseconds kFirstRetry{30000};
constexpr std::chrono::milliseconds kLongestRetry{300000};
constexpr int kSettleTime = 50;  // ms without file events before the file is read
// A file kept open for writing longer than this is read all the same.
constexpr auto kLongestWrite = std::chrono::seconds(2);
constexpr const char* kOptionsFileName = "lpoptions";

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return {};
}

void QueueOnQtMainThread(std::function<void()> call) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
        return;
    }
    call();
}

// The inotify watches over the folders that hold (or will hold) the options
// files. A folder that does not exist yet is watched through its parent.
class TOptionsWatch {
public:
    TOptionsWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~TOptionsWatch() {
        if (fd_ >= 0) close(fd_);
    }
    TOptionsWatch(const TOptionsWatch&) = delete;
    TOptionsWatch& operator=(const TOptionsWatch&) = delete;

    int Fd() const { return fd_; }

    // Arms the watches; 0, or the errno of the first folder that could not be watched.
    int Arm(const std::vector<std::filesystem::path>& files) {
        if (fd_ < 0) return errno ? errno : EINVAL;
        for (auto& [wd, folder] : folders_) inotify_rm_watch(fd_, wd);
        folders_.clear();
        beingWritten_.clear();
        int failure = 0;
        for (const auto& file : files) {
            std::filesystem::path folder = file.parent_path();
            constexpr std::uint32_t kMask = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                            IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
            int wd = inotify_add_watch(fd_, folder.c_str(), kMask);
            if (wd < 0 && errno == ENOENT) wd = inotify_add_watch(fd_, folder.parent_path().c_str(), kMask);
            if (wd < 0) {
                if (failure == 0) failure = errno;
                continue;
            }
            folders_[wd] = folder;
        }
        return failure;
    }

    // Drains the queued events. True when one concerns an options file or a
    // watched folder came or went (the watches are then re-armed by the caller).
    bool Drain(bool& rearm) {
        alignas(inotify_event) char buffer[4096];
        bool relevant = false;
        for (;;) {
            const ssize_t length = read(fd_, buffer, sizeof(buffer));
            if (length <= 0) break;
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                // Re-arming removes the old watches, and each removal queues an
                // IN_IGNORED of its own: only a watch still in use counts.
                if ((event->mask & IN_IGNORED) && !folders_.contains(event->wd)) continue;
                if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW)) {
                    rearm = relevant = true;
                    continue;
                }
                const std::string name = event->len ? event->name : "";
                if (name == kOptionsFileName) {
                    relevant = true;
                    NoteWriting(event->wd, event->mask);
                } else if ((event->mask & IN_ISDIR) && name == ".cups") {
                    rearm = relevant = true;
                }
            }
        }
        return relevant;
    }

    // lpoptions rewrites the file in place: truncated, written, closed. Until
    // it is closed, what a reader finds may be empty or cut short.
    bool Writing() const { return !beingWritten_.empty(); }

private:
    void NoteWriting(int wd, std::uint32_t mask) {
        if (mask & IN_MODIFY) beingWritten_.insert(wd);
        if (mask & (IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) beingWritten_.erase(wd);
    }

    int fd_;
    std::map<int, std::filesystem::path> folders_;
    std::set<int> beingWritten_;  // watches whose options file is open for writing
};

}  // namespace

TDefaultPrinterWatcher::TDefaultPrinterWatcher(std::shared_ptr<spdlog::logger> eventLog)
    : log_(std::move(eventLog)), guiQueue_(QueueOnQtMainThread), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeFd_ < 0)
        throw std::system_error(errno, std::generic_category(),
                                std::string(kDefaultPrinterWatcherPrefix) + "could not create the stop event");
}

TDefaultPrinterWatcher::~TDefaultPrinterWatcher() {
    Stop();
    close(wakeFd_);
}

void TDefaultPrinterWatcher::SetCallback(TCallback callback) {
    std::lock_guard guard(shared_->lock);
    shared_->callback = std::move(callback);
}

void TDefaultPrinterWatcher::SetGuiQueue(TGuiQueue queue) { guiQueue_ = std::move(queue); }

std::string TDefaultPrinterWatcher::UserOptionsFile() {
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : home + "/.cups/" + kOptionsFileName;
}

std::string TDefaultPrinterWatcher::SystemOptionsFile() {
    const char* root = std::getenv("CUPS_SERVERROOT");
    return std::string(root && *root ? root : "/etc/cups") + "/" + kOptionsFileName;
}

void TDefaultPrinterWatcher::Start() {
    if (thread_.joinable()) return;
    const std::string name = DefaultPrinterName();
    {
        std::lock_guard guard(shared_->lock);
        shared_->lastName = name;
    }
    thread_ = std::thread([this] { Execute(); });
}

void TDefaultPrinterWatcher::Stop() {
    {
        std::lock_guard guard(requestLock_);
        stopping_ = true;
    }
    {
        std::lock_guard guard(shared_->lock);
        shared_->stopped = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
}

void TDefaultPrinterWatcher::CheckNow() {
    {
        std::lock_guard guard(requestLock_);
        checkRequested_ = true;
    }
    Wake();
}

std::string TDefaultPrinterWatcher::LastName() const {
    std::lock_guard guard(shared_->lock);
    return shared_->lastName;
}

void TDefaultPrinterWatcher::Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof(one));
}

void TDefaultPrinterWatcher::Execute() {
    auto log = [this](spdlog::level::level_enum level, const std::string& text) {
        if (!log_) return;
        try {
            log_->log(level, "{}{}", kDefaultPrinterWatcherPrefix, text);
        } catch (...) {
        }
    };
    try {
        TOptionsWatch watch;
        std::vector<std::filesystem::path> files;
        if (const std::string user = UserOptionsFile(); !user.empty()) files.emplace_back(user);
        files.emplace_back(SystemOptionsFile());

        bool watching = false;
        int lastError = 0;
        auto interval = kFirstRetry;
        auto arm = [&] {
            const int error = watch.Arm(files);
            if (error == 0) {
                if (lastError != 0) log(spdlog::level::info, "watching resumed.");
                watching = true;
                lastError = 0;
                interval = kFirstRetry;
                return;
            }
            if (error != lastError)
                log(spdlog::level::err, "could not watch " + files.front().parent_path().string() + " (error " +
                                            std::to_string(error) + ": " + std::strerror(error) +
                                            "). Retrying with increasing intervals.");
            watching = false;
            lastError = error;
        };
        arm();

        // Set when the last read raced with a write. At first, for a change
        // between the name Start() read and the watches being armed.
        bool recheck = true;
        for (;;) {
            pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {watch.Fd(), POLLIN, 0}};
            const int timeout = recheck ? kSettleTime : watching ? -1 : static_cast<int>(interval.count());
            const int ready = poll(fds, watch.Fd() >= 0 ? 2 : 1, timeout);
            if (ready < 0 && errno != EINTR) {
                log(spdlog::level::err, "poll failed. Error " + std::to_string(errno));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            bool check = std::exchange(recheck, false);
            if (fds[0].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t got = read(wakeFd_, &count, sizeof(count));
                std::lock_guard guard(requestLock_);
                if (stopping_) break;
                check = std::exchange(checkRequested_, false) || check;
            }
            bool rearm = false;
            if (watch.Fd() >= 0 && (fds[1].revents & POLLIN)) {
                check = watch.Drain(rearm) || check;
                // lpoptions replaces the file in steps (it may be missing for a
                // moment): read it once the writes have settled.
                for (pollfd settle{watch.Fd(), POLLIN, 0}; poll(&settle, 1, kSettleTime) > 0;)
                    check = watch.Drain(rearm) || check;
            }
            // A writer slower than the settle time is waited for until it
            // closes the file (or keeps it open too long to wait for).
            const auto writeStarted = std::chrono::steady_clock::now();
            while (check && watch.Writing() && std::chrono::steady_clock::now() - writeStarted < kLongestWrite) {
                pollfd events[2] = {{watch.Fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
                if (poll(events, 2, kSettleTime) <= 0) continue;
                if (events[1].revents & POLLIN) {
                    // A stop or a check request comes first; the file is read later.
                    check = false;
                    recheck = true;
                    break;
                }
                watch.Drain(rearm);
            }
            if (rearm) arm();
            if (!watching && ready == 0) {
                arm();
                interval = std::min(interval * 2, kLongestRetry);
                check = check || watching;
            }
            // A write that began while the file was read may have given a
            // name cut short: such a name is not reported, the file is read again.
            if (check)
                recheck = !CheckForChange([&] {
                    bool rearmAfter = false;
                    const bool changed = watch.Drain(rearmAfter);
                    if (rearmAfter) arm();
                    return !changed;
                });
        }
    } catch (const std::exception& e) {
        log(spdlog::level::err,
            "stopped unexpectedly: " + boost::core::demangle(typeid(e).name()) + ": " + e.what());
    }
}

bool TDefaultPrinterWatcher::CheckForChange(const std::function<bool()>& readWasUndisturbed) {
    try {
        // A scheduler that cannot be asked is logged below; it never reads as
        // the default printer having gone.
        const std::string name = ReadDefaultPrinterName();
        if (readWasUndisturbed && !readWasUndisturbed()) return false;
        {
            std::lock_guard guard(shared_->lock);
            if (name == shared_->lastName) return true;
            shared_->lastName = shared_->pendingName = name;
            if (!shared_->callback) return true;
        }
        // Several changes before the GUI thread runs: each call delivers the latest name.
        guiQueue_([shared = shared_] {
            std::string pending;
            TCallback callback;
            {
                std::lock_guard guard(shared->lock);
                if (shared->stopped) return;
                pending = shared->pendingName;
                callback = shared->callback;
            }
            callback(pending);
        });
    } catch (const std::exception& e) {
        if (log_)
            log_->error("{}error reading the default printer: {}: {}", kDefaultPrinterWatcherPrefix,
                        boost::core::demangle(typeid(e).name()), e.what());
    }
    return true;
}

}  // namespace kalv
