// Scan jobs from a camera: the video inputs found by name, a camera opened
// on a video file standing in for a device, the captured frame converted as
// the job asks, the camera window's answers, and one camera at a time.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "ImageReadBack.h"
#include "scanning/ScanImage.h"
#include "scanning/VideoCapture.h"
#include "scanning/VideoInputs.h"
#include "scanning/VideoScanJob.h"
#include "support/TestSupport.h"

namespace kalv::scanning {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// The left half red, the right half blue: a turn shows where the halves went.
cv::Mat HalvesPicture() {
    cv::Mat picture(kHeight, kWidth, CV_8UC3, cv::Scalar(0, 0, 255));
    picture(cv::Rect(kWidth / 2, 0, kWidth / 2, kHeight)).setTo(cv::Scalar(255, 0, 0));
    return picture;
}

server::TCameraFrame HalvesFrame() {
    const cv::Mat picture = HalvesPicture();
    server::TCameraFrame frame{kWidth, kHeight, {}};
    frame.bgr.assign(reinterpret_cast<const char*>(picture.data), picture.total() * 3);
    return frame;
}

// A Motion-JPEG AVI of a few frames, written by OpenCV's own encoder.
std::filesystem::path WriteVideo(const std::filesystem::path& path) {
    cv::VideoWriter writer(path.string(), cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10,
                           cv::Size(kWidth, kHeight));
    if (!writer.isOpened()) throw std::runtime_error("cannot write " + path.string());
    for (int i = 0; i < 5; ++i) writer.write(HalvesPicture());
    return path;
}

bool IsRed(std::array<int, 3> c) { return c[0] > 200 && c[2] < 60; }
bool IsBlue(std::array<int, 3> c) { return c[2] > 200 && c[0] < 60; }

TEST(VideoScanJob, CapturedFrameBecomesThePageInTheJobsFormat) {
    const struct {
        const char* name;
        TImageFormat format;
        TPixelMode mode;
        std::int32_t clockwise;
        const char* type;
        int width, height, bpp;
        bool redOnTop;  // after a clockwise quarter turn the left half is on top
    } cases[] = {
        {"jpg as encoded", TImageFormat::Jpg, TPixelMode::Color, 0, "JPEG", kWidth, kHeight, 24, false},
        {"png", TImageFormat::Png, TPixelMode::Color, 0, "PNG", kWidth, kHeight, 24, false},
        {"tiff", TImageFormat::Tiff, TPixelMode::Color, 0, "TIFF", kWidth, kHeight, 24, false},
        {"grey jpg turned 90", TImageFormat::Jpg, TPixelMode::Grayscale, 90, "JPEG", kHeight, kWidth, 8, true},
        {"png turned 90", TImageFormat::Png, TPixelMode::Color, 90, "PNG", kHeight, kWidth, 24, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TScanJob job;
        job.useVideoDevice = true;
        job.imageFormat = c.format;
        job.pixelMode = c.mode;
        job.rotAngle = StoredRotation(c.clockwise);
        const TScanResult result = ConvertCapturedFrame(job, HalvesFrame());
        ASSERT_EQ(result.images.size(), 1u);
        const test::TReadBack image = test::ReadBack(result.images[0]);
        EXPECT_EQ(image.format, c.type);
        ASSERT_EQ(image.width, c.width);
        ASSERT_EQ(image.height, c.height);
        EXPECT_EQ(image.bitsPerPixel, c.bpp);
        if (c.bpp == 24) {
            const std::array<int, 3> first = image.Pixel(20, 20);
            const std::array<int, 3> last = image.Pixel(c.width - 20, c.height - 20);
            EXPECT_TRUE(IsRed(first)) << first[0] << "," << first[2];
            EXPECT_TRUE(IsBlue(last)) << last[0] << "," << last[2];
        } else {
            // Red and blue turn into two different greys; the turn keeps them apart top and bottom.
            const int top = image.Pixel(kHeight / 2, 20)[0];
            const int bottom = image.Pixel(kHeight / 2, kWidth - 20)[0];
            EXPECT_GT(top, bottom + 20) << "red (lighter grey) on top";
        }
    }
}

TEST(VideoScanJob, PdfPageMeasuresTheFrameAt96Dpi) {
    TScanJob job;
    job.imageFormat = TImageFormat::Pdf;
    job.resolution = 300;  // a camera has no resolution of its own: the job's is not used
    const TScanResult result = ConvertCapturedFrame(job, HalvesFrame());
    ASSERT_EQ(result.images.size(), 1u);
    EXPECT_EQ(result.images[0].rfind("%PDF", 0), 0u);
    // 320 x 240 pixels at 96 dpi: 240 x 180 points.
    EXPECT_NE(result.images[0].find("/MediaBox [ 0 0 240 180 ]"), std::string::npos);
}

TEST(VideoScanJob, AnIncompleteFrameIsAConversionError) {
    server::TCameraFrame frame = HalvesFrame();
    frame.bgr.resize(frame.bgr.size() / 2);
    try {
        ConvertCapturedFrame(TScanJob{}, frame);
        FAIL() << "converted half a frame";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind(std::string(kConversionFailed), 0), 0u) << error.what();
    }
}

TEST(VideoCapture, AVideoFileStandsInForACamera) {
    test::TTempDir folder;
    const TVideoCapture camera({"file", WriteVideo(folder / "camera.avi").string()});
    EXPECT_EQ(camera.FrameWidth(), kWidth);
    EXPECT_EQ(camera.FrameHeight(), kHeight);
    server::TCameraFrame frame;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!camera.LatestFrame(frame) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(frame.width, kWidth);
    ASSERT_EQ(frame.height, kHeight);
    ASSERT_EQ(frame.bgr.size(), static_cast<std::size_t>(kWidth * kHeight * 3));
    // Top left red (B, G, R), as written.
    EXPECT_GT(static_cast<unsigned char>(frame.bgr[2]), 200);
    EXPECT_LT(static_cast<unsigned char>(frame.bgr[0]), 60);
    // The file plays again after its last frame: frames keep coming.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(camera.LatestFrame(frame));
}

TEST(VideoCapture, AnInputThatCannotBeOpenedGivesNoCapture) {
    test::TTempDir folder;
    test::WriteFile(folder / "not-a-video.avi", "plain text");
    for (const std::string& path : {(folder / "missing.avi").string(), (folder / "not-a-video.avi").string()}) {
        SCOPED_TRACE(path);
        try {
            TVideoCapture camera({"x", path});
            FAIL() << "opened";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), kNoCaptureFromCamera);
        }
    }
}

