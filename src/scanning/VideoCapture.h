// A camera opened by its device path (V4L2), or a video file standing in for
// one, read on a thread of its own so the camera window never waits for the
// device: the window takes the latest frame.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "scanning/VideoInputs.h"
#include "scanning/VideoSource.h"
#include "server/SubscriptionBase.h"

namespace kalv::scanning {

inline constexpr std::string_view kNoCaptureFromCamera = "Could not initialize capturing from camera!";
inline constexpr std::string_view kStartCapturingError = "Start capturing error - ";

// Frames larger than this on either side are dropped, not held.
inline constexpr int kMaxFrameSide = 8192;

class TVideoCapture final : public server::ICameraFeed {
public:
    // Opens the input and starts reading; raises kNoCaptureFromCamera when it
    // cannot be opened, kStartCapturingError and the reason when reading
    // video failed to start (OpenCV raised, or its module would not load).
    explicit TVideoCapture(const TVideoInput& input);
    // Stops the reading thread and releases the device.
    ~TVideoCapture() override;
    TVideoCapture(const TVideoCapture&) = delete;
    TVideoCapture& operator=(const TVideoCapture&) = delete;

    int FrameWidth() const override { return width_; }
    int FrameHeight() const override { return height_; }
    bool LatestFrame(server::TCameraFrame& frame) const override;

private:
    void ReadFrames(std::stop_token stop);
    void Keep(server::TCameraFrame frame);

    std::unique_ptr<IVideoSource> source_;
    bool isFile_ = false;
    double framePeriodMs_ = 33.0;
    int width_ = 0;
    int height_ = 0;
    mutable std::mutex lock_;
    server::TCameraFrame latest_;
    std::jthread reader_;
};

}  // namespace kalv::scanning
