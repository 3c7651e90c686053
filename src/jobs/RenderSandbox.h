// Running the renderer (program kalv-render) for one file: in a sandbox where
// the machine allows one (jobs/HelperProcess.h), always with its memory and
// processor time bounded (settings RenderMemoryMB and RenderTimeLimit), and
// never more than RenderConcurrency at once in the whole service. A renderer
// that crashes, runs out of memory or time, or answers nonsense fails that
// file alone with kFileBeyondLimits.
#pragma once

#include "jobs/RenderRequest.h"

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kalv {

inline constexpr std::string_view kFileBeyondLimits =
    "%s could not be read: damaged, or beyond the size this service prints";

// The renderer's exit status when its memory ran out.
inline constexpr int kExitBeyondLimits = 3;
// A request or answer longer than this is not one either side writes.
inline constexpr std::size_t kMaxRenderMessageBytes = 16u << 20;

inline constexpr int kDefaultRenderMemoryMB = 1024;
inline constexpr int kDefaultRenderSeconds = 120;
inline constexpr int kDefaultRenderConcurrency = 4;

// The renderer beside this program, else the one of the build tree this
// program was built in (tests and benchmarks run from there).
std::filesystem::path RendererProgram();

// What one renderer run sees of the job: its folder read-only, the folder
// the documents are written to and a group's members folder writable (empty
// ones are left out).
struct TRenderFolders {
    std::filesystem::path folder;
    std::filesystem::path output;
    std::filesystem::path members;
};

// Runs a renderer on the request; throws EJobFile (kFileBeyondLimits naming
// fileName) when it ended any other way than with an answer.
TRenderAnswer RunRenderer(const TRenderRequest& request, const TRenderFolders& folders, const std::string& fileName);

}  // namespace kalv
