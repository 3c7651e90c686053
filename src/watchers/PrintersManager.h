// A one-listener notifier: fired whenever the printer list must be considered
// changed (printer changes, a new default printer, a page's refresh request).
#pragma once

#include <functional>
#include <mutex>

namespace kalv {

class TPrintersManager {
public:
    using TListener = std::function<void()>;

    // Any thread.
    void SetListener(TListener listener);
    // Calls the listener on the calling thread, outside the lock, so the
    // listener may set a new one; its exceptions reach the caller.
    void NotifyListener();

private:
    std::mutex lock_;
    TListener listener_;
};

}  // namespace kalv
