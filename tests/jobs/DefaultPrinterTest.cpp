// The default-printer target prints on the CUPS default destination with its
// default paper and tray, the file name as the job's title.
#include "jobs/DefaultPrinter.h"
#include "PrintTargetRig.h"
#include "../printer/PrinterRig.h"

#include "printer/OSPrinters.h"

#include <gtest/gtest.h>

#include <cups/cups.h>

using namespace kalv;
using namespace kalv::test;

TEST(DefaultPrinterTest, PrintsOnTheDefaultQueueWithItsDefaults) {
    ASSERT_TRUE(UsePrivateCups()) << "the private cupsd is not running";
    // A null server makes CUPS go back to its configured default, and the reset drops a connection
    // this thread may still hold to another server. Both come before the first query.
    cupsSetServer(nullptr);
    cups::ResetThreadConnection();
    cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
    ASSERT_NE(dest, nullptr);
    // The name is copied because the destination is freed on the next line.
    const std::string defaultQueue = dest->name;
    cupsFreeDests(1, dest);

    TTempDir dir;
    WriteFile(dir / "receipt.txt", "Kalv receipt");
    TTestTargetFile file(dir / "receipt.txt", "a document name the default target does not use");
    // The name key belongs to the installed printer; here it must not steer the job away from the
    // default queue.
    auto target = ParsePrinterTarget(Header(R"({"type":0,"name":"everywhere"})"));
    target->SetCopies(2);
    TCupsPrinter printer;
    target->Print(file, printer);

    EXPECT_EQ(target->Name(), defaultQueue);
    EXPECT_EQ(printer.PaperSize().PaperName(), printer.PaperSize().DefaultPaperName());
    EXPECT_EQ(printer.BinName(), printer.DefaultBinName());
    EXPECT_EQ(printer.Duplex(), printer.GetDefaultDuplex());
    // Waiting needs a real job id, so the test stops here if none was given. The attributes are
    // read once the job is final.
    ASSERT_GT(target->JobId(), 0);
    EXPECT_EQ(WaitForFinalJobState(target->JobId()), IPP_JSTATE_COMPLETED);
    cups::TIpp job = JobAttributes(target->JobId());
    EXPECT_EQ(cups::GetString(job.get(), "job-name"), "receipt.txt");
    EXPECT_EQ(cups::GetInteger(job.get(), "copies"), 2);
}
