/*
 * Checks that a raw file's bytes reach the printer unchanged, repeated for each copy within one
 * document, and that a failure leaves the printer neither printing nor in raw mode. The fixture's
 * tests write a file, describe it, make a print file from the description and let it write to a
 * printer that records the document. Two tests take the same road through the CUPS back end: one
 * ends at a socket that collects the bytes, the other loses its scheduler on the way. Libcups
 * keeps its server and connection for the thread, so both tests reset them before they print.
 */
#include "jobs/FileRAW.h"

#include "jobs/ClientPrintJobParser.h"

#include "../printer/PrinterRig.h"
#include "PrintJobFrames.h"
#include "printer/OSPrinters.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

namespace kalv {
namespace {

using test::TRecordingPrinter;
using test::TTempDir;
using test::WriteFile;

class FileRAWTest : public ::testing::Test {
protected:
    // Returns the fixture's own description, not a new one. A second call overwrites the file and
    // changes the same object, so a print file made earlier should be finished with by then.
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

// Copies repeat the bytes in one document, reported once. The print system
// takes no job without a document: nothing to send makes no document and
// reports no job, so the request simply ends done.
TEST_F(FileRAWTest, CopiesRepeatTheBytesInOneDocumentAndNothingToSendMakesNone) {
    struct TCase {
        std::string content;
        std::int32_t copies;
        std::optional<std::string> document;  // none: no document, no job
    };
    const std::string label = "^XA^FO50,50^FDkalv^FS^XZ";
    // The length is given because the data holds a zero byte. Without it the string would end
    // there, after 2 of the 6 bytes, and the case would no longer test binary data.
    const std::string binary("\x1b@\0\xff\r\n", 6);
    const TCase cases[] = {
        {label, 3, label + label + label},
        {binary, 2, binary + binary},
        {label, 1, label},
        {"", 3, std::nullopt},
        {label, 0, std::nullopt},
        {label, -2, std::nullopt},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.content.size());
        SCOPED_TRACE(c.copies);
        jobIds_.clear();
        // One printer serves all rows and its count keeps growing, so each row compares with the
        // count before it.
        const int documentsBefore = printer_.Documents();
        std::unique_ptr<TFileBase> file = RawFile(c.content, c.copies).CreatePrintFile(printer_);
        PrintPageRanges(*file);
        if (c.document) {
            EXPECT_EQ(printer_.Document(), *c.document);
            EXPECT_EQ(printer_.Documents(), documentsBefore + 1);
            EXPECT_EQ(jobIds_, (std::vector<std::uint32_t>{42}));
        } else {
            EXPECT_EQ(printer_.Documents(), documentsBefore);
            EXPECT_EQ(jobIds_, std::vector<std::uint32_t>{});
        }
        // Holds for rows that send nothing as well: they must not leave the printer switched to
        // raw.
        EXPECT_FALSE(printer_.RawMode());
        EXPECT_FALSE(printer_.Printing());
    }
}

TEST_F(FileRAWTest, AFileLargerThanOneChunkArrivesWhole) {
    // The size is odd, so no chunk size that is a power of two divides it and the last read comes
    // up short. That is where a reader would lose bytes or send too many.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    // Multiplying by 7 and keeping the low byte runs through all 256 values before it repeats: 36
    // gives 252 and 37 gives 259, which is kept as 3.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    std::unique_ptr<TFileBase> file = RawFile(content, 2).CreatePrintFile(printer_);
    EXPECT_EQ(file->Print(), 42u);
    // Compared inside EXPECT_TRUE, so that a failure does not print several megabytes of binary
    // data.
    EXPECT_TRUE(printer_.Document() == content + content);
}

TEST_F(FileRAWTest, AStalledPrinterAbortsTheDocumentAndLeavesRawMode) {
    printer_.Stall();
    std::unique_ptr<TFileBase> file = RawFile("data", 1).CreatePrintFile(printer_);
    try {
        file->Print();
        // Leaves the test at once, so the state checks below run only after the expected error.
        FAIL() << "a stalled write was reported as printed";
    } catch (const EJobFile& error) {
        EXPECT_EQ(error.what(), kRawWriteStalled);
    }
    // The document has to be aborted and not merely ended, since ending it would pass off a
    // partial document as complete.
    EXPECT_TRUE(printer_.WasAborted());
    EXPECT_FALSE(printer_.Printing());
    EXPECT_FALSE(printer_.RawMode());
}

TEST_F(FileRAWTest, AMissingFileFailsBeforeAnyDocumentStarts) {
    // Called for the folder and the settings; only the name is then changed, so the missing file
    // is the one thing wrong.
    RawFile("data", 1);
    info_.SetFileName("gone");
    std::unique_ptr<TFileBase> file = info_.CreatePrintFile(printer_);
    try {
        file->Print();
        FAIL() << "a missing file was printed";
    } catch (const EJobFile& error) {
        // Searching backwards from position 0 can match only at the start, so this compares the
        // beginning and leaves open the system's reason that follows.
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
    // Set before the payload is parsed, so that whatever is put in the temporary directory lands
    // in this test's own folder.
    test::TEnvGuard tmpdir("TMPDIR", temp.Path().string());
    test::TTcpSink sink;
    test::TTestQueue queue(test::UniqueQueueName("rawjob"),
                           {"-v", "socket://127.0.0.1:" + std::to_string(sink.Port()), "-m", "raw"});

    std::string label;
    // The 3000 bytes hold zeros and also the vertical bar, at index 124. The parser must therefore
    // end the copies prefix at the first bar and take the later ones as data.
    for (int i = 0; i < 3000; ++i) label += static_cast<char>(i % 251);
    TClientPrintJobParser parser(test::PayloadStream(test::JobPayload("PCC=3|" + label)));
    // A reference into the parser, which has to outlive the printing.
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
    // The job can be completed before the sink has stored what it received, so this waits up to
    // 600 times 50 ms, which is 30 seconds.
    for (int i = 0; i < 600 && sink.Received().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<std::string> received = sink.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0] == label + label + label) << received[0].size() << " bytes";
}

// The real back end, whose scheduler dies just before the first raw bytes.
class TSchedulerDiesBeforeTheData : public TCupsPrinter {
public:
    explicit TSchedulerDiesBeforeTheData(pid_t cupsd) : cupsd_(cupsd) {}

