// The print-system look-ups against the private cupsd.
#include "printer/WMIUtils.h"

#include "printer/PrinterRig.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <regex>

using namespace kalv;

namespace {

class WMIUtilsTest : public ::testing::Test {
protected:
    // libcups and the code under test keep a server name and a connection per thread. Both are
    // dropped so that a test does not go on with the scheduler an earlier one used.
    void SetUp() override {
        ASSERT_TRUE(test::UsePrivateCups()) << "the private cupsd is not running";
        cupsSetServer(nullptr);
        cups::ResetThreadConnection();
    }

    // The indefinite hold keeps the job unfinished, so it stays visible to the look-up until a
    // test cancels it. The id is taken from the output of lp: "request id is byname-12 (1
    // file(s))" gives 12, the digits after the last dash of that word. A failed lp throws, which
    // ends the test.
    int SubmitHeldJob(const std::string& queue, const std::string& title) {
        const auto document = folder_ / "document.txt";
        test::WriteFile(document, "a held page\n");
        const auto result =
            test::RunCommand({"lp", "-d", queue, "-H", "indefinite", "-t", title, document.string()});
        std::smatch match;
        if (result.exitCode != 0 || !std::regex_search(result.output, match, std::regex("request id is \\S+-(\\d+)")))
            throw std::runtime_error("lp failed: " + result.output);
        return std::stoi(match[1]);
    }

    test::TTempDir folder_;
};

}  // namespace

TEST_F(WMIUtilsTest, MakeAndModelOfAQueue) {
    for (const char* queue : {"capture", "everywhere"}) {
        SCOPED_TRACE(queue);
        // lpoptions -p lists the queue's attributes, among them "printer-make-and-model='...'".
        const std::string server = std::string("localhost:") + std::getenv("KALV_CUPS_PORT");
        // The expected value comes from a separate CUPS tool, so the test does not depend on what
        // the queues are set up with.
        const auto shown = test::RunCommand({"lpoptions", "-h", server, "-p", queue});
        std::smatch match;
        ASSERT_TRUE(std::regex_search(shown.output, match, std::regex("printer-make-and-model='([^']*)'")))
            << shown.output;
        EXPECT_EQ(GetPrinterMakeAndModel(queue), match[1].str());
        EXPECT_FALSE(match[1].str().empty());
    }
    // An unknown or empty queue name yields an empty string; only a failing scheduler throws, as
    // the last test shows.
    EXPECT_EQ(GetPrinterMakeAndModel("no-such-queue"), "");
    EXPECT_EQ(GetPrinterMakeAndModel(""), "");
}

TEST_F(WMIUtilsTest, JobIdByNameIsTheLastUnfinishedJobOfTheUserThatContainsIt) {
    const std::string ppd = std::string(std::getenv("KALV_CUPS_BASE")) + "/bin/passthrough.ppd";
    test::TTestQueue queue(test::UniqueQueueName("byname"), {"-v", "file:/dev/null", "-P", ppd});
    const std::string unique = "doc-" + std::to_string(getpid()) + "-" + queue.Name();
    // The unique part stands in the middle of this title and at the start of the next one, so both
    // match only if the search looks for contained text.
    const int older = SubmitHeldJob(queue.Name(), "C:/folder/" + unique + ".pdf");
    const int newer = SubmitHeldJob(queue.Name(), unique + ".pdf");
    const int otherName = SubmitHeldJob(queue.Name(), "other-" + std::to_string(getpid()) + ".pdf");

    EXPECT_EQ(FindJobIdByName(unique), newer);
    EXPECT_EQ(FindJobIdByName(unique + ".pdf"), newer);
    test::RunCommand({"cancel", std::to_string(newer)});
    EXPECT_EQ(FindJobIdByName(unique), older) << "a finished job is not looked at";
    EXPECT_EQ(FindJobIdByName("other-" + std::to_string(getpid())), otherName);
    EXPECT_EQ(FindJobIdByName("no job is called this " + unique), 0);
    // An empty string is contained in any title, so it needs its own answer of 0, which stands for
    // no job.
    EXPECT_EQ(FindJobIdByName(""), 0);
    test::RunCommand({"cancel", "-a", queue.Name()});
}

// The two look-ups fail differently: the job search turns a connection failure into 0, while the
// make-and-model query lets the exception through.
TEST_F(WMIUtilsTest, AnUnreachableSchedulerFindsNoJob) {
    test::TEnvGuard nowhere("CUPS_SERVER", "/nonexistent/cups.sock");
    cupsSetServer(nullptr);
    cups::ResetThreadConnection();
    EXPECT_EQ(FindJobIdByName("anything"), 0);
    EXPECT_THROW(GetPrinterMakeAndModel("capture"), cups::ECups);
    cups::ResetThreadConnection();
}
