/*
 * Tests how a page range is checked, counted and expanded, how PrintPageRanges turns it into print
 * passes, and how job files keep a margin of disk space free. The print tests put a fake file and
 * a job info around one shared log: the file logs its PrintPages calls, the info's callbacks log
 * prompts and job ids, and the test compares the order of the steps. Password and paper size are
 * tested on the info and file objects directly. The disk tests first open a config in a temporary
 * folder, since the margin setting is kept there, then use an invented disk or a small tmpfs.
 */
#include "jobs/FileBase.h"

#include "../printer/PrinterRig.h"
#include "PrintJobFrames.h"
#include "SmallDisk.h"
#include "core/ConfigManager.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <optional>

namespace kalv {
namespace {

using test::TEnvGuard;
using test::TRecordingPrinter;

TEST(PageRangeTest, ValidityAgainstThePageCount) {
    struct TCase {
        const char* range;
        bool valid;
    };
    // The page count is 3 throughout, so "3" is the last good page and "4" or "1-4" is refused,
    // not cut down. Repeats, any order and blanks around numbers are accepted. A descending span,
    // an empty item and a sign are not, and a number too long for an integer must be refused, not
    // wrapped. The empty string is invalid here; PrintPageRanges gives it its own meaning of all
    // pages.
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
    // Without manual duplex the pages keep the order and repeats of the range, and reverse turns
    // the whole list round. With it, pass 0 takes the even pages from last to first and pass 1 the
    // odd ones from first to last: "1-5" gives 4 2, then 1 3 5. Reverse turns round each pass by
    // itself, giving 2 4, then 5 3 1. A single page 1 leaves pass 0 empty.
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
    // Filled both by the fake files and by the callbacks a test sets on the info, so one vector
    // shows how prints, prompts and job ids interleave.
    std::vector<std::string> steps;
};

// Stands in for a real document: the page count and the job id are handed in, and a print only
// adds a step such as "print 4 2". An empty page list still adds a bare "print", which makes an
// empty pass visible. The log is held by reference and must outlive the file.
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

// Two pages at `path`, whose print system tells no job id.
class TNamedFile : public TFileBase {
public:
    TNamedFile(TPrinter& printer, TJobFileInfo& info, const std::string& path, TPrintLog& log)
        : TFileBase(path, printer, info), log_(log) {}
    std::uint32_t PrintPages(const TPageList& pages) override {
        std::string step = "print";
        for (const std::string& page : pages) step += " " + page;
        log_.steps.push_back(step);
        return 0;
    }
    std::int32_t GetPageCount() override { return 2; }

private:
    TPrintLog& log_;
};

// Carries the range, reverse and manual duplex options. The tests build their file themselves and
// pass the info to it, so the factory method has nothing to create.
class TPagedInfo : public TJobFileInfoDuplexable {
public:
    std::unique_ptr<TFileBase> CreatePrintFile(TPrinter&) override { return nullptr; }
};

// Derives from the base info directly and so lacks the page options of TJobFileInfoDuplexable,
// which makes PrintPageRanges take the whole document.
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
    // A job id is reported after each pass, and the prompt comes between the two passes, after the
    // first id. For the single page with manual duplex, pass 0 has no even page, yet PrintPages is
    // still called with an empty list, its id is reported and the prompt follows before page 1 is
    // printed.
    const TDriverCase cases[] = {
        {"empty range prints all", "", false, false, 3, {"print 1 2 3", "job 7"}},
        {"range as given", "2,1,2", false, false, 3, {"print 2 1 2", "job 7"}},
        {"manual duplex", "1-4", true, false, 4, {"print 4 2", "job 7", "prompt Turn over", "print 1 3", "job 7"}},
        {"manual duplex of one page", "1", true, false, 1, {"print", "job 7", "prompt Turn over", "print 1", "job 7"}},
    };
    TRecordingPrinter printer;
    for (const TDriverCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Log and info are new for each case, so neither steps nor options carry over. Only the
        // printer is shared.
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
    // PrintPageRanges writes the range it worked out back into the info: with three pages, ""
    // becomes "1-3". Code that reads the range after printing sees the filled-in value.
    EXPECT_EQ(info.Range(), "1-3");
}

TEST(PrintPageRangesTest, AnInvalidRangePrintsNothing) {
    TRecordingPrinter printer;
    TPrintLog log;
    TPagedInfo info;
    info.SetFileName("report.pdf");
    // One page past the end of a three-page file. The whole range is refused, not just page 4, and
    // the message starts with the file name set on the info, not with the path of the file object.
    info.SetRange("1-4");
    TPagedFile file(printer, info, 3, 7, log);
    try {
        PrintPageRanges(file);
        // FAIL leaves the test at once, so the check of the empty log below is reached only after
        // the expected exception.
        FAIL() << "an invalid range was printed";
    } catch (const EJobFile& error) {
        EXPECT_STREQ(error.what(), "report.pdf: Invalid Page Range");
    }
    EXPECT_TRUE(log.steps.empty());
}

TEST(PageRangeTest, CountedWithoutListingThePages) {
    // The count covers what would be printed, not distinct pages: "2,1,2" is 3, and two spans of
    // 10000 are 20000.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"1", 1}, {"1-3", 3}, {"2,1,2", 3}, {"1-3, 5", 4}, {"4-4", 1}, {"1-10000,1-10000", 20000},
    };
    for (const auto& [range, count] : cases) EXPECT_EQ(PageRangeCount(range), count) << range;
}

// A 900-byte range can ask for a million pages of a long document: refused
// before one page is listed, whatever the document.
TEST(PrintPageRangesTest, ARangeBeyondThePageBoundPrintsNothing) {
    TRecordingPrinter printer;
    TPagedInfo info;
    info.SetFileName("long.pdf");
    // One hundred spans of 10000 pages joined by commas, which asks for 1,000,000 pages in under 1
    // KB of text.
    std::string repeated = "1-10000";
    for (int i = 1; i < 100; ++i) repeated += ",1-10000";
    // The limit of 10000 is inclusive: "1-10000" prints, while "1-10000,1" asks for 10001 and is
    // refused, though each of its items is valid for this document. An empty range stands for the
    // document's 10000 pages and just fits.
    const std::pair<std::string, bool> cases[] = {
        {repeated, false}, {"1-10000,1", false}, {"1-10000", true}, {"", true},
    };
    for (const auto& [range, prints] : cases) {
        SCOPED_TRACE(range.substr(0, 20));
        TPrintLog log;
        info.SetRange(range);
        TPagedFile file(printer, info, 10000, 7, log);
        if (prints) {
            PrintPageRanges(file);
            // No job callback is set on this info, so the only step is the single print call.
            EXPECT_EQ(log.steps.size(), 1u);
            continue;
        }
        try {
            PrintPageRanges(file);
            // Unlike FAIL, ADD_FAILURE does not return, so the remaining ranges are still tried.
            ADD_FAILURE() << "printed";
        } catch (const EJobFile& error) {
            EXPECT_STREQ(error.what(), "long.pdf: The page range asks for more pages than one job may print (10000)");
        }
        EXPECT_TRUE(log.steps.empty());
    }
}

TEST(PrintPageRangesTest, AFileWithoutPageOptionsPrintsWholeAndAnUnknownIdIsReportedAsZero) {
    // No print system to ask: the id stays unknown.
    TEnvGuard cups("CUPS_SERVER", "/nonexistent/kalv-test/cups.sock");
    TRecordingPrinter printer;
    TPrintLog log;
    TPlainInfo info;
    info.OnJobCreated = [&](std::uint32_t id) { log.steps.push_back("job " + std::to_string(id)); };
    // The fake file returns 0 as its job id, meaning the id is not known. The callback must still
    // be called, with 0, so that its receiver learns of the job.
    TPagedFile file(printer, info, 2, 0, log);
    PrintPageRanges(file);
    EXPECT_EQ(log.steps, (std::vector<std::string>{"print 1 2", "job 0"}));
}

// A job is followed only by the id its print gave: another job that waits
// under the file's name (an earlier one, another page's, another user's) is
// never taken for it, in either pass of a manual duplex.
TEST(PrintPageRangesTest, AJobIsNeverFoundByItsFileName) {
    ASSERT_TRUE(test::UsePrivateCups()) << "the private cupsd is not running";
    // A null server puts libcups back to its default choice of server, in place of one set earlier
    // on this thread.
    cupsSetServer(nullptr);
    cups::ResetThreadConnection();
    test::TTempDir temp;
    test::WriteFile(temp / "data.txt", "held");
    test::TTestQueue queue(test::UniqueQueueName("findjob"), {"-v", "socket://127.0.0.1:9", "-m", "raw"});
    // The process id keeps the name apart from those of other test runs on the same machine.
    const std::string name = "raw" + std::to_string(::getpid()) + "_ID%";
    // Two held jobs wait as bait, one titled exactly like the file and one with "job " before the
    // name. A lookup by title would find one of them and report its id in place of 0.
    for (const std::string& title : std::vector<std::string>{"job " + name, name}) {
        const test::TCommandResult result = test::RunCommand(
            {"lp", "-d", queue.Name(), "-H", "hold", "-t", title, (temp / "data.txt").string()});
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }
    TRecordingPrinter printer;
    TPrintLog log;
    TPagedInfo info;
    info.SetRange("1-2");
    // Range "1-2" gives page 2 in the first pass and page 1 in the second, so both passes have a
    // page and both must report 0. No prompt callback is set, and the second pass follows all the
    // same.
    info.SetManualDuplex(true);
    info.OnJobCreated = [&](std::uint32_t id) { log.steps.push_back("job " + std::to_string(id)); };
    TNamedFile file(printer, info, "/tmp/pfgX/" + name, log);
    PrintPageRanges(file);
    EXPECT_EQ(log.steps, (std::vector<std::string>{"print 2", "job 0", "print 1", "job 0"}));
    // The jobs were submitted on hold and would stay in the queue. A failed EXPECT above does not
    // end the test, so they are cancelled then too.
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
    // Captures answer by reference, so the assignment further down changes what the next
    // decryption returns.
    info.OnDecryptPassword = [&](const std::string& envelope) {
        ++calls;
        EXPECT_EQ(envelope, "ZW52ZWxvcGU=");
        return answer;
    };
    EXPECT_EQ(info.GetPassword(), "");  // no password sent: nothing to decrypt
    info.SetPassword("ZW52ZWxvcGU=");
    EXPECT_EQ(info.GetPassword(), "");
    EXPECT_EQ(info.GetPassword(), "");
    // Two calls, not three: the first GetPassword came before a password was set and did not reach
    // the callback. The empty results were not kept, so both later reads asked again.
    EXPECT_EQ(calls, 2);
    answer = "secret";
    EXPECT_EQ(info.GetPassword(), "secret");
    EXPECT_EQ(info.GetPassword(), "secret");
    // Only one more call for two reads, because a result that is not empty is kept and returned
    // from then on.
    EXPECT_EQ(calls, 3);

    // This info does not declare support for passwords, so GetPassword stays empty even with an
    // envelope and a working callback. The text "never" would show up if the callback's result
    // were used.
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
    // Replaces the size with one whose width is zero while the height is still given. That counts
    // as no custom size, the same as having none set.
    info.SetCustomPaperSize(std::make_unique<TCustomPaperSize>("Custom.0x150mm"));
    TPagedFile zeroWidth(printer, info, 1, 0, log);
    EXPECT_FALSE(zeroWidth.HasCustomPaperSize());
}

// --- Free space of a job folder ---

constexpr std::uint64_t kMiB = 1 << 20;
// The constants are 64 bits wide so that products such as 100 * kGiB, which is 107374182400, do
// not overflow a 32-bit integer.
constexpr std::uint64_t kGiB = kMiB << 10;

// Gives each test its own config file and its own folder for job files. Tests that set no margin
// count on the setting being absent, which means 1 GiB or 5% of the file system, whichever is
// less.
class JobDiskSpaceTest : public ::testing::Test {
protected:
    void SetUp() override { TConfigManager::Open(data_ / "kalv.config"); }

