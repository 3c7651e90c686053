// What the fuzz targets share: private folders for whatever the parsers write,
// a logger that drops everything, a UTF-8 check, and the way a target reports
// a broken promise (it aborts, so libFuzzer keeps the input as a crash).
#pragma once

#include <spdlog/logger.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace kalv::fuzz {

// Makes a fresh folder for this process and points TMPDIR (job folders) and
// XDG_DATA_HOME (site lists, settings) into it; it is removed at exit. Also
// silences spdlog's default logger. Call once, from LLVMFuzzerInitialize.
void UsePrivateFolders();

// The folder TMPDIR names after UsePrivateFolders.
const std::filesystem::path& PrivateTempFolder();

// True when the folder holds nothing: parsers must remove what they made.
bool IsEmptyFolder(const std::filesystem::path& folder);

std::shared_ptr<spdlog::logger> NullLogger();

bool IsValidUtf8(std::string_view text);

// Reports a broken promise with the target's own words and aborts.
[[noreturn]] void Fail(std::string_view what);

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every record separator (0x1E), which no JSON text holds
// unescaped; a seed file keeps its parts readable that way.
std::vector<std::string_view> SplitRecords(std::string_view input);

}  // namespace kalv::fuzz
