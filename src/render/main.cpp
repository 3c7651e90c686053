// kalv-render: draws one file of a print job for the service, in a process of
// its own (and a sandbox, see jobs/HelperProcess.h). Arguments: the memory
// bound in MiB and the processor time in seconds, which it sets on itself
// before it reads anything. The request comes on standard input (a socket,
// up to its end), the answer goes to standard output (jobs/RenderRequest.h). Exit status 0 with an
// answer; kExitBeyondLimits when memory ran out; anything else is a failure
// the service reports as a damaged file.
#include "jobs/RenderSandbox.h"
#include "render/RenderJob.h"

#include <sys/resource.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <new>
#include <string>

namespace {

bool ReadNumber(const char* text, std::uint64_t& value) {
    const std::string_view view(text);
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    return error == std::errc() && end == view.data() + view.size() && value > 0;
}

void Limit(int resource, rlim_t soft, rlim_t hard) {
    const rlimit limit{soft, hard};
    if (::setrlimit(resource, &limit) != 0) std::perror("kalv-render: setrlimit");
}

// The request on standard input, up to its end.
bool ReadRequest(std::string& text) {
    char chunk[65536];
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof(chunk));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;
        if (count == 0) return true;
        if (text.size() + static_cast<std::size_t>(count) > kalv::kMaxRenderMessageBytes) return false;
        text.append(chunk, static_cast<std::size_t>(count));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t memoryMb = 0, cpuSeconds = 0;
    if (argc != 3 || !ReadNumber(argv[1], memoryMb) || !ReadNumber(argv[2], cpuSeconds)) {
        std::fprintf(stderr, "usage: kalv-render MEMORY_MB CPU_SECONDS < request\n");
        return 2;
    }
    // No core file holds a page's data; the bounds are set before any of it is read.
#if !defined(__SANITIZE_ADDRESS__)
    Limit(RLIMIT_AS, static_cast<rlim_t>(memoryMb) << 20, static_cast<rlim_t>(memoryMb) << 20);
#endif
    Limit(RLIMIT_CPU, static_cast<rlim_t>(cpuSeconds), static_cast<rlim_t>(cpuSeconds) + 1);
    Limit(RLIMIT_CORE, 0, 0);
    spdlog::set_level(spdlog::level::warn);
    try {
        std::string text;
        if (!ReadRequest(text)) return 2;
        // A renderer started ahead whose service ended before it had a file.
        if (text.empty()) return 0;
        const kalv::TRenderAnswer answer = kalv::RenderFile(kalv::RenderRequestFromJson(text));
        const std::string json = kalv::RenderAnswerToJson(answer);
        return std::fwrite(json.data(), 1, json.size(), stdout) == json.size() && std::fflush(stdout) == 0 ? 0 : 2;
    } catch (const std::bad_alloc&) {
        return kalv::kExitBeyondLimits;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kalv-render: %s\n", error.what());
        return 2;
    }
}
