#include "jobs/FileBase.h"

#include "../printer/PrinterRig.h"
#include "PrintJobFrames.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kalv {
namespace {

using test::TEnvGuard;
using test::TRecordingPrinter;

TEST(PageRangeTest, ValidityAgainstThePageCount) {
    struct TCase {
        const char* range;
        bool valid;
    };
    const TCase cases[] = {
        {"1", true},      {"3", true},     {"2-2", true},  {"1-3", true},   {"1, 3", true},   {" 1 - 2 ,3", true},
        {"2,1,2", true},  {"4", false},    {"3-1", false}, {"1-4", false},  {"1-2-3", false}, {"1,,2", false},
        {",", false},     {"", false},     {"0", false},   {"0-2", false},  {"-2", false},    {"2-", false},
        {"a", false},     {"+1", false},   {"1.5", false}, {"99999999999999999999", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.range);
        EXPECT_EQ(IsValidPageRange(c.range, 3), c.valid);
    }
}

TEST(PageRangeTest, ExpansionInPrintOrderAndDuplexPasses) {
    struct TCase {
        const char* range;
        bool manualDuplex;
        bool reverse;
        int pass;
        TPageList pages;
    };
    const TCase cases[] = {
        {"1-3,5", false, false, 0, {"1", "2", "3", "5"}},
        {"2,1,2", false, false, 0, {"2", "1", "2"}},
        {"1 - 3", false, true, 0, {"3", "2", "1"}},
        {"1-5", true, false, 0, {"4", "2"}},
        {"1-5", true, false, 1, {"1", "3", "5"}},
        {"1-5", true, true, 0, {"2", "4"}},
        {"1-5", true, true, 1, {"5", "3", "1"}},
        {"1-4", true, false, 0, {"4", "2"}},
        {"1-4", true, false, 1, {"1", "3"}},
        {"1", true, false, 0, {}},
        {"1", true, false, 1, {"1"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.range) + " duplex " + std::to_string(c.manualDuplex) + " reverse " +
                     std::to_string(c.reverse) + " pass " + std::to_string(c.pass));
        EXPECT_EQ(ExpandPageRange(c.range, c.manualDuplex, c.reverse, c.pass), c.pages);
    }
}

TEST(PageRangeTest, ReverseStringsLeavesItsInputAlone) {
    const TPageList list = {"1", "2", "3"};
    EXPECT_EQ(ReverseStrings(list), (TPageList{"3", "2", "1"}));
    EXPECT_EQ(list, (TPageList{"1", "2", "3"}));
}

// What the driver asked the file to do, in order.
struct TPrintLog {
    std::vector<std::string> steps;
};

class TPagedFile : public TFileBase {
public:
    TPagedFile(TPrinter& printer, TJobFileInfo& info, std::int32_t pages, std::uint32_t jobId, TPrintLog& log)
        : TFileBase("/job/file.pdf", printer, info), pages_(pages), jobId_(jobId), log_(log) {}
    std::uint32_t PrintPages(const TPageList& pages) override {
        std::string step = "print";
        for (const std::string& page : pages) step += " " + page;
        log_.steps.push_back(step);
        return jobId_;
    }
    std::int32_t GetPageCount() override { return pages_; }

private:
    std::int32_t pages_;
    std::uint32_t jobId_;
    TPrintLog& log_;
};

class TPagedInfo : public TJobFileInfoDuplexable {
public:
    std::unique_ptr<TFileBase> CreatePrintFile(TPrinter&) override { return nullptr; }
};

class TPlainInfo : public TJobFileInfo {
public:
    std::unique_ptr<TFileBase> CreatePrintFile(TPrinter&) override { return nullptr; }
};

struct TDriverCase {
    const char* name;
    const char* range;
    bool manualDuplex;
    bool reverse;
    std::int32_t pages;
    std::vector<std::string> steps;
};

TEST(PrintPageRangesTest, PassesPromptsAndJobIds) {
    const TDriverCase cases[] = {
        {"empty range prints all", "", false, false, 3, {"print 1 2 3", "job 7"}},
        {"range as given", "2,1,2", false, false, 3, {"print 2 1 2", "job 7"}},
        {"manual duplex", "1-4", true, false, 4, {"print 4 2", "job 7", "prompt Turn over", "print 1 3", "job 7"}},
        {"manual duplex of one page", "1", true, false, 1, {"print", "job 7", "prompt Turn over", "print 1", "job 7"}},
    };
    TRecordingPrinter printer;
    for (const TDriverCase& c : cases) {
        SCOPED_TRACE(c.name);
        TPrintLog log;
        TPagedInfo info;
        info.SetRange(c.range);
        info.SetManualDuplex(c.manualDuplex);
        info.SetReverse(c.reverse);
        info.SetDuplexMessage("Turn over");
        info.OnDuplexPrompt = [&](const std::string& message) { log.steps.push_back("prompt " + message); };
        info.OnJobCreated = [&](std::uint32_t id) { log.steps.push_back("job " + std::to_string(id)); };
        TPagedFile file(printer, info, c.pages, 7, log);
        PrintPageRanges(file);
        EXPECT_EQ(log.steps, c.steps);
    }
}

TEST(PrintPageRangesTest, AnEmptyRangeIsStoredAsAllPages) {
    TRecordingPrinter printer;
    TPrintLog log;
    TPagedInfo info;
    TPagedFile file(printer, info, 3, 7, log);
    PrintPageRanges(file);
    EXPECT_EQ(info.Range(), "1-3");
}

TEST(PrintPageRangesTest, AnInvalidRangePrintsNothing) {
    TRecordingPrinter printer;
    TPrintLog log;
    TPagedInfo info;
    info.SetFileName("report.pdf");
    info.SetRange("1-4");
    TPagedFile file(printer, info, 3, 7, log);
    try {
        PrintPageRanges(file);
        FAIL() << "an invalid range was printed";
    } catch (const EJobFile& error) {
        EXPECT_STREQ(error.what(), "report.pdf: Invalid Page Range");
    }
    EXPECT_TRUE(log.steps.empty());
}

TEST(PrintPageRangesTest, AFileWithoutPageOptionsPrintsWholeAndAnUnknownIdIsReportedAsZero) {
    // No print system to ask: the id stays unknown.
    TEnvGuard cups("CUPS_SERVER", "/nonexistent/kalv-test/cups.sock");
    TRecordingPrinter printer;
    TPrintLog log;
    TPlainInfo info;
    info.OnJobCreated = [&](std::uint32_t id) { log.steps.push_back("job " + std::to_string(id)); };
    TPagedFile file(printer, info, 2, 0, log);
    PrintPageRanges(file);
    EXPECT_EQ(log.steps, (std::vector<std::string>{"print 1 2", "job 0"}));
}

// A print file that cannot tell its job id gets it from the print system by
// its file name: the user's last not-completed job whose name holds it.
TEST(FindJobIdTest, TheLastWaitingJobNamedAfterTheFile) {
    ASSERT_TRUE(test::UsePrivateCups()) << "the private cupsd is not running";
    cupsSetServer(nullptr);
    cups::ResetThreadConnection();
    test::TTempDir temp;
    test::WriteFile(temp / "data.txt", "held");
    test::TTestQueue queue(test::UniqueQueueName("findjob"), {"-v", "socket://127.0.0.1:9", "-m", "raw"});
    const std::string name = "raw" + std::to_string(::getpid()) + "_ID%";
    std::vector<int> ids;
    for (const std::string& title : std::vector<std::string>{"other", "job " + name, name, "unrelated"}) {
        const test::TCommandResult result = test::RunCommand(
            {"lp", "-d", queue.Name(), "-H", "hold", "-t", title, (temp / "data.txt").string()});
        ASSERT_EQ(result.exitCode, 0) << result.output;
        ids.push_back(std::atoi(result.output.substr(result.output.find(queue.Name() + "-") + queue.Name().size() + 1).c_str()));
    }
    EXPECT_EQ(FindWindowsJobId("/tmp/pfgX/" + name), static_cast<std::uint32_t>(ids[2]));
    EXPECT_EQ(FindWindowsJobId("/tmp/pfgX/nothing-of-that-name"), 0u);
    EXPECT_EQ(FindWindowsJobId("/tmp/pfgX/"), 0u);
    test::RunCommand({"cancel", "-a", queue.Name()});
}

TEST(JobFileInfoTest, PasswordIsDecryptedOnceAndAnEmptyResultIsAskedAgain) {
    class TPasswordInfo : public TPlainInfo {
    public:
        bool SupportsPassword() const override { return true; }
    };
    TPasswordInfo info;
    int calls = 0;
    std::string answer;
    info.OnDecryptPassword = [&](const std::string& envelope) {
        ++calls;
        EXPECT_EQ(envelope, "ZW52ZWxvcGU=");
        return answer;
    };
    EXPECT_EQ(info.GetPassword(), "");  // no password sent: nothing to decrypt
    info.SetPassword("ZW52ZWxvcGU=");
    EXPECT_EQ(info.GetPassword(), "");
    EXPECT_EQ(info.GetPassword(), "");
    EXPECT_EQ(calls, 2);
    answer = "secret";
    EXPECT_EQ(info.GetPassword(), "secret");
    EXPECT_EQ(info.GetPassword(), "secret");
    EXPECT_EQ(calls, 3);

    TPlainInfo plain;
    plain.SetPassword("ZW52ZWxvcGU=");
    plain.OnDecryptPassword = [&](const std::string&) { return std::string("never"); };
    EXPECT_EQ(plain.GetPassword(), "");
}

TEST(FileBaseTest, CustomPaperSizeCountsOnlyWithBothDimensions) {
    TRecordingPrinter printer;
    TPrintLog log;
    TPagedInfo info;
    {
        TPagedFile file(printer, info, 1, 0, log);
        EXPECT_FALSE(file.HasCustomPaperSize());
    }
    info.SetCustomPaperSize(std::make_unique<TCustomPaperSize>("Custom.100x150mm"));
    TPagedFile file(printer, info, 1, 0, log);
    EXPECT_TRUE(file.HasCustomPaperSize());
    info.SetCustomPaperSize(std::make_unique<TCustomPaperSize>("Custom.0x150mm"));
    TPagedFile zeroWidth(printer, info, 1, 0, log);
    EXPECT_FALSE(zeroWidth.HasCustomPaperSize());
}

}  // namespace
}  // namespace kalv
