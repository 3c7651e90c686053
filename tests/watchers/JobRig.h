// Print jobs, queues and schedulers for the watcher's tests and benchmark: the
// CUPS command-line tools run as a user would run them (argv, no shell).
#pragma once

#include "support/PrivateCups.h"
#include "watchers/PrintJobsWatcher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kalv::test {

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

// A network printer that takes connections and never reads or closes them: a
// queue's socket backend sends its job and waits for the printer to finish
// for ever, so the job stays processing. Closing it resets the connections
// and ends the backend.
class TSilentPrinter {
public:
    TSilentPrinter() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("no loopback listener for the silent printer");
        port_ = ntohs(address.sin_port);
    }
    ~TSilentPrinter() { close(fd_); }
    TSilentPrinter(const TSilentPrinter&) = delete;
    TSilentPrinter& operator=(const TSilentPrinter&) = delete;

    std::string DeviceUri() const { return "socket://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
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
    // The recorder outlives the subscriptions made with it.
    TPrintJobCallback Event() {
        return [this](std::uint32_t jobId, const TPrintJobStatus& status, bool last) {
            OnJobUpdate(jobId, status, last);
        };
    }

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
    // False when no status had one of the state bits within the time-out.
    bool WaitForState(std::uint32_t bits, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::any_of(updates_.begin(), updates_.end(), [&](const TUpdate& update) {
                return update.status.state.HasValue() && (update.status.state.GetValue() & bits) != 0;
            });
        });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<TUpdate> updates_;
};

}  // namespace kalv::test
