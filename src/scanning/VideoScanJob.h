// A scan job from a video input device: the camera window shows the live
// picture, and the frame the user captures becomes the job's one page, read
// for barcodes and converted like a scanned page (a PDF page measures the
// frame at 96 dpi). One camera is open at a time in the process.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "scanning/ScanJob.h"
#include "scanning/ScanOutput.h"
#include "scanning/VideoCapture.h"
#include "server/SubscriptionBase.h"

namespace kalv::scanning {

inline constexpr std::string_view kVideoScanFailed = "Could not perform video scan job. ";
inline constexpr std::string_view kVideoDeviceNotFound = "Video device name `%s` was not found.";
inline constexpr std::string_view kVideoScanCanceled = "Video scan job was canceled by the user";
inline constexpr std::string_view kVideoCaptureBusy = "Another video scan job is using the camera.";
inline constexpr std::string_view kNoCameraWindow = "The camera window cannot be shown.";
inline constexpr int kVideoPdfResolution = 96;

// Takes the process's one camera slot for a video scan job: a second job
// while one holds it raises kVideoScanFailed + kVideoCaptureBusy.
class TVideoCaptureSlot {
public:
    TVideoCaptureSlot();
    ~TVideoCaptureSlot();
    TVideoCaptureSlot(const TVideoCaptureSlot&) = delete;
    TVideoCaptureSlot& operator=(const TVideoCaptureSlot&) = delete;
};

// The job's camera, found by name and opened; raises the page's texts
// (kVideoScanFailed and why).
std::unique_ptr<TVideoCapture> OpenVideoCamera(const std::string& deviceName);

// Waits, on the calling thread, for the user at the camera window of `form`,
// then releases the camera and converts the frame captured; raises the page's
// texts. The caller holds the camera slot.
TScanResult CaptureVideoFrame(const TScanJob& job, std::unique_ptr<TVideoCapture> camera, server::IOwnerForm& form);

// The captured frame as the job's result: barcodes, grey when asked, the output format.
TScanResult ConvertCapturedFrame(const TScanJob& job, const server::TCameraFrame& frame);

}  // namespace kalv::scanning