// Answers the camera window as a user would, after the first frame.
class TCameraUser final : public server::IOwnerForm {
public:
    explicit TCameraUser(server::TModalResult answer) : answer_(answer) {}
    server::TModalResult ShowMessageDlg(const std::string&, const std::string&, server::TMsgDlgType,
                                        server::TMsgDlgButtons) override {
        return server::TModalResult::None;
    }
    server::TModalResult ShowPrintDialog(TPrinter&, int) override { return server::TModalResult::None; }
    server::TModalResult ShowCameraDialog(const server::ICameraFeed& feed, server::TCameraFrame& snapshot) override {
        shownWidth = feed.FrameWidth();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!feed.LatestFrame(snapshot) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return answer_;
    }
    int shownWidth = 0;

private:
    server::TModalResult answer_;
};

std::string Outcome(const TScanJob& job, server::IOwnerForm& form) {
    try {
        const TScanResult result = CaptureVideoFrame(job, OpenVideoCamera(job.videoDeviceName), form);
        return result.images.size() == 1 && !result.images[0].empty() ? "image" : "no image";
    } catch (const std::exception& error) {
        return error.what();
    }
}

TEST(VideoScanJob, TheCameraWindowsAnswerDecides) {
    test::TTempDir folder;
    const test::TEnvGuard camera(kTestVideoFileVariable, WriteVideo(folder / "Desk Camera.avi").string());
    TScanJob job;
    job.useVideoDevice = true;
    job.videoDeviceName = "DESK camera";  // names are found whatever their letter case
    const struct {
        server::TModalResult answer;
        std::string outcome;
    } cases[] = {
        {server::TModalResult::Ok, "image"},
        {server::TModalResult::Cancel, std::string(kVideoScanCanceled)},
        {server::TModalResult::None, std::string(kVideoScanFailed) + std::string(kNoCameraWindow)},
    };
    for (const auto& c : cases) {
        TCameraUser user(c.answer);
        EXPECT_EQ(Outcome(job, user), c.outcome);
        EXPECT_EQ(user.shownWidth, kWidth);
    }
    job.videoDeviceName = "Other Camera";
    TCameraUser user(server::TModalResult::Ok);
    EXPECT_EQ(Outcome(job, user), "Could not perform video scan job. Video device name `Other Camera` was not found.");
    EXPECT_EQ(user.shownWidth, 0) << "no window for a device that is not there";
}

TEST(VideoScanJob, OneCameraAtATime) {
    std::optional<TVideoCaptureSlot> first(std::in_place);
    try {
        TVideoCaptureSlot second;
        FAIL() << "a second job took the camera";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), std::string(kVideoScanFailed) + std::string(kVideoCaptureBusy));
    }
    first.reset();
    EXPECT_NO_THROW(TVideoCaptureSlot{});
}

// Run by ctest under umockdev with tests/scanning/fixtures/video4linux.umockdev:
// two cameras (the second named twice over), a UVC metadata node and a video
// output device; only the capture nodes are listed, in device-number order.
TEST(VideoInputs, MockedV4l2DevicesAreListedByName) {
    if (!std::getenv("UMOCKDEV_DIR")) GTEST_SKIP() << "runs under umockdev-run";
    const test::TEnvGuard noStandIn(kTestVideoFileVariable, std::nullopt);
    const std::vector<TVideoInput> inputs = ListVideoInputs();
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[0].name, "Integrated Camera: Integrated C");
    EXPECT_EQ(inputs[0].path, "/dev/video0");
    EXPECT_EQ(inputs[1].name, "Document Camera");
    EXPECT_EQ(inputs[1].path, "/dev/video2");
    EXPECT_EQ(inputs[2].name, "Document Camera");
    EXPECT_EQ(inputs[2].path, "/dev/video10");
    // Two devices of one name: the first is used.
    EXPECT_EQ(FindVideoInput(inputs, "document camera")->path, "/dev/video2");
}

}  // namespace
}  // namespace kalv::scanning
