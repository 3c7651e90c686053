// Starting the helper programs that read a page's files (the renderer, the
// office converter): found on PATH, started with only the descriptors they
// are given, in a process group of their own, and, where the machine allows
// user namespaces, inside a bubblewrap sandbox with no network and no files
// but the system's programs and the folders named for that run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kalv {

// The program's path: `name` itself when it holds a "/", else the first
// executable of that name on PATH; empty when there is none.
std::string FindProgram(const std::string& name);

// Starts argv[0] with `inputFd` and `outputFd` as its standard input and
// output, standard error kept (or /dev/null when quietErrors), nothing else of
// ours open (listening sockets, job files), and a process group of its own so
// that it and its children end together. 0, or the spawn's error.
int SpawnInOwnGroup(const std::vector<std::string>& argv, int inputFd, int outputFd, pid_t& pid,
                    bool quietErrors = true);

// What a sandboxed run may see besides the system's programs, libraries and
// fonts (read-only): folders at their own paths, read-only or writable, and a
// private /tmp of tmpSizeBytes.
struct TSandboxMounts {
    std::vector<std::filesystem::path> readable;
    std::vector<std::filesystem::path> writable;
    std::uint64_t tmpSizeBytes = 64ull << 20;
    // Environment variables set inside (the rest is cleared).
    std::vector<std::pair<std::string, std::string>> environment;
};

// True when bubblewrap is installed and this machine lets this user make the
// namespaces it needs; asked once per process. When false, the log has said
// once which isolation is missing, and helpers run as plain processes with
// their resource limits only.
bool SandboxAvailable();

// argv run inside bubblewrap: its own user, PID, IPC, UTS, cgroup and network
// namespaces (so no network at all), no capabilities, a new session, killed
// with its parent, and only the mounts named. argv unchanged when
// SandboxAvailable() is false.
std::vector<std::string> SandboxedCommand(const TSandboxMounts& mounts, const std::vector<std::string>& argv);

}  // namespace kalv
