// The machine's video input devices: V4L2 device nodes that capture video,
// found with libudev and named as their drivers name them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kalv::scanning {

// Names a video file that stands in for a camera; read by tests only.
inline constexpr const char* kTestVideoFileVariable = "KALV_TEST_VIDEO_FILE";

struct TVideoInput {
    std::string name;
    std::string path;  // the device node, or the stand-in video file
};

// The capture devices in device-number order (video0, video1, ...), devices
// without a name left out; then the stand-in file of kTestVideoFileVariable,
// named by its file name without the extension.
std::vector<TVideoInput> ListVideoInputs();

std::vector<std::string> VideoInputNames(const std::vector<TVideoInput>& inputs);

// The first input of that name, compared without regard to letter case.
std::optional<TVideoInput> FindVideoInput(const std::vector<TVideoInput>& inputs, const std::string& name);

}  // namespace kalv::scanning
