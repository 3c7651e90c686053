// The gate between connections and the window: dialogs reach the window only
// while the service runs, and stopping waits for the ones inside it.
#include "app/OwnerFormGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace kalv::app {
namespace {

using namespace server;

// A window whose message box stays open until `release` is set; counts calls.
class TSlowForm final : public IOwnerForm {
public:
    TModalResult ShowMessageDlg(const std::string&, const std::string&, TMsgDlgType, TMsgDlgButtons) override {
        ++calls;
        entered = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        left = true;
        return TModalResult::Yes;
    }
    TModalResult ShowPrintDialog(TPrinter&, int) override {
        ++calls;
        return TModalResult::Ok;
    }

    std::atomic<int> calls{0};
    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};
    std::atomic<bool> release{true};
};

TModalResult Ask(IOwnerForm& form) { return form.ShowMessageDlg("kalv", "Allow?", TMsgDlgType::Confirmation, kMbYes | kMbNo); }

TEST(OwnerFormGate, DialogsReachTheWindowUntilClosedAndNoneAfter) {
    TSlowForm window;
    TOwnerFormGate gate(&window);
    EXPECT_EQ(Ask(gate), TModalResult::Yes);
    gate.Close();
    EXPECT_EQ(Ask(gate), TModalResult::None);
    EXPECT_EQ(window.calls, 1);
}

// The camera window goes through the gate like the other dialogs.
class TCameraWindow final : public IOwnerForm {
public:
    TModalResult ShowMessageDlg(const std::string&, const std::string&, TMsgDlgType, TMsgDlgButtons) override {
        return TModalResult::None;
    }
    TModalResult ShowPrintDialog(TPrinter&, int) override { return TModalResult::None; }
    TModalResult ShowCameraDialog(const ICameraFeed&, TCameraFrame& snapshot) override {
        snapshot = {1, 1, "abc"};
        return TModalResult::Ok;
    }
};

class TNoCamera final : public ICameraFeed {
public:
    int FrameWidth() const override { return 1; }
    int FrameHeight() const override { return 1; }
    bool LatestFrame(TCameraFrame&) const override { return false; }
};

TEST(OwnerFormGate, TheCameraWindowIsReachedUntilClosed) {
    TCameraWindow window;
    TOwnerFormGate gate(&window);
    TCameraFrame snapshot;
    EXPECT_EQ(gate.ShowCameraDialog(TNoCamera{}, snapshot), TModalResult::Ok);
    EXPECT_EQ(snapshot.bgr, "abc");
    gate.Close();
    EXPECT_EQ(gate.ShowCameraDialog(TNoCamera{}, snapshot), TModalResult::None);
}

TEST(OwnerFormGate, WithoutAWindowEveryDialogAnswersNone) {
    TOwnerFormGate gate(nullptr);
    EXPECT_EQ(Ask(gate), TModalResult::None);
}

TEST(OwnerFormGate, CloseWaitsForTheDialogInsideTheWindowWhilePumping) {
    TSlowForm window;
    window.release = false;
    TOwnerFormGate gate(&window);
    auto asked = std::async(std::launch::async, [&] { return Ask(gate); });
    while (!window.entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // The pump is what answers the waiting dialog, as the GUI thread does.
    int pumped = 0;
    gate.Close([&] {
        if (++pumped == 3) window.release = true;
    });
    EXPECT_GE(pumped, 3);
    // The caller itself may still be on its way back out of the gate.
    EXPECT_TRUE(window.left) << "Close returned with a call inside";
    EXPECT_EQ(asked.get(), TModalResult::Yes);
}

}  // namespace
}  // namespace kalv::app
