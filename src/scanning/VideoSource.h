// Where a camera's frames come from: OpenCV, reading a V4L2 device by its path
// or a video file standing in for one. OpenCV brings some 240 libraries with
// it (codecs, GDAL, GStreamer), so it lives in a module of its own that is
// loaded the first time a camera is opened, never at the service's start.
#pragma once

#include <memory>
#include <string>

#include "server/SubscriptionBase.h"

namespace kalv::scanning {

// The file name of the module, looked for beside the running program first.
inline constexpr const char* kVideoModuleFileName = "kalv-video-opencv.so";
// The module's one entry point; see OpenVideoSource.
inline constexpr const char* kVideoModuleEntryPoint = "KalvOpenVideoSource";

enum class TFrameRead {
    Frame,     // a frame was read
    Unusable,  // one was read, but not 8 bits per channel, or too large
    None,      // none: the end of a file, or the device failed
};

class IVideoSource {
public:
    virtual ~IVideoSource() = default;
    virtual int FrameWidth() const = 0;
    virtual int FrameHeight() const = 0;
    // The source's own rate; 0 when it does not say.
    virtual double FramesPerSecond() const = 0;
    // The next frame as three bytes per pixel, blue, green, red, when it is
    // no larger than maxSide on either side.
    virtual TFrameRead Read(server::TCameraFrame& frame, int maxSide) = 0;
    // Back to the first frame (a file); false when the source cannot.
    virtual bool Rewind() = 0;
};

// The module's entry point: opens `path` (a device node through V4L2, or a file
// through whatever OpenCV can read). Returns null with `error` empty when the
// source cannot be opened, or null with OpenCV's own text when OpenCV raised.
using TOpenVideoSourceFunction = IVideoSource* (*)(const char* path, bool isFile, std::string* error);

// Loads the module once and opens `path` through it, as the entry point does;
// when the module cannot be loaded, null with the loader's text.
std::unique_ptr<IVideoSource> OpenVideoSource(const std::string& path, bool isFile, std::string& error);

}  // namespace kalv::scanning
