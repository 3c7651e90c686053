// The owner form as the service's connections see it. Connection threads may
// outlive the service's stop (the server gives up waiting for them), while
// the window behind the form does not outlive the program: every dispatcher
// holds this gate instead of the window, and once the service closes it,
// dialogs answer None without reaching the window.
#pragma once

#include "server/SubscriptionBase.h"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace kalv::app {

class TOwnerFormGate final : public server::IOwnerForm {
public:
    // Null: no dialog can be shown, as after Close.
    explicit TOwnerFormGate(server::IOwnerForm* form) : form_(form) {}

    server::TModalResult ShowMessageDlg(const std::string& caption, const std::string& text,
                                        server::TMsgDlgType type, server::TMsgDlgButtons buttons) override;
    server::TModalResult ShowPrintDialog(TPrinter& printer, int copies) override;
    server::TModalResult ShowCameraDialog(const server::ICameraFeed& feed, server::TCameraFrame& snapshot) override;

    // Later dialogs answer None at once. Returns when no call is inside the
    // window any more, running `pumpWhileWaiting` meanwhile: a dialog waits
    // for the thread that closes the gate, which must keep answering.
    void Close(const std::function<void()>& pumpWhileWaiting = {});

private:
    // Runs `call` on the window, counted as inside; None once closed.
    server::TModalResult Through(const std::function<server::TModalResult(server::IOwnerForm&)>& call);

    std::mutex lock_;
    std::condition_variable left_;
    server::IOwnerForm* form_;
    int inside_ = 0;
};

}  // namespace kalv::app
