#include "scanning/VideoSource.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kalv::scanning {
namespace {

struct TVideoModule {
    TOpenVideoSourceFunction open = nullptr;
    std::string error;  // why it could not be loaded
};

// Beside the running program first, so a moved build finds its own module;
// then where this build put it.
std::vector<std::filesystem::path> ModuleCandidates() {
    std::vector<std::filesystem::path> candidates;
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) candidates.push_back(program.parent_path() / kVideoModuleFileName);
    candidates.emplace_back(KALV_VIDEO_MODULE_PATH);
    return candidates;
}

// The module stays loaded for the rest of the run: OpenCV keeps threads and
// state that must not be unloaded under them.
TVideoModule LoadModule() {
    TVideoModule module;
    for (const auto& candidate : ModuleCandidates()) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(candidate, ec)) continue;
        void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* text = dlerror();
            module.error = text ? text : "cannot load " + candidate.string();
            return module;
        }
        module.open = reinterpret_cast<TOpenVideoSourceFunction>(dlsym(handle, kVideoModuleEntryPoint));
        if (!module.open) module.error = std::string(kVideoModuleEntryPoint) + " missing in " + candidate.string();
        return module;
    }
    module.error = std::string("the camera module ") + kVideoModuleFileName + " was not found";
    return module;
}

const TVideoModule& Module() {
    static const TVideoModule module = LoadModule();
    return module;
}

}  // namespace

std::unique_ptr<IVideoSource> OpenVideoSource(const std::string& path, bool isFile, std::string& error) {
    const TVideoModule& module = Module();
    if (!module.open) {
        error = module.error;
        return nullptr;
    }
    return std::unique_ptr<IVideoSource>(module.open(path.c_str(), isFile, &error));
}

}  // namespace kalv::scanning
