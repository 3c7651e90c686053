/*
 * Passes pages one at a time from the reading thread to a converting one through the single slot
 * waiting_. Push fills the slot once it is empty and the converter idle, Run empties it, and
 * changed_ wakes both sides under lock_. The first exception from convert_ stays in failure_ and
 * is raised by every later Push or Finish.
 */
#include "scanning/PageConveyor.h"

namespace kalv::scanning {

TPageConveyor::TPageConveyor(TConvert convert, TRelease release)
    : convert_(std::move(convert)), release_(std::move(release)), thread_([this] { Run(); }) {}

TPageConveyor::~TPageConveyor() {
    {
        std::lock_guard lock(lock_);
        closing_ = true;
        changed_.notify_all();
    }
    thread_.join();
}

void TPageConveyor::Run() {
    std::unique_lock lock(lock_);
    for (;;) {
        changed_.wait(lock, [this] { return waiting_ || closing_; });
        // closing_ alone ends the loop; a page still waiting is converted first.
        if (!waiting_) return;
        TPage page = std::move(*waiting_);
        waiting_.reset();
        // Set before unlocking, or Finish could see an empty slot and return mid-conversion.
        busy_ = true;
        lock.unlock();
        std::exception_ptr failure;
        // After a failure the remaining pages are only freed.
        try {
            convert_(page.bitmap.get(), page.index);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure && release_) release_(std::move(page.bitmap));
        page.bitmap.reset();
        lock.lock();
        if (failure && !failure_) failure_ = failure;
        busy_ = false;
        changed_.notify_all();
    }
}

void TPageConveyor::RethrowFailure() {
    if (failure_) std::rethrow_exception(failure_);
}

void TPageConveyor::Push(TBitmap page, int index) {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [this] { return !busy_ && !waiting_; });
    RethrowFailure();
    waiting_ = TPage{std::move(page), index};
    changed_.notify_all();
}

void TPageConveyor::Finish() {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [this] { return !busy_ && !waiting_; });
    RethrowFailure();
}

}  // namespace kalv::scanning
