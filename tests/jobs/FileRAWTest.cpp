#include "jobs/FileRAW.h"

#include "jobs/ClientPrintJobParser.h"

#include "../printer/PrinterRig.h"
#include "PrintJobFrames.h"
#include "printer/OSPrinters.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kalv {
namespace {

using test::TRecordingPrinter;
using test::TTempDir;
using test::WriteFile;

class FileRAWTest : public ::testing::Test {
protected:
    TJobFileRAW& RawFile(const std::string& content, std::int32_t copies) {
        WriteFile(folder_ / "raw0", content);
        info_.SetFolder(folder_.Path().string() + "/");
        info_.SetFileName("raw0");
        info_.SetCopies(copies);
        info_.OnJobCreated = [this](std::uint32_t id) { jobIds_.push_back(id); };
        return info_;
    }

    TTempDir folder_;
    TJobFileRAW info_;
    TRecordingPrinter printer_;
    std::vector<std::uint32_t> jobIds_;
};

TEST_F(FileRAWTest, CopiesRepeatTheBytesInOneDocumentReportedOnce) {
    struct TCase {
        std::string content;
        std::int32_t copies;
        std::string document;
    };
    const std::string label = "^XA^FO50,50^FDkalv^FS^XZ";
    const std::string binary("\x1b@\0\xff\r\n", 6);
    const TCase cases[] = {
        {label, 3, label + label + label},
        {binary, 2, binary + binary},
        {label, 1, label},
        {"", 3, ""},
        {label, 0, ""},
        {label, -2, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.content.size());
        SCOPED_TRACE(c.copies);
        jobIds_.clear();
        const int documentsBefore = printer_.Documents();
        std::unique_ptr<TFileBase> file = RawFile(c.content, c.copies).CreatePrintFile(printer_);
        PrintPageRanges(*file);
        EXPECT_EQ(printer_.Document(), c.document);
        EXPECT_EQ(printer_.Documents(), documentsBefore + 1);
        EXPECT_EQ(jobIds_, (std::vector<std::uint32_t>{42}));
        EXPECT_FALSE(printer_.RawMode());
        EXPECT_FALSE(printer_.Printing());
    }
}

TEST_F(FileRAWTest, AFileLargerThanOneChunkArrivesWhole) {
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    std::unique_ptr<TFileBase> file = RawFile(content, 2).CreatePrintFile(printer_);
    EXPECT_EQ(file->Print(), 42u);
    EXPECT_TRUE(printer_.Document() == content + content);
}

TEST_F(FileRAWTest, AStalledPrinterAbortsTheDocumentAndLeavesRawMode) {
    printer_.Stall();
    std::unique_ptr<TFileBase> file = RawFile("data", 1).CreatePrintFile(printer_);
    try {
        file->Print();
        FAIL() << "a stalled write was reported as printed";
    } catch (const EJobFile& error) {
        EXPECT_EQ(error.what(), kRawWriteStalled);
    }
    EXPECT_TRUE(printer_.WasAborted());
    EXPECT_FALSE(printer_.Printing());
    EXPECT_FALSE(printer_.RawMode());
}

TEST_F(FileRAWTest, AMissingFileFailsBeforeAnyDocumentStarts) {
    RawFile("data", 1);
    info_.SetFileName("gone");
    std::unique_ptr<TFileBase> file = info_.CreatePrintFile(printer_);
    try {
        file->Print();
        FAIL() << "a missing file was printed";
    } catch (const EJobFile& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Cannot open file \"" + folder_.Path().string() + "/gone\". ", 0), 0u)
            << error.what();
    }
    EXPECT_EQ(printer_.Documents(), 0);
    EXPECT_FALSE(printer_.RawMode());
}

// The whole road of a raw job through the real print system: a payload with
// copies 3 reaches a socket printer as the bytes three times, in one job.
TEST(FileRAWCupsTest, ARawPayloadWithCopiesReachesTheQueueOnceAsEveryCopy) {
    ASSERT_TRUE(test::UsePrivateCups()) << "the private cupsd is not running";
    cupsSetServer(nullptr);
    cups::ResetThreadConnection();
    TTempDir temp;
    test::TEnvGuard tmpdir("TMPDIR", temp.Path().string());
    test::TTcpSink sink;
    test::TTestQueue queue(test::UniqueQueueName("rawjob"),
                           {"-v", "socket://127.0.0.1:" + std::to_string(sink.Port()), "-m", "raw"});

    std::string label;
    for (int i = 0; i < 3000; ++i) label += static_cast<char>(i % 251);
    TClientPrintJobParser parser(test::PayloadStream(test::JobPayload("PCC=3|" + label)));
    TJobFileInfo& file = *parser.Files().at(0);
    file.SetFolder(parser.PrepareJobFile(file.FileName(), file.ContentType()));
    std::vector<std::uint32_t> jobIds;
    file.OnJobCreated = [&](std::uint32_t id) { jobIds.push_back(id); };

    TCupsPrinter printer;
    printer.SetPrinter(queue.Name());
    PrintPageRanges(*file.CreatePrintFile(printer));

    ASSERT_EQ(jobIds.size(), 1u);
    EXPECT_GT(jobIds[0], 0u);
    EXPECT_EQ(test::WaitForFinalJobState(static_cast<int>(jobIds[0])), IPP_JSTATE_COMPLETED);
    for (int i = 0; i < 600 && sink.Received().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<std::string> received = sink.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0] == label + label + label) << received[0].size() << " bytes";
}

TEST(FileRAWPagesTest, ARawFileHasOnePage) {
    TRecordingPrinter printer;
    TJobFileRAW info;
    TFileRAW file("/nowhere", printer, info);
    EXPECT_EQ(file.GetPageCount(), 1);
}

}  // namespace
}  // namespace kalv
