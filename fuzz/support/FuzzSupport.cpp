/*
 * Gives each run a throwaway folder tree, a silent logger, and the text helpers and abort that the
 * targets check with. UsePrivateFolders fills two function-local paths that PrivateTempFolder and
 * the exit handler read later, so it has to run before them. The remaining functions depend on no
 * folder state.
 */
#include "support/FuzzSupport.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace kalv::fuzz {

namespace {

namespace fs = std::filesystem;

fs::path& RootFolder() {
    static fs::path root;
    return root;
}

fs::path& TempFolder() {
    static fs::path temp;
    return temp;
}

void RemoveRootFolder() {
    std::error_code ignored;
    if (!RootFolder().empty()) fs::remove_all(RootFolder(), ignored);
}

}  // namespace

void UsePrivateFolders() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/kalv-fuzz-XXXXXX";
    // mkdtemp replaces the six X's in place, so pattern holds the real folder name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) Fail("cannot make the private folder under " + pattern);
    RootFolder() = pattern;
    TempFolder() = RootFolder() / "tmp";
    const fs::path data = RootFolder() / "data";
    fs::create_directories(TempFolder());
    fs::create_directories(data);
    ::setenv("TMPDIR", TempFolder().c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    // Registered after both static paths are constructed, so the handler runs before they are
    // destroyed. Fail ends in abort, which skips exit handlers and leaves the folder on disk.
    std::atexit(RemoveRootFolder);
    spdlog::set_default_logger(NullLogger());
}

const fs::path& PrivateTempFolder() { return TempFolder(); }

bool IsEmptyFolder(const fs::path& folder) {
    std::error_code error;
    // A folder that cannot be opened also yields the end iterator; testing error afterwards makes
    // that case false rather than empty.
    return fs::directory_iterator(folder, error) == fs::directory_iterator() && !error;
}

std::shared_ptr<spdlog::logger> NullLogger() {
    static const auto logger = [] {
        auto made = std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
        made->set_level(spdlog::level::off);  // nothing is even formatted
        return made;
    }();
    return logger;
}

bool IsValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        // Only the second byte's range varies: it shuts out overlong forms, surrogates and values
        // above U+10FFFF. ED A0 80 (U+D800) fails because A0 exceeds 9F.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
        }
        i += length;
    }
    return true;
}

void Fail(std::string_view what) {
    std::fprintf(stderr, "kalv fuzz: %.*s\n", static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
    std::abort();
}

// The views point into the caller's buffer, which must outlive them. Empty input gives one empty
// record, and a trailing separator adds an empty last one.
std::vector<std::string_view> SplitRecords(std::string_view input) {
    std::vector<std::string_view> records;
    for (;;) {
        const auto end = input.find('\x1E');
        records.push_back(input.substr(0, end));
        if (end == std::string_view::npos) return records;
        input.remove_prefix(end + 1);
    }
}

}  // namespace kalv::fuzz
