#include "scanning/VideoCapture.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace kalv::scanning {

namespace {

bool IsDeviceNode(const std::string& path) { return path.rfind("/dev/", 0) == 0; }

// Three bytes per pixel, blue, green, red, rows packed top-down.
server::TCameraFrame ToCameraFrame(const cv::Mat& image) {
    cv::Mat bgr;
    if (image.channels() == 1) {
        cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR);
    } else if (image.channels() == 4) {
        cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
    } else {
        bgr = image;
    }
    server::TCameraFrame frame;
    frame.width = bgr.cols;
    frame.height = bgr.rows;
    frame.bgr.reserve(static_cast<std::size_t>(bgr.cols) * bgr.rows * 3);
    for (int row = 0; row < bgr.rows; ++row)
        frame.bgr.append(reinterpret_cast<const char*>(bgr.ptr(row)), static_cast<std::size_t>(bgr.cols) * 3);
    return frame;
}

}  // namespace

TVideoCapture::TVideoCapture(const TVideoInput& input) : isFile_(!IsDeviceNode(input.path)) {
    try {
        capture_ = std::make_unique<cv::VideoCapture>();
        if (isFile_) {
            capture_->open(input.path, cv::CAP_ANY);
        } else {
            capture_->open(input.path, cv::CAP_V4L2);
        }
    } catch (const cv::Exception& error) {
        throw std::runtime_error(std::string(kStartCapturingError) + error.what());
    }
    if (!capture_->isOpened()) throw std::runtime_error(std::string(kNoCaptureFromCamera));
    width_ = static_cast<int>(capture_->get(cv::CAP_PROP_FRAME_WIDTH));
    height_ = static_cast<int>(capture_->get(cv::CAP_PROP_FRAME_HEIGHT));
    if (width_ <= 0 || height_ <= 0 || width_ > kMaxFrameSide || height_ > kMaxFrameSide)
        throw std::runtime_error(std::string(kNoCaptureFromCamera));
    // A file gives its frames as fast as they are asked for: they are read at the file's own pace.
    const double fps = capture_->get(cv::CAP_PROP_FPS);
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
    cv::Mat image;
    int failuresInRow = 0;
    while (!stop.stop_requested()) {
        const auto started = std::chrono::steady_clock::now();
        bool read = false;
        try {
            read = capture_->read(image) && !image.empty();
            // A stand-in file plays again from its start.
            if (!read && isFile_) read = capture_->set(cv::CAP_PROP_POS_FRAMES, 0) && capture_->read(image) &&
                                         !image.empty();
        } catch (const cv::Exception&) {
            read = false;
        }
        if (read && image.depth() == CV_8U && image.cols <= kMaxFrameSide && image.rows <= kMaxFrameSide) {
            failuresInRow = 0;
            Keep(ToCameraFrame(image));
        } else {
            ++failuresInRow;
        }
        // The device waits for its next frame itself; a file, or a device that
        // fails, is asked again after a frame's time (longer after repeated failures).
        if (isFile_ || !read) {
            const auto period = std::chrono::duration<double, std::milli>(
                failuresInRow > 10 ? 500.0 : framePeriodMs_);
            const auto until = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
            while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    capture_->release();
}

}  // namespace kalv::scanning
