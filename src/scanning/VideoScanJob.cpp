/*
 * Carries a camera job from device name to converted page. The caller takes the slot, opens the
 * camera, then calls CaptureVideoFrame, which waits for the user, closes the camera and hands the
 * frame to ConvertCapturedFrame. Failures are raised as exceptions whose text is meant for the
 * page.
 */
#include "scanning/VideoScanJob.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "scanning/ScanImage.h"
#include "scanning/VideoInputs.h"

namespace kalv::scanning {

namespace {

std::atomic<bool> cameraInUse{false};

std::string NotFoundText(const std::string& name) {
    std::string text(kVideoDeviceNotFound);
    text.replace(text.find("%s"), 2, name);
    return text;
}

// The camera's blue, green, red order turned into the page's red, green, blue.
TBitmap FrameToBitmap(const server::TCameraFrame& frame) {
    TBitmap page = AllocatePage(frame.width, frame.height, 3);
    // Source rows are read as packed, with no padding; the size check in ConvertCapturedFrame
    // ensures the buffer holds them.
    const std::size_t rowBytes = static_cast<std::size_t>(frame.width) * 3;
    for (int row = 0; row < frame.height; ++row) {
        const auto* source = reinterpret_cast<const std::uint8_t*>(frame.bgr.data()) + row * rowBytes;
        std::uint8_t* target = page->Row(row);
        // Bytes 10, 20, 30 become 30, 20, 10.
        for (std::size_t i = 0; i < rowBytes; i += 3) {
            target[i] = source[i + 2];
            target[i + 1] = source[i + 1];
            target[i + 2] = source[i];
        }
    }
    return page;
}

}  // namespace

TVideoCaptureSlot::TVideoCaptureSlot() {
    // The exchange tests and takes the slot in one step, so two threads cannot both get it. When
    // it throws, the destructor does not run and the holder's flag stays set.
    if (cameraInUse.exchange(true)) throw std::runtime_error(std::string(kVideoScanFailed) + std::string(kVideoCaptureBusy));
}

TVideoCaptureSlot::~TVideoCaptureSlot() { cameraInUse.store(false); }

TScanResult ConvertCapturedFrame(const TScanJob& job, const server::TCameraFrame& frame) {
    // The signs are checked first, as a negative side would turn into a huge size. A 640 by 480
    // frame must have 921600 bytes.
    if (frame.width <= 0 || frame.height <= 0 ||
        frame.bgr.size() != static_cast<std::size_t>(frame.width) * frame.height * 3)
        throw std::runtime_error(std::string(kConversionFailed) + "the captured frame is incomplete.");
    TBitmap page = FrameToBitmap(frame);
    if (job.pixelMode == TPixelMode::Grayscale) {
        page = ToGrey(page.get());
    }
    TScanJob output = job;
    // Replaces the job's own resolution in a copy: a frame 960 pixels wide measures 10 inches.
    output.resolution = kVideoPdfResolution;
    TScanOutput converter(output);
    converter.AddPage(page.get(), 0);
    return converter.Finish();
}

std::unique_ptr<TVideoCapture> OpenVideoCamera(const std::string& deviceName) {
    try {
        const std::optional<TVideoInput> input = FindVideoInput(ListVideoInputs(), deviceName);
        if (!input) throw std::runtime_error(NotFoundText(deviceName));
        return std::make_unique<TVideoCapture>(*input);
    } catch (const std::exception& error) {
        // Puts the common prefix before lookup and opening errors alike, so the texts thrown
        // inside the try omit it.
        throw std::runtime_error(std::string(kVideoScanFailed) + error.what());
    }
}

TScanResult CaptureVideoFrame(const TScanJob& job, std::unique_ptr<TVideoCapture> camera, server::IOwnerForm& form) {
    server::TCameraFrame snapshot;
    const server::TModalResult answer = form.ShowCameraDialog(*camera, snapshot);
    // The dialog uses the camera by reference, so this must follow its return; it also joins the
    // reading thread.
    camera.reset();  // released before the picture is converted
    // None means that no window was shown; any other answer but Ok counts as the user's cancel.
    if (answer == server::TModalResult::None)
        throw std::runtime_error(std::string(kVideoScanFailed) + std::string(kNoCameraWindow));
    if (answer != server::TModalResult::Ok) throw std::runtime_error(std::string(kVideoScanCanceled));
    return ConvertCapturedFrame(job, snapshot);
}

}  // namespace kalv::scanning
