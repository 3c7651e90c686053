#include "jobs/ClientPrintJobGroupParser.h"

#include "PrintJobFrames.h"
#include "SmallDisk.h"
#include "core/ConfigManager.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace kalv {
namespace {

using test::JobPayload;
using test::PayloadStream;
using test::ReadFile;
using test::TEnvGuard;
using test::TTempDir;
using test::UInt32LE;

std::string GroupPayload(std::uint32_t count, const std::string& jobsArea, const std::string& metadata) {
    return UInt32LE(count) + UInt32LE(static_cast<std::uint32_t>(jobsArea.size())) + jobsArea + metadata;
}

class ClientPrintJobGroupParserTest : public ::testing::Test {
protected:
    TTempDir temp_;
    TEnvGuard tmpdir_{"TMPDIR", temp_.Path().string()};
};

TEST_F(ClientPrintJobGroupParserTest, JobsAreCutOutInMetadataOrder) {
    const std::string first = JobPayload("PCC=2|0123456789");
    const std::string second = JobPayload("second job's data");
    const std::string metadata = "[{\"startIndex\":" + std::to_string(first.size()) + ",\"endIndex\":" +
                                 std::to_string(first.size() + second.size() - 1) + "},{\"startIndex\":0,\"endIndex\":" +
                                 std::to_string(first.size() - 1) + "}]";
    TClientPrintJobGroupParser group(PayloadStream(GroupPayload(2, first + second, metadata), "cpjg\x02"));
    ASSERT_EQ(group.Count(), 2);
    EXPECT_EQ(group.Jobs()[0].startIndex, static_cast<std::int32_t>(first.size()));

    auto job0 = group.GetJobParser(0);
    auto job1 = group.GetJobParser(1);
    EXPECT_NE(job0->JobFolder(), job1->JobFolder());
    EXPECT_EQ(ReadFile(job0->PrepareJobFile({}, 0) + job0->Files()[0]->FileName()), "second job's data");
    EXPECT_EQ(job1->Copies(), 2);
    EXPECT_EQ(ReadFile(job1->PrepareJobFile({}, 0) + job1->Files()[0]->FileName()), "0123456789");
}

// Each job of a group is held to the free space of its job folder like a
// single job: 100 MiB with 15 MiB free leaves room for 10 MiB.
TEST_F(ClientPrintJobGroupParserTest, EachJobMustLeaveTheDiskItsMargin) {
    TTempDir data;
    TConfigManager::Open(data / "kalv.config");
    const std::string megabyte(1 << 20, 'R');
    const std::string fits = JobPayload("PCC=4|" + megabyte);
    const std::string tooMany = JobPayload("PCC=400|" + megabyte);
    const std::string metadata = "[{\"startIndex\":0,\"endIndex\":" + std::to_string(fits.size() - 1) +
                                 "},{\"startIndex\":" + std::to_string(fits.size()) + ",\"endIndex\":" +
                                 std::to_string(fits.size() + tooMany.size() - 1) + "}]";
    TClientPrintJobGroupParser group(PayloadStream(GroupPayload(2, fits + tooMany, metadata), "cpjg\x02"),
                                     test::PretendDisk(temp_.Path(), 100 << 20, 15 << 20));
    auto first = group.GetJobParser(0);
    EXPECT_EQ(ReadFile(first->PrepareJobFile({}, 0) + first->Files()[0]->FileName()), megabyte);
    auto second = group.GetJobParser(1);
    EXPECT_THROW(second->PrepareJobFile({}, 0), EJobDiskSpace);
    EXPECT_FALSE(std::filesystem::exists(second->JobFolder() / second->Files()[0]->FileName()));
}

TEST_F(ClientPrintJobGroupParserTest, AnEmptyGroupIsValid) {
    TClientPrintJobGroupParser group(PayloadStream(GroupPayload(0, "", "[]")));
    EXPECT_EQ(group.Count(), 0);
    EXPECT_THROW(group.GetJobParser(0), EClientPrintJobGroup);
}

TEST_F(ClientPrintJobGroupParserTest, NonNumericIndexesCountAsZero) {
    const std::string job = JobPayload("abc");
    TClientPrintJobGroupParser group(PayloadStream(
        GroupPayload(1, job, R"([{"startIndex":"4","endIndex":)" + std::to_string(job.size() - 1) + "}]")));
    EXPECT_EQ(group.Jobs()[0].startIndex, 0);
    EXPECT_EQ(group.GetJobParser(0)->FileType(), TFileType::ftRaw);
}

TEST_F(ClientPrintJobGroupParserTest, MalformedGroupsAndJobs) {
    const std::string job = JobPayload("abc");
    const std::string last = std::to_string(job.size() - 1);
    const std::string valid = GroupPayload(1, job, R"([{"startIndex":0,"endIndex":)" + last + "}]");
    const std::string json = std::string(kGroupJsonInvalid);
    struct TCase {
        const char* name;
        std::string payload;
        std::string error;  // "*" + text: the message starts with the text
    };
    const TCase cases[] = {
        // The error names the index that is wrong.
        {"M one past the end", valid.substr(0, 4) + UInt32LE(static_cast<std::uint32_t>(valid.size() - 8 + 1)) + valid.substr(8),
         std::string(kGroupIndexesNotConsistent) + ": the jobs area's length " + std::to_string(valid.size() - 7) +
             " runs past the frame's end (" + std::to_string(valid.size() - 8) + " bytes follow the length fields)"},
        {"shorter than its header", UInt32LE(1) + "\x01",
         "Invalid ClientPrintJobGroup: The data indexes are not consistent: the frame ends inside the job count or "
         "the jobs area's length"},
        {"metadata not JSON", GroupPayload(1, job, "[{"), "*" + json},
        {"metadata empty", GroupPayload(0, job, ""), "*" + json},
        {"metadata not a list", GroupPayload(1, job, "{}"), json + std::string(kGroupMetadataNotArray)},
        {"count differs", GroupPayload(2, job, R"([{"startIndex":0,"endIndex":)" + last + "}]"),
         std::string(kGroupCountMismatch)},
        {"end missing", GroupPayload(1, job, R"([{"startIndex":0}])"), std::string(kGroupMetadataIncomplete)},
        {"element not an object", GroupPayload(1, job, "[7]"), std::string(kGroupMetadataIncomplete)},
        {"range past the jobs", GroupPayload(1, job, R"([{"startIndex":0,"endIndex":)" + std::to_string(job.size()) + "}]"),
         FormatPrinterMessage(kGroupJobOutside, "0")},
        {"negative start", GroupPayload(1, job, R"([{"startIndex":-1,"endIndex":2}])"),
         FormatPrinterMessage(kGroupJobOutside, "0")},
        {"end before start", GroupPayload(1, job, R"([{"startIndex":3,"endIndex":0}])"),
         FormatPrinterMessage(kGroupJobOutside, "0")},
        // Once taken as 0, which lies inside.
        {"start beyond 32 bits", GroupPayload(1, job, R"([{"startIndex":4294967296,"endIndex":2}])"),
         FormatPrinterMessage(kGroupJobOutside, "0")},
        {"end beyond 32 bits", GroupPayload(1, job, R"([{"startIndex":0,"endIndex":-4294967296}])"),
         FormatPrinterMessage(kGroupJobOutside, "0")},
        {"end far beyond", GroupPayload(1, job, R"([{"startIndex":0,"endIndex":1e300}])"),
         FormatPrinterMessage(kGroupJobOutside, "0")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            TClientPrintJobGroupParser group(PayloadStream(c.payload));
            ADD_FAILURE() << "no error";
        } catch (const std::exception& error) {
            if (c.error.starts_with("*")) {
                EXPECT_EQ(std::string(error.what()).rfind(c.error.substr(1), 0), 0u) << error.what();
            } else {
                EXPECT_EQ(error.what(), c.error);
            }
        }
    }
}

TEST_F(ClientPrintJobGroupParserTest, AJobWithABadPayloadFailsWhenItIsAskedFor) {
    const std::string good = JobPayload("fine");
    const std::string bad = UInt32LE(100) + "short";
    TClientPrintJobGroupParser group(PayloadStream(GroupPayload(
        2, good + bad,
        "[{\"startIndex\":0,\"endIndex\":" + std::to_string(good.size() - 1) + "},{\"startIndex\":" +
            std::to_string(good.size()) + ",\"endIndex\":" + std::to_string(good.size() + bad.size() - 1) + "}]")));
    EXPECT_NO_THROW(group.GetJobParser(0));
    try {
        group.GetJobParser(1);
        FAIL() << "no error";
    } catch (const EClientPrintJob& error) {
        EXPECT_EQ(error.what(), std::string(kJobIndexesNotConsistent) +
                                    ": the data area's length 100 runs past the frame's end (5 bytes follow the "
                                    "length field)");
    }
    try {
        group.GetJobParser(2);
        FAIL() << "no error";
    } catch (const EClientPrintJobGroup& error) {
        EXPECT_EQ(error.what(), kGroupIndexOverflow);
    }
}

}  // namespace
}  // namespace kalv
