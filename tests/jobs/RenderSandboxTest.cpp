#include "jobs/RenderSandbox.h"

#include "core/ConfigManager.h"
#include "jobs/HelperProcess.h"
#include "printer/OstPrinters.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

namespace kalv {
namespace {

using test::TEnvGuard;
using test::TTempDir;

// A text file of the job folder, drawn on an A4 queue.
TRenderRequest TextRequest(const TTempDir& folder, const std::string& text) {
    test::WriteFile(folder / "notes.txt", text);
    std::filesystem::create_directory(folder / "out");
    TRenderRequest request;
    request.description = R"({"file_name":"notes.txt","copies":1,"file_type":6})";
    request.folder = folder.Path().string() + "/";
    request.fileName = "notes.txt";
    request.printer.papers = {"A4"};
    request.printer.paper = "A4";
    request.printer.sheet = {kFallbackWidthPt, kFallbackLengthPt, {}};
    request.printer.width = 21000;
    request.printer.length = 29700;
    request.outputFolder = (folder / "out").string();
    return request;
}

class RenderSandboxTest : public ::testing::Test {
protected:
    void SetUp() override { TConfigManager::Open(settings_ / "kalv.config"); }

    TTempDir settings_;
    TTempDir job_;
};

// Each test runs in a process of its own, so the one-time probe sees this PATH.
TEST_F(RenderSandboxTest, WithoutBubblewrapTheRendererStillRunsWithItsLimits) {
    const TTempDir emptyPath;
    const TEnvGuard path("PATH", emptyPath.Path().string());
    EXPECT_FALSE(SandboxAvailable());

    const TRenderRequest request = TextRequest(job_, "one small page\n");
    const TRenderAnswer answer = RunRenderer(request, "notes.txt");
    EXPECT_FALSE(answer.error);
    ASSERT_FALSE(answer.steps.empty());
    EXPECT_EQ(answer.steps.front().document, "document-1.pdf");

    // A line whose layout needs far more than the bound ends that file alone.
    TConfigManager::SetString(config_key::kRenderMemoryMB, "128");
    const TRenderRequest endless = TextRequest(job_, std::string(40 << 20, 'x'));
    try {
        RunRenderer(endless, "notes.txt");
        FAIL() << "an endless line was drawn within 128 MiB";
    } catch (const EJobFile& error) {
        EXPECT_EQ(std::string(error.what()), FormatPrinterMessage(kFileBeyondLimits, "notes.txt"));
    }
}

// The renderer draws in an inbox of its own: the documents are there while
// they are used, and gone with the inbox afterwards; the job folder is left
// as it was.
TEST_F(RenderSandboxTest, TheDocumentsLiveWhileTheyAreUsed) {
    const TRenderRequest request = TextRequest(job_, "one small page\n");
    std::filesystem::path seen;
    bool existed = false;
    const TRenderAnswer answer =
        RunRenderer(request, "notes.txt", [&](const TRenderAnswer& drawn, const std::filesystem::path& documents) {
            ASSERT_FALSE(drawn.steps.empty());
            seen = documents / drawn.steps.front().document;
            existed = std::filesystem::exists(seen);
        });
    EXPECT_FALSE(answer.error);
    EXPECT_TRUE(existed) << seen;
    EXPECT_FALSE(std::filesystem::exists(seen.parent_path().parent_path()));
    EXPECT_FALSE(std::filesystem::exists(job_ / "out" / "document-1.pdf"));
}

// A service that ended by a signal leaves its renderers' inboxes behind; the
// next run's first renderer removes them, and leaves those of a program that
// still runs (another test, a benchmark) alone.
TEST_F(RenderSandboxTest, InboxesOfProgramsThatEndedAreRemovedAtTheFirstRenderer) {
    const TTempDir cache;
    const TEnvGuard cacheHome("XDG_CACHE_HOME", cache.Path().string());
    const std::filesystem::path inboxes = cache / "kalv" / "render";
    const std::filesystem::path gone = inboxes / "999999999-left";  // beyond any pid
    const std::filesystem::path stray = inboxes / "stray";
    const std::filesystem::path running = inboxes / (std::to_string(::getpid()) + "-kept");
    for (const auto& folder : {gone, stray, running}) std::filesystem::create_directories(folder / "sub");

    EXPECT_FALSE(RunRenderer(TextRequest(job_, "one small page\n"), "notes.txt").error);

    EXPECT_FALSE(std::filesystem::exists(gone));
    EXPECT_FALSE(std::filesystem::exists(stray));
    EXPECT_TRUE(std::filesystem::exists(running / "sub"));
}

}  // namespace
}  // namespace kalv
