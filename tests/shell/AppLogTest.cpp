/*
 * Checks the application's log from the choice of its folder to the text of its lines, on real
 * files in temporary folders. Setup tries the candidate paths in order, rotates an old file that
 * is too large, opens the first usable one and returns its path. If none can be used, the log
 * stays off and its logger drops lines until SwitchOn opens the default file given to the
 * constructor. The tests write through the logger and then read the file back, so they also depend
 * on lines reaching the disk without the log being closed.
 */
#include "shell/AppLog.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using kalv::test::ReadFile;
using kalv::test::TEnvGuard;
using kalv::test::TTempDir;
using kalv::test::WriteFile;

namespace kalv::shell {
namespace {

// Splits at CR LF and expects the content to end with one. For "a\r\nb" it returns only "a" and
// fails the check, because start is 3 and the size 4. Empty content gives no lines and passes.
std::vector<std::string> Lines(const std::string& content) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = content.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(content.substr(start, end - start));
    }
    EXPECT_EQ(start, content.size()) << "the last line must end with CR LF";
    return lines;
}

std::vector<std::string> FolderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to make comparisons
    // stable.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(RotateLogFile, RotatesFromTheLimitOn) {
    struct TRow {
        std::uintmax_t size;
        bool rotated;
    };
    // The limit itself already counts as too large: one byte less leaves the file in place.
    for (const TRow row : {TRow{kLogRotateSize - 1, false}, TRow{kLogRotateSize, true}, TRow{0, false}}) {
        SCOPED_TRACE(row.size);
        TTempDir dir;
        const fs::path log = dir / "kalv.log";
        WriteFile(log, "");
        // Sets the size without writing the content. resize_file needs an existing file, hence the
        // empty write before it.
        fs::resize_file(log, row.size);
        RotateLogFile(log, kLogRotateSize, kLogBackupCount);
        EXPECT_EQ(fs::exists(log), !row.rotated);
        EXPECT_EQ(fs::exists(dir / "kalv.log.1"), row.rotated);
    }
}

TEST(RotateLogFile, ShiftsTheBackupsAndDropsTheOldest) {
    TTempDir dir;
    const fs::path log = dir / "kalv.log";
    WriteFile(log, "current");
    WriteFile(dir / "kalv.log.1", "one");
    WriteFile(dir / "kalv.log.2", "two");
    WriteFile(dir / "kalv.log.3", "three");
    // The limit of 7 is exactly the length of "current", so the file is rotated. Each content
    // moves up by one number, and "three" is lost because only 3 backups are kept.
    RotateLogFile(log, 7, 3);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(ReadFile(dir / "kalv.log.1"), "current");
    EXPECT_EQ(ReadFile(dir / "kalv.log.2"), "one");
    EXPECT_EQ(ReadFile(dir / "kalv.log.3"), "two");
    EXPECT_FALSE(fs::exists(dir / "kalv.log.4"));
}

TEST(RotateLogFile, MissingFileIsNoError) {
    TTempDir dir;
    // A limit of 0 would rotate any existing file, so this shows that the missing file is what
    // stops it. Nothing may be created either.
    RotateLogFile(dir / "none.log", 0, 3);
    EXPECT_TRUE(FolderEntries(dir.Path()).empty());
}

TEST(LogCandidates, FollowTheUserFolders) {
    struct TRow {
        const char* name;
        std::optional<std::string> state, cache, runtime;
        std::vector<std::string> expected;  // relative to the test folder
    };
    // Candidates come in the order state, cache, runtime. An unset, empty or relative state or
    // cache value falls back to its folder under HOME. The runtime folder has no such default, so
    // it is left out when unset, and its log sits directly in it without a kalv subfolder.
    const std::vector<TRow> rows = {
        {"all set", "/s", "/c", "/r", {"/s/kalv/kalv.log", "/c/kalv/kalv.log", "/r/kalv.log"}},
        {"defaults under home, no runtime folder",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"/home/.local/state/kalv/kalv.log", "/home/.cache/kalv/kalv.log"}},
        {"relative values are ignored", "rel", "", "/r", {"/home/.local/state/kalv/kalv.log",
                                                           "/home/.cache/kalv/kalv.log", "/r/kalv.log"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The guards live for one row only, so the settings of one row do not leak into the next.
        TEnvGuard home("HOME", "/home");
        TEnvGuard state("XDG_STATE_HOME", row.state);
        TEnvGuard cache("XDG_CACHE_HOME", row.cache);
        TEnvGuard runtime("XDG_RUNTIME_DIR", row.runtime);
        std::vector<std::string> got;
        for (const auto& path : GetLogCandidates("kalv")) got.push_back(path.string());
        EXPECT_EQ(got, row.expected);
    }
}

TEST(AppLog, FirstUsableFolderGetsTheLogInTheKnownLineFormat) {
    TTempDir dir;
    TAppLog log(dir / "default.log");
    // Neither folder exists yet, so Setup has to create the nested path before it can open the
    // file.
    const fs::path chosen = log.Setup({dir / "state/kalv/kalv.log", dir / "cache/kalv/kalv.log"});
    ASSERT_EQ(chosen, dir / "state/kalv/kalv.log");
    EXPECT_TRUE(log.IsOn());
    EXPECT_EQ(log.FilePath(), chosen);

    log.Logger()->info("started");
    log.Logger()->warn("careful");
    log.Logger()->error("broken");
    // Debug lines must be written too, which means the logger's level may not filter them.
    log.Logger()->debug("details");
    // The log is still open here, so a line must have reached the file by the time its logging
    // call returns.
    const auto lines = Lines(ReadFile(chosen));
    ASSERT_EQ(lines.size(), 4u);
    // Each line starts with a blank and has milliseconds in its time. The level names are
    // capitalised and differ from spdlog's own, such as Warning instead of warning.
    const std::regex format(R"( \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (\w+)\] (.*))");
    const std::pair<const char*, const char*> expected[] = {
        {"Info", "started"}, {"Warning", "careful"}, {"Error", "broken"}, {"Debug", "details"}};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, format)) << lines[i];
        EXPECT_EQ(match[1], expected[i].first);
        EXPECT_EQ(match[2], expected[i].second);
    }
    // The write test leaves nothing behind.
    EXPECT_EQ(FolderEntries(chosen.parent_path()), std::vector<std::string>{"kalv.log"});
}

