// The camera window of a video scan job: the camera's live picture at its
// frame size with a capture button centred below it, always on top. The
// button keeps the frame shown last and closes the window with Ok; closing
// the window otherwise answers Cancel.
#pragma once

#include <QDialog>

#include "server/SubscriptionBase.h"

class QLabel;
class QTimer;
class QToolButton;

namespace kalv::shell {

inline constexpr int kCameraButtonSize = 64;
inline constexpr int kCameraPreviewIntervalMs = 100;

class TCameraForm : public QDialog {
    Q_OBJECT

public:
    explicit TCameraForm(const server::ICameraFeed& feed);

    // The frame captured by the button; empty before.
    const server::TCameraFrame& Snapshot() const { return snapshot_; }

    // Stops the preview before the window answers: the feed may end with the answer.
    void done(int result) override;

private:
    void UpdatePreview();
    void Capture();

    const server::ICameraFeed& feed_;
    QLabel* image_;
    QToolButton* captureButton_;
    QTimer* previewTimer_;
    server::TCameraFrame shown_;
    server::TCameraFrame snapshot_;
};

}  // namespace kalv::shell