    bool Write(const void* buffer, std::size_t count, std::size_t& written) override {
        // The kill happens once, on the first write. The test for a positive number also protects
        // the machine: kill with -1 would signal every process it may reach.
        if (cupsd_ > 0) {
            kill(cupsd_, SIGKILL);
            // The signal returns before the process is gone. The write must not start until the
            // sockets are closed, or it might still succeed; the wait is at most 2 seconds.
            for (int i = 0; i < 400 && IsAlive(cupsd_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            cupsd_ = -1;
        }
        return TCupsPrinter::Write(buffer, count, written);
    }

private:
    // A zombie counts as dead: its sockets are closed.
    static bool IsAlive(pid_t pid) {
        // The line begins with the number, the name in brackets and the state letter. If the
        // process is gone the file cannot be read, state stays empty and the process counts as
        // dead.
        std::string pidText, command, state;
        std::ifstream("/proc/" + std::to_string(pid) + "/stat") >> pidText >> command >> state;
        return !state.empty() && state != "Z";
    }

    pid_t cupsd_;
};

TEST(FileRAWCupsTest, AWriteTheSchedulerNeverTakesFailsWithTheReason) {
    TTempDir base;
    // A scheduler of its own, because this one is killed and the shared one has to survive for
    // other tests.
    test::TPrivateCups cups(base.Path());
    {
        test::TEnvGuard server("CUPS_SERVER", cups.Server());
        cupsSetServer(nullptr);
        cups::ResetThreadConnection();
        TTempDir folder;
        TJobFileRAW info;
        WriteFile(folder / "raw0", std::string(4 * 1024 * 1024, 'x'));
        info.SetFolder(folder.Path().string() + "/");
        info.SetFileName("raw0");
        info.SetCopies(1);
        TSchedulerDiesBeforeTheData printer(cups.CupsdPid());
        printer.SetPrinter("rawsock");
        std::unique_ptr<TFileBase> file = info.CreatePrintFile(printer);
        try {
            file->Print();
            ADD_FAILURE() << "the job was reported as printed";
        } catch (const std::exception& error) {
            const std::string message = error.what();
            // Writing to a closed connection fails in one of two ways, depending on how the kernel
            // noticed the end, so either reason is accepted.
            const std::string broken = std::string(kUnableToSendDocument) + std::strerror(EPIPE);
            const std::string reset = std::string(kUnableToSendDocument) + std::strerror(ECONNRESET);
            EXPECT_TRUE(message == broken || message == reset) << message;
        }
        EXPECT_FALSE(printer.Printing());
        EXPECT_FALSE(printer.RawMode());
    }
    // Back to the fixture's cupsd for the tests that follow.
    cupsSetServer(nullptr);
    // Has to come after the inner block, whose guard puts CUPS_SERVER back at its end. Any
    // earlier, the killed server's address would be looked up again.
    cups::ResetThreadConnection();
}

TEST(FileRAWPagesTest, ARawFileHasOnePage) {
    TRecordingPrinter printer;
    TJobFileRAW info;
    // The path does not exist, so the count must come without opening the file.
    TFileRAW file("/nowhere", printer, info);
    EXPECT_EQ(file.GetPageCount(), 1);
}

}  // namespace
}  // namespace kalv
