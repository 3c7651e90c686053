#include "watchers/PrintersManager.h"

namespace kalv {

void TPrintersManager::SetListener(TListener listener) {
    std::lock_guard guard(lock_);
    listener_ = std::move(listener);
}

// The listener is copied under the lock and called from the copy, so a replaced listener may still
// run once.
void TPrintersManager::NotifyListener() {
    TListener listener;
    {
        std::lock_guard guard(lock_);
        listener = listener_;
    }
    if (listener) listener();
}

}  // namespace kalv
