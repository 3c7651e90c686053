#include "scanning/VideoCapture.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace kalv::scanning {

namespace {

bool IsDeviceNode(const std::string& path) { return path.rfind("/dev/", 0) == 0; }

}  // namespace

TVideoCapture::TVideoCapture(const TVideoInput& input) : isFile_(!IsDeviceNode(input.path)) {
    std::string error;
    source_ = OpenVideoSource(input.path, isFile_, error);
    if (!source_ && !error.empty()) throw std::runtime_error(std::string(kStartCapturingError) + error);
    if (!source_) throw std::runtime_error(std::string(kNoCaptureFromCamera));
    width_ = source_->FrameWidth();
    height_ = source_->FrameHeight();
    if (width_ <= 0 || height_ <= 0 || width_ > kMaxFrameSide || height_ > kMaxFrameSide)
        throw std::runtime_error(std::string(kNoCaptureFromCamera));
    // A file gives its frames as fast as they are asked for: they are read at the file's own pace.
    const double fps = source_->FramesPerSecond();
    if (fps > 0) framePeriodMs_ = 1000.0 / std::clamp(fps, 1.0, 60.0);
    reader_ = std::jthread([this](std::stop_token stop) { ReadFrames(stop); });
}

TVideoCapture::~TVideoCapture() {
    reader_.request_stop();
    if (reader_.joinable()) reader_.join();
}

bool TVideoCapture::LatestFrame(server::TCameraFrame& frame) const {
    std::lock_guard guard(lock_);
    if (latest_.bgr.empty()) return false;
    frame = latest_;
    return true;
}

void TVideoCapture::Keep(server::TCameraFrame frame) {
    std::lock_guard guard(lock_);
    latest_ = std::move(frame);
}

void TVideoCapture::ReadFrames(std::stop_token stop) {
    server::TCameraFrame frame;
    int failuresInRow = 0;
    while (!stop.stop_requested()) {
        const auto started = std::chrono::steady_clock::now();
        TFrameRead read = source_->Read(frame, kMaxFrameSide);
        // A stand-in file plays again from its start.
        if (read == TFrameRead::None && isFile_ && source_->Rewind()) read = source_->Read(frame, kMaxFrameSide);
        if (read == TFrameRead::Frame) {
            failuresInRow = 0;
            Keep(std::move(frame));
        } else {
            ++failuresInRow;
        }
        // The device waits for its next frame itself; a file, or a device that
        // fails, is asked again after a frame's time (longer after repeated failures).
        if (isFile_ || read == TFrameRead::None) {
            const auto period = std::chrono::duration<double, std::milli>(
                failuresInRow > 10 ? 500.0 : framePeriodMs_);
            const auto until = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
            while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    source_.reset();
}

}  // namespace kalv::scanning
