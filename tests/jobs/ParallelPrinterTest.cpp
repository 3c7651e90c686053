// A parallel (or USB) printer port: only the kernel's printer devices are
// ever opened; the bytes go out once per copy; a port that takes no data
// fails the job.
#include "jobs/ParallelPrinter.h"
#include "PrintTargetRig.h"
#include "printer/NoPrintersPrinter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>

using namespace kalv;
using namespace kalv::test;

namespace {

using TNoPrinter = test::TNoPrintersPrinter;

// Stands for a printer device: the test's own file passes the gate.
class TFileBackedParallelPrinter : public TParallelPrinter {
protected:
    bool IsPortAllowed(const std::string& /*path*/) const override { return true; }
};

}  // namespace

TEST(ParallelPrinterTest, OnlyPrinterDevicesAreOpened) {
    TTempDir dir;
    WriteFile(dir / "page.prn", "data");
    const std::string plainFile = (dir / "port").string();
    WriteFile(plainFile, "");
    const std::string rows[] = {"LPT1", "/dev/null", "/dev/tty", plainFile, "/dev/lp", "/dev/lp0x",
                                "/dev/../dev/lp0", "/dev/lp99", "/dev/usb/lp99", "/tmp/lp0"};
    for (const std::string& port : rows) {
        SCOPED_TRACE(port);
        EXPECT_FALSE(IsPrinterPortDevice(port));
        auto target = ParsePrinterTarget(Header((R"({"type":2,"port":")" + port + R"("})").c_str()));
        TTestTargetFile file(dir / "page.prn");
        TNoPrinter printer;
        try {
            target->Print(file, printer);
            ADD_FAILURE() << "printed";
        } catch (const EPrinterTarget& error) {
            EXPECT_EQ(std::string(error.what()), "Could not print to port \"" + port + "\"");
        }
        EXPECT_EQ(target->Name(), port);
    }
    // Nothing was written into the plain file that was named as a port.
    EXPECT_EQ(ReadFile(plainFile), "");
}

TEST(ParallelPrinterTest, CopiesAreWrittenWholeFromTheFirstByte) {
    TTempDir dir;
    const std::string data = SampleBytes(5000);  // several 1 KB chunks and a short last one
    WriteFile(dir / "page.prn", data);
    WriteFile(dir / "lp0", "");
    TFileBackedParallelPrinter target;
    target.Create(Header((R"({"port":")" + (dir / "lp0").string() + R"("})").c_str()));
    target.SetCopies(3);
    TTestTargetFile file(dir / "page.prn");
    TNoPrinter printer;
    target.Print(file, printer);
    EXPECT_TRUE(ReadFile(dir / "lp0") == data + data + data);
    EXPECT_EQ(target.JobId(), 0);
}

// A printer that takes no data (here a pipe nobody reads) fails the job once
// the stall limit has passed without progress; nothing waits for ever.
TEST(ParallelPrinterTest, APrinterThatTakesNoDataFailsTheJobAfterTheStallLimit) {
    TTempDir dir;
    WriteFile(dir / "page.prn", std::string(1024 * 1024, 'x'));  // more than a pipe holds
    const std::string port = (dir / "lp0").string();
    ASSERT_EQ(mkfifo(port.c_str(), 0600), 0);
    const int reader = open(port.c_str(), O_RDONLY | O_NONBLOCK);  // open, never read
    ASSERT_GE(reader, 0);
    TFileBackedParallelPrinter target;
    target.Create(Header((R"({"port":")" + port + R"("})").c_str()));
    target.SetJobControl(std::make_shared<TDeviceJobControl>(std::chrono::milliseconds(300)));
    TTestTargetFile file(dir / "page.prn");
    TNoPrinter printer;
    try {
        target.Print(file, printer);
        ADD_FAILURE() << "a printer that reads nothing took the whole job";
    } catch (const EPrinterTarget& error) {
        EXPECT_EQ(std::string(error.what()), "Could not print to port \"" + port + "\": The printer took no data for 300 ms");
    }
    close(reader);
}