TEST(AppLog, FallbackFolderStartsWithTheWarningNamingIt) {
    TTempDir dir;
    // Regular files where the folders would be: neither can be created, even by root.
    WriteFile(dir / "state", "");
    WriteFile(dir / "cache", "");
    TAppLog log(dir / "default.log");
    const fs::path fallback = dir / "run/kalv.log";
    // Both earlier candidates need a folder below a regular file, so only the third can be opened.
    // The warning about this is written to the fallback itself, which makes it the first of two
    // lines.
    ASSERT_EQ(log.Setup({dir / "state/kalv/kalv.log", dir / "cache/kalv/kalv.log", fallback}), fallback);
    log.Logger()->info("next");
    const auto lines = Lines(ReadFile(fallback));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("Warning] Primary log path(s) not writable. Using fallback: " + fallback.string()))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with("Info] next"));
}

TEST(AppLog, OldLogIsRotatedBeforeItIsOpened) {
    TTempDir dir;
    const fs::path file = dir / "kalv.log";
    WriteFile(file, "");
    fs::resize_file(file, kLogRotateSize);
    TAppLog log(dir / "default.log");
    ASSERT_EQ(log.Setup({file}), file);
    log.Logger()->info("fresh");
    // Had the file been opened before the rotation, the new line would have gone into the renamed
    // backup and its size would no longer match.
    EXPECT_EQ(fs::file_size(dir / "kalv.log.1"), kLogRotateSize);
    EXPECT_EQ(Lines(ReadFile(file)).size(), 1u);
}

TEST(AppLog, WithoutAFolderTheLogIsOffUntilSwitchedOn) {
    TTempDir dir;
    WriteFile(dir / "blocked", "");
    TAppLog log(dir / "default.log");
    // An empty path is how Setup reports that no candidate worked; it does not throw.
    EXPECT_EQ(log.Setup({dir / "blocked/kalv.log"}), fs::path());
    EXPECT_FALSE(log.IsOn());
    log.Logger()->error("dropped");  // no file, no exception
    EXPECT_FALSE(fs::exists(dir / "default.log"));

    // Opens the default file only now. The line logged while the log was off is not caught up, so
    // the file holds just the one written afterwards.
    log.SwitchOn();
    EXPECT_TRUE(log.IsOn());
    log.Logger()->info("kept");
    const auto lines = Lines(ReadFile(dir / "default.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("Info] kept"));
}

TEST(AppLog, LinesFromManyThreadsStayWhole) {
    TTempDir dir;
    TAppLog log(dir / "default.log");
    ASSERT_FALSE(log.Setup({dir / "kalv.log"}).empty());
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. log can be
        // captured by reference, as it outlives the joins below.
        threads.emplace_back([&log, t] {
            const TLogLine line = MakeLogCallback(log.Logger(), spdlog::level::err, "Worker " + std::to_string(t) + ": ");
            // Every thread repeats its own letter 100 times, so a fragment of another thread's
            // line would show up inside the run.
            for (int i = 0; i < kLines; ++i) line(std::string(100, static_cast<char>('a' + t)) + std::to_string(i));
        });
    }
    for (auto& thread : threads) thread.join();
    const auto lines = Lines(ReadFile(dir / "kalv.log"));
    // 8 threads with 200 lines each must give 1600 lines, so none may be lost. Their order is left
    // open.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    // The letter and its 99 repeats make up the 100 characters. One digit and the range a to h fit
    // 8 threads; both need widening if kThreads grows beyond that.
    const std::regex whole(R"( \[[^\]]+ Error\] Worker (\d): ([a-h])\2{99}\d+)");
    for (const auto& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
        // Ties the prefix to the text: Worker 2 must have written the letter c.
        EXPECT_EQ(match[2].str()[0], 'a' + std::stoi(match[1]));
    }
}

TEST(AppLog, ExceptionsCarryThePrefixAndTheirClass) {
    TTempDir dir;
    TAppLog log(dir / "default.log");
    ASSERT_FALSE(log.Setup({dir / "kalv.log"}).empty());
    LogException(*log.Logger(), "Printers Watcher: ", std::out_of_range("no such printer"));
    const auto lines = Lines(ReadFile(dir / "kalv.log"));
    ASSERT_EQ(lines.size(), 1u);
    // The prefix is followed by the exception's qualified class name, a colon and its what() text.
    EXPECT_TRUE(lines[0].ends_with("Error] Printers Watcher: std::out_of_range: no such printer")) << lines[0];
}

}  // namespace
}  // namespace kalv::shell
