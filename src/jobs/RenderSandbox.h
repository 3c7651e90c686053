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
#include <functional>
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

// What is done with the documents of a run while they exist: the answer and
// the folder they lie in.
using TUseDocuments = std::function<void(const TRenderAnswer& answer, const std::filesystem::path& documents)>;

// Runs a renderer on the request's file and hands its documents to `use`
// (unless the answer is an error); they are gone when this returns. The
// renderer sees one folder of the user's, its inbox under the user's cache
// folder, bound at its own path: the file is copied in (with the disk
// margin), the documents are written there. (A job folder handed over as a
// descriptor instead would not do: ".." from it leads out of the sandbox's
// view.) One renderer is always started ahead, so that setting up its
// sandbox and loading its libraries are not on the next file's way. Throws
// EJobFile (kFileBeyondLimits naming fileName) when the renderer ended any
// other way than with an answer.
TRenderAnswer RunRenderer(const TRenderRequest& request, const std::string& fileName, const TUseDocuments& use = {});

}  // namespace kalv
