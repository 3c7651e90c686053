// The threads print jobs run on. A thread that finished a job waits a while
// for the next one, so that job finds the thread's scheduler connection open
// and already answered on, instead of a new thread and new connections. A job
// never waits for another: with no idle thread, a new one starts. Only a few
// idle threads are kept, since each kept connection counts against the
// scheduler's limit of clients from one host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kalv {

// One job's run on a job thread.
class TJobRun {
public:
    // Returns once the job has returned (and its function has been freed). On
    // the job's own thread (the job freeing what waits for it) it returns at once.
    void Wait();
    bool Finished();

private:
    friend class TJobThreads;
    void Begin();
    void End();

    std::mutex lock_;
    std::condition_variable ended_;
    std::thread::id runner_;
    bool finished_ = false;
};

class TJobThreads {
public:
    // How many idle threads are kept, and for how long each.
    static constexpr int kKeptIdleThreads = 4;
    static constexpr std::chrono::seconds kIdleLife{30};

    // Runs `job` on an idle job thread or a new one. What it throws is logged.
    static std::shared_ptr<TJobRun> Start(std::function<void()> job);
    // The idle threads kept now (for tests).
    static int IdleThreads();

private:
    class TWorker;
};

}  // namespace kalv
