// The camera module: frames read with OpenCV. Built as a module of its own and
// loaded on first use (see VideoSource.h); nothing else of the program links
// OpenCV.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <string>

#include "scanning/VideoSource.h"

namespace kalv::scanning {
namespace {

// Three bytes per pixel, blue, green, red, rows packed top-down.
server::TCameraFrame ToCameraFrame(const cv::Mat& image) {
    // Stays empty until a branch below fills it. Grey and BGRA images are converted because the
    // frame holds exactly three bytes per pixel.
    cv::Mat bgr;
    if (image.channels() == 1) {
        cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR);
    } else if (image.channels() == 4) {
        cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
    } else {
        // Assigning a cv::Mat shares its pixels, so the append below makes the only copy.
        bgr = image;
    }
    server::TCameraFrame frame;
    frame.width = bgr.cols;
    frame.height = bgr.rows;
    // The cast comes first so that the product is computed in std::size_t, not int; 640 by 480
    // reserves 921600 bytes.
    frame.bgr.reserve(static_cast<std::size_t>(bgr.cols) * bgr.rows * 3);
    // Copied row by row because a cv::Mat may pad its rows; ptr(row) follows the real stride, so
    // the padding stays out of the frame.
    for (int row = 0; row < bgr.rows; ++row)
        frame.bgr.append(reinterpret_cast<const char*>(bgr.ptr(row)), static_cast<std::size_t>(bgr.cols) * 3);
    return frame;
}

class TOpenCvVideoSource final : public IVideoSource {
public:
    ~TOpenCvVideoSource() override { capture_.release(); }

    // False when the source cannot be opened; OpenCV's exceptions pass.
    bool Open(const char* path, bool isFile) {
        capture_.open(path, isFile ? cv::CAP_ANY : cv::CAP_V4L2);
        return capture_.isOpened();
    }

    int FrameWidth() const override { return static_cast<int>(capture_.get(cv::CAP_PROP_FRAME_WIDTH)); }
    int FrameHeight() const override { return static_cast<int>(capture_.get(cv::CAP_PROP_FRAME_HEIGHT)); }
    double FramesPerSecond() const override { return capture_.get(cv::CAP_PROP_FPS); }

    TFrameRead Read(server::TCameraFrame& frame, int maxSide) override {
        try {
            if (!capture_.read(image_) || image_.empty()) return TFrameRead::None;
        } catch (const cv::Exception&) {
            return TFrameRead::None;
        }
        // Checked before the conversion, so a refused image costs no copy and leaves frame
        // untouched. The limit is inclusive: with maxSide 1920 a width of 1920 passes and 1921 is
        // Unusable.
        if (image_.depth() != CV_8U || image_.cols > maxSide || image_.rows > maxSide) return TFrameRead::Unusable;
        frame = ToCameraFrame(image_);
        return TFrameRead::Frame;
    }

    bool Rewind() override {
        try {
            return capture_.set(cv::CAP_PROP_POS_FRAMES, 0);
        } catch (const cv::Exception&) {
            return false;
        }
    }

private:
    mutable cv::VideoCapture capture_;
    // Kept between reads so that OpenCV can reuse its buffer; frames handed out hold their own
    // copy.
    cv::Mat image_;
};

}  // namespace
}  // namespace kalv::scanning

// C linkage keeps the name unmangled, so dlsym finds it by kVideoModuleEntryPoint. The caller owns
// the returned source.
extern "C" __attribute__((visibility("default"))) kalv::scanning::IVideoSource* KalvOpenVideoSource(
    const char* path, bool isFile, std::string* error) {
    using kalv::scanning::TOpenCvVideoSource;
    try {
        auto source = std::make_unique<TOpenCvVideoSource>();
        if (!source->Open(path, isFile)) return nullptr;
        return source.release();
    } catch (const cv::Exception& e) {
        *error = e.what();
        return nullptr;
    }
}