    // The message of what the call throws, and whether it was EJobDiskSpace.
    template <class TCall>
    static std::optional<std::string> DiskSpaceRefusal(TCall call) {
        // Only EJobDiskSpace is turned into a message. Another exception passes through and fails
        // the test, so an empty result means that the call returned normally.
        try {
            call();
        } catch (const EJobDiskSpace& error) {
            return error.what();
        }
        return std::nullopt;
    }

    test::TTempDir data_;
    test::TTempDir folder_;
};

TEST_F(JobDiskSpaceTest, TheMarginIsTheSettingButAtMostFivePercentOfTheFileSystem) {
    struct TCase {
        std::optional<std::string> setting;
        std::uint64_t total;
        std::uint64_t margin;
    };
    // The setting is in MiB. An absent or unreadable one means 1 GiB, and a negative one counts as
    // 0. The 5% cap divides before it multiplies, and the rounding shows: 32 MiB is 33554432
    // bytes, which gives 335544 * 5 = 1677720, while multiplying first would give 1677721. For
    // "4096" on 40 GiB the cap of about 2 GiB wins over the 4 GiB asked for.
    const TCase cases[] = {
        {std::nullopt, 100 * kGiB, kGiB},
        {std::nullopt, 10 * kGiB, 10 * kGiB / 100 * 5},
        {std::nullopt, 32 * kMiB, 32 * kMiB / 100 * 5},
        {"512", 100 * kGiB, 512 * kMiB},
        {"4096", 40 * kGiB, 40 * kGiB / 100 * 5},
        {"0", 100 * kGiB, 0},
        {"-3", 100 * kGiB, 0},
        {"many", 100 * kGiB, kGiB},
        {std::nullopt, 0, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.setting.value_or("(absent)") + " of " + std::to_string(c.total));
        if (c.setting) {
            TConfigManager::SetString(config_key::kJobDiskMarginMB, *c.setting);
        } else {
            // The cases share one config, so the key has to be deleted or the value of an earlier
            // case would still apply.
            TConfigManager::DeleteKey(config_key::kJobDiskMarginMB);
        }
        EXPECT_EQ(JobDiskMargin(c.total), c.margin);
    }
}

TEST_F(JobDiskSpaceTest, RoomIsRefusedWhenLessThanTheMarginWouldStayFree) {
    // 100 MiB in all: the margin is 5 MiB.
    const TDiskSpaceProbe probe = [](const std::filesystem::path&) { return TDiskSpace{10 * kMiB + 4, 100 * kMiB}; };
    struct TCase {
        std::uint64_t bytes;
        bool fits;
    };
    // With 10 MiB + 4 bytes available and 5 MiB to keep, exactly 5 MiB + 4 bytes fit and one byte
    // more does not. The largest 64-bit value guards the arithmetic: adding the margin to it would
    // wrap round to 5242879, which looks as if it fitted.
    const TCase cases[] = {
        {0, true},
        {5 * kMiB + 4, true},
        {5 * kMiB + 5, false},
        {10 * kMiB + 4, false},
        {20 * kMiB, false},
        {std::numeric_limits<std::uint64_t>::max(), false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto refusal = DiskSpaceRefusal([&] { EnsureRoomFor(probe, folder_.Path(), "a.pdf", c.bytes); });
        EXPECT_EQ(!refusal, c.fits);
        if (refusal) {
            EXPECT_EQ(*refusal, "Not enough disk space for \"a.pdf\" (" + std::to_string(c.bytes) +
                                    " bytes): the job folder's file system has 10485764 bytes available and must "
                                    "keep 5242880 bytes free");
        }
    }
}

TEST_F(JobDiskSpaceTest, AWriterStopsBeforeTheMarginAndLeavesNoPartialFile) {
    // 3 MiB may be written before only the 5 MiB margin is left.
    const TDiskSpaceProbe disk = test::PretendDisk(folder_.Path(), 100 * kMiB, 8 * kMiB);
    const std::string chunk(kMiB, 'x');
    {
        TJobFileWriter writer(folder_ / "big.bin", disk);
        int chunks = 0;
        while (chunks < 100 && writer.Write(chunk.data(), chunk.size())) ++chunks;
        // The fourth chunk would leave 4 MiB free, less than the margin, so it is refused whole.
        // The limit of 100 in the loop only ends the test if no refusal comes.
        EXPECT_EQ(chunks, 3);
        EXPECT_EQ(writer.Written(), 3 * kMiB);
        EXPECT_FALSE(writer.Write("x", 1)) << "a refused writer stays refused";
        const auto refusal = DiskSpaceRefusal([&] { writer.Finish(); });
        ASSERT_TRUE(refusal);
        // The message counts the refused chunk as well: 4194304 is 4 MiB, while Written stays at 3
        // MiB. The single byte tried after the refusal is not added.
        EXPECT_NE(refusal->find("\"big.bin\" (4194304 bytes so far)"), std::string::npos) << *refusal;
    }
    // Looked at only after the writer has gone out of scope, when the partial file must have been
    // removed.
    EXPECT_TRUE(std::filesystem::is_empty(folder_.Path()));

    {
        TJobFileWriter writer(folder_ / "fits.bin", disk);
        writer.Stream() << std::string(2 * kMiB, 'y');
        EXPECT_TRUE(writer.Stream());
        writer.Finish();
    }
    EXPECT_EQ(std::filesystem::file_size(folder_ / "fits.bin"), 2 * kMiB);
    {
        // The same 2 MiB that fitted a moment ago are refused now: fits.bin already takes 2 of the
        // 3 MiB that may be used, which leaves 1 MiB. The order of these blocks therefore matters.
        TJobFileWriter writer(folder_ / "stream.bin", disk);
        writer.Stream() << std::string(2 * kMiB, 'z');
        EXPECT_FALSE(writer.Stream()) << "the stream fails as the writer refuses";
        EXPECT_TRUE(DiskSpaceRefusal([&] { writer.Finish(); }));
    }
    EXPECT_FALSE(std::filesystem::exists(folder_ / "stream.bin"));
}

// statvfs itself, on a file system that really is small.
TEST_F(JobDiskSpaceTest, OnARealSmallFileSystemTheWriterStopsBeforeItIsFull) {
    test::TSmallDisk disk(16 * kMiB);
    if (!disk.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    const TDiskSpace space = ProbeDiskSpace(disk.Path());
    EXPECT_EQ(space.total, 16 * kMiB);
    EXPECT_GT(space.available, 15 * kMiB);
    // A path that does not exist must raise an error, not be reported as a disk with no space.
    EXPECT_THROW(ProbeDiskSpace(disk.Path() / "missing"), std::system_error);

    const std::string chunk(kMiB, 'x');
    {
        TJobFileWriter writer(disk.Path() / "big.bin", ProbeDiskSpace);
        int chunks = 0;
        while (chunks < 32 && writer.Write(chunk.data(), chunk.size())) ++chunks;
        // Refused for room, not failed by a full disk: the margin (5% of 16 MiB) is still free.
        EXPECT_GE(chunks, 14);
        // The margin is 16777216 / 100 * 5 = 838860 bytes, so at most about 15.2 MiB can be
        // written, which is 15 whole chunks. The lower bound of 14 allows for the space the file
        // system itself takes, as more than 15 MiB was available at the start.
        EXPECT_LE(chunks, 15);
        EXPECT_TRUE(DiskSpaceRefusal([&] { writer.Finish(); }));
        EXPECT_GE(ProbeDiskSpace(disk.Path()).available, JobDiskMargin(16 * kMiB));
    }
    EXPECT_TRUE(disk.IsEmpty());
}

}  // namespace
}  // namespace kalv
