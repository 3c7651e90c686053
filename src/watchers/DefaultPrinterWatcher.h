// Notices when the user's default printer changes and hands the new name to
// its owner on the GUI thread.
//
// CUPS resolves the default from the lpoptions files (the user's
// ~/.cups/lpoptions, the system's SERVERROOT/lpoptions) and then from the
// scheduler's own default. The files are watched with inotify; the scheduler's
// default is re-read when the owner calls CheckNow (it does so on every
// printer event while someone listens, and when a listener comes: a new
// scheduler default comes as a printer state change).
// While the files cannot be watched the thread retries with growing intervals.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kalv {

inline constexpr std::string_view kDefaultPrinterWatcherPrefix = "Default Printer Watcher: ";

class TDefaultPrinterWatcher {
public:
    using TCallback = std::function<void(const std::string& name)>;
    // Runs a call on the GUI thread without waiting for it.
    using TGuiQueue = std::function<void(std::function<void()>)>;

    // Null log: no logging.
    explicit TDefaultPrinterWatcher(std::shared_ptr<spdlog::logger> eventLog);
    ~TDefaultPrinterWatcher();
    TDefaultPrinterWatcher(const TDefaultPrinterWatcher&) = delete;
    TDefaultPrinterWatcher& operator=(const TDefaultPrinterWatcher&) = delete;

    // Both before Start. The default queue is the Qt application's main thread,
    // or the watcher's own thread when there is no Qt application.
    void SetCallback(TCallback callback);
    void SetGuiQueue(TGuiQueue queue);

    // Reads the current default (not reported) and starts watching.
    void Start();
    // Idempotent; waits for the thread to end.
    void Stop();
    // True on the watcher's own thread.
    bool RunsOnOwnThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Any thread: read the default again soon and report it when it changed.
    void CheckNow();

    // The name last read.
    std::string LastName() const;

    // The files CUPS reads the user's default from, in the order it reads them.
    static std::string UserOptionsFile();
    static std::string SystemOptionsFile();

private:
    void Execute();
    // Reads the default and reports a change. False, with nothing reported,
    // when `readWasUndisturbed` says the file changed while it was read.
    bool CheckForChange(const std::function<bool()>& readWasUndisturbed = {});
    void Wake();

    // What a queued GUI call needs; it outlives the watcher when the GUI
    // thread runs the call late, and then does nothing.
    struct TShared {
        std::mutex lock;  // guards everything here
        std::string lastName;
        std::string pendingName;
        TCallback callback;
        bool stopped = false;
    };

    std::shared_ptr<spdlog::logger> log_;
    TGuiQueue guiQueue_;
    std::shared_ptr<TShared> shared_ = std::make_shared<TShared>();

    int wakeFd_ = -1;  // eventfd: stop or check requests
    std::mutex requestLock_;
    bool stopping_ = false;
    bool checkRequested_ = false;
    std::thread thread_;
};

}  // namespace kalv
