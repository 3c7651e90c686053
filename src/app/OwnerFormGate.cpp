/*
 * Forwards dialog calls to a window and counts those inside it, so that Close can cut off new
 * calls and wait for the running ones. lock_ guards both the window pointer and the count.
 */
#include "app/OwnerFormGate.h"

#include <chrono>

namespace kalv::app {

server::TModalResult TOwnerFormGate::Through(const std::function<server::TModalResult(server::IOwnerForm&)>& call) {
    server::IOwnerForm* form = nullptr;
    {
        // Testing form_ and counting happen under one lock: either Close sees this call in the
        // count, or this call sees null.
        std::lock_guard guard(lock_);
        if (!form_) return server::TModalResult::None;
        form = form_;
        ++inside_;
    }
    // Left also when the window's call raises.
    struct TLeave {
        TOwnerFormGate* gate;
        ~TLeave() {
            {
                std::lock_guard guard(gate->lock_);
                --gate->inside_;
            }
            gate->left_.notify_all();
        }
    } leave{this};
    // Runs without the lock, so other dialogs and Close are not blocked while this one is open.
    return call(*form);
}

server::TModalResult TOwnerFormGate::ShowMessageDlg(const std::string& caption, const std::string& text,
                                                    server::TMsgDlgType type, server::TMsgDlgButtons buttons) {
    return Through([&](server::IOwnerForm& form) { return form.ShowMessageDlg(caption, text, type, buttons); });
}

server::TModalResult TOwnerFormGate::ShowPrintDialog(TPrinter& printer, int copies) {
    return Through([&](server::IOwnerForm& form) { return form.ShowPrintDialog(printer, copies); });
}

server::TModalResult TOwnerFormGate::ShowCameraDialog(const server::ICameraFeed& feed,
                                                      server::TCameraFrame& snapshot) {
    return Through([&](server::IOwnerForm& form) { return form.ShowCameraDialog(feed, snapshot); });
}

void TOwnerFormGate::Close(const std::function<void()>& pumpWhileWaiting) {
    std::unique_lock guard(lock_);
    // Cleared before waiting, so from here on the count can only fall.
    form_ = nullptr;
    while (inside_ > 0) {
        // A leaving call needs the lock to lower the count, and the pump may be what lets it
        // leave. The 10 ms limit brings the pump round again even when nobody has left.
        guard.unlock();
        if (pumpWhileWaiting) pumpWhileWaiting();
        guard.lock();
        left_.wait_for(guard, std::chrono::milliseconds(10), [this] { return inside_ == 0; });
    }
}

}  // namespace kalv::app
