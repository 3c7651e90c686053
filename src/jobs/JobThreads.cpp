#include "jobs/JobThreads.h"

#include <cups/cups.h>
#include <malloc.h>
#include <spdlog/spdlog.h>

#include <deque>
#include <exception>
#include <utility>

namespace kalv {

namespace {

struct TTask {
    std::function<void()> job;
    std::shared_ptr<TJobRun> run;
};

// Never freed: idle threads may still wait on it while the process exits.
struct TPool {
    std::mutex lock;
    std::condition_variable work;
    std::deque<TTask> waiting;  // each has an idle thread bound to take it
    int idle = 0;
};

TPool& Pool() {
    static TPool* pool = new TPool;
    return *pool;
}

}  // namespace

void TJobRun::Wait() {
    std::unique_lock guard(lock_);
    if (runner_ == std::this_thread::get_id()) return;
    ended_.wait(guard, [this] { return finished_; });
}

bool TJobRun::Finished() {
    std::lock_guard guard(lock_);
    return finished_;
}

void TJobRun::Begin() {
    std::lock_guard guard(lock_);
    runner_ = std::this_thread::get_id();
}

void TJobRun::End() {
    {
        std::lock_guard guard(lock_);
        finished_ = true;
        runner_ = {};
    }
    ended_.notify_all();
}

class TJobThreads::TWorker {
public:
    static void Run(TTask task) {
        TPool& pool = Pool();
        for (;;) {
            const std::shared_ptr<TJobRun> run = std::move(task.run);
            RunJob(std::move(task.job), *run);
            // A job's pages, bitmaps and text may have taken hundreds of
            // megabytes: they go back to the system, not only to the
            // allocator, so an idle service stays as small as before the job.
            malloc_trim(0);
            std::unique_lock guard(pool.lock);
            const bool stays = pool.idle < kKeptIdleThreads;
            if (stays) ++pool.idle;
            guard.unlock();
            // The thread counts as idle before anyone learns the job ended, so
            // the next job started after Wait finds it.
            run->End();
            if (!stays) return;
            guard.lock();
            const bool more = pool.work.wait_for(guard, kIdleLife, [&] { return !pool.waiting.empty(); });
            --pool.idle;
            if (!more) return;  // the thread's connections close with it
            task = std::move(pool.waiting.front());
            pool.waiting.pop_front();
        }
    }

private:
    static void RunJob(std::function<void()> job, TJobRun& run) {
        // Each job follows the print system's settings as they are now
        // (CUPS_SERVER, client.conf), as a new thread would; the thread's
        // connection is reopened when they name another scheduler.
        cupsSetServer(nullptr);
        run.Begin();
        try {
            job();
        } catch (const std::exception& e) {
            spdlog::error("Print job thread: {}", e.what());
        } catch (...) {
            spdlog::error("Print job thread: unknown error");
        }
    }
};

std::shared_ptr<TJobRun> TJobThreads::Start(std::function<void()> job) {
    auto run = std::make_shared<TJobRun>();
    TTask task{std::move(job), run};
    TPool& pool = Pool();
    {
        std::lock_guard guard(pool.lock);
        if (pool.idle > static_cast<int>(pool.waiting.size())) {
            pool.waiting.push_back(std::move(task));
            pool.work.notify_one();
            return run;
        }
    }
    std::thread(&TWorker::Run, std::move(task)).detach();
    return run;
}

int TJobThreads::IdleThreads() {
    TPool& pool = Pool();
    std::lock_guard guard(pool.lock);
    return pool.idle - static_cast<int>(pool.waiting.size());
}

}  // namespace kalv
