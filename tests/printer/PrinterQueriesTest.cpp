// The printer questions pages and other parts of the service ask, against the
// private cupsd: each answer must be what the queue itself offers.
#include "printer/PrinterQueries.h"

#include "printer/OSPrinters.h"
#include "printer/NoPrintersPrinter.h"
#include "printer/PrinterRig.h"

#include "support/TestSupport.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <thread>

using namespace kalv;
using boost::json::object;
using boost::json::parse;
using boost::json::serialize;
using kalv::test::RunCommand;

namespace {

// Checks functions that answer printer questions put as JSON requests, and a few that take a
// printer, a queue name or status bits directly. Small helpers build the requests, turn a raised
// exception into its text, make throwaway queues and put held jobs in them. Tests on the fixture
// first point libcups at the private scheduler, then compare a reply with literal values, with
// what a TCupsPrinter reports for the same queue, or with the scheduler's own job states. The two
// plain tests need no scheduler.
object Data(const char* json) { return parse(json).as_object(); }

// Builds the smallest request the queries accept: the printer name and nothing else.
object ForPrinter(const std::string& name) {
    object data;
    data[kMemberPrinterName] = name;
    return data;
}

// The message of what `call` raised; empty when it raised nothing.
std::string FailureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    // A test that compares the result with an expected message therefore also fails when nothing
    // was raised.
    return {};
}

// A queue of the test's own with the pass-through PPD (papers, trays, duplex).
test::TTestQueue OwnQueue(const std::string& purpose) {
    // KALV_CUPS_BASE must be set: a std::string cannot be built from the null pointer getenv
    // returns otherwise.
    const std::string ppd = std::string(std::getenv("KALV_CUPS_BASE")) + "/bin/passthrough.ppd";
    // Returned as a temporary, so the object is built directly in the caller's variable. A copy
    // would have a destructor of its own, and the first one to run would delete the queue while
    // the test still uses it.
    return test::TTestQueue(test::UniqueQueueName(purpose), {"-v", "file:/dev/null", "-P", ppd});
}

// Submits a job held until released; its id.
int SubmitHeldJob(const std::string& queue, const std::string& title) {
    // Static, so the folder outlasts the call; each call writes the same document again.
    static test::TTempDir folder;
    const auto document = folder / "document.txt";
    test::WriteFile(document, "a held page\n");
    // The indefinite hold keeps the job from printing before the test has looked at it.
    const auto result = RunCommand({"lp", "-d", queue, "-H", "indefinite", "-t", title, document.string()});
    std::smatch match;
    if (result.exitCode != 0 || !std::regex_search(result.output, match, std::regex("request id is \\S+-(\\d+)")))
        throw std::runtime_error("lp failed: " + result.output);
    // Queue names hold hyphens and digits themselves. The greedy \S+ runs to the last hyphen, so
    // "request id is kalv-purge-812-0-17" gives 17, not 812.
    return std::stoi(match[1]);
}

// Purged jobs leave the scheduler; cancelled ones stay as history.
bool Gone(int jobId) {
    try {
        // The final states are numbered from canceled upwards, so an aborted or completed job
        // counts as gone too.
        return test::JobState(jobId) >= IPP_JSTATE_CANCELED;
    } catch (const cups::ECups& e) {
        // Any other CUPS error answers false, so a scheduler that cannot be asked does not pass
        // for a deleted job.
        return e.Status() == IPP_STATUS_ERROR_NOT_FOUND;
    }
}

// A printer object with a fixed paper list and no print system behind it.
class TPaperListPrinter : public test::TNoPrintersPrinter {
public:
    explicit TPaperListPrinter(std::vector<std::int32_t> codes) : codes_(std::move(codes)) {}

protected:
    void DoEnumPrinters(std::vector<std::string>& list) override { list = {"list"}; }
    int DoSetPrinter(const std::string&) override { return 0; }
    // Keeps the order of the codes, which the search for the first custom paper depends on; 256
    // becomes the entry "paper 256" with code 256.
    void DoEnumPapers(TNameList& list) override {
        for (std::int32_t code : codes_) list.Add("paper " + std::to_string(code), code);
    }

private:
    std::vector<std::int32_t> codes_;
};

class PrinterQueriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so no test goes on to ask some
        // other scheduler.
        ASSERT_TRUE(test::UsePrivateCups()) << "the private cupsd is not running";
        // Clears a server set earlier on this thread, so that libcups works it out from the
        // environment again; the connection is reset after this, not before.
        cupsSetServer(nullptr);
        cups::ResetThreadConnection();
    }
};

}  // namespace

// Covers a missing name and a number, a null and an array in its place. None of them is an error:
// the queries answer empty and the deletion returns quietly, even when a paper is named.
TEST_F(PrinterQueriesTest, WithoutAPrinterNameTheAnswersAreEmpty) {
    // A member of another JSON type counts as absent.
    for (const char* json : {R"({})", R"({"printer_name": 5})", R"({"printer_name": null, "paper_name": "A4"})",
                             R"({"printer_name": ["capture"]})"}) {
        SCOPED_TRACE(json);
        const object data = Data(json);
        EXPECT_EQ(GetDefaultPaperName(data), "");
        EXPECT_EQ(GetDefaultTrayName(data), "");
        EXPECT_TRUE(GetPaperInfo(data).empty());
        EXPECT_TRUE(GetPapers(data).empty());
        EXPECT_TRUE(GetTrays(data).empty());
        EXPECT_TRUE(GetMediaTypes(data).empty());
        EXPECT_NO_THROW(DeletePrinterJobs(data));
    }
    // With a printer but no paper the answer is empty as well, whereas a paper the printer lacks
    // raises an error.
    EXPECT_TRUE(GetPaperInfo(Data(R"({"printer_name": "capture"})")).empty()) << "no paper named";
}

// Checks each reply twice where it can: against the lists a TCupsPrinter reads from the same
// queue, and against literal text that would catch both going wrong together.
TEST_F(PrinterQueriesTest, ListsAndDefaultsAreTheQueuesOwn) {
    struct TCase {
        const char* queue;
        // Null where the list is not spelled out; it is then compared with the printer object
        // only.
        const char* papers;
        const char* trays;
        const char* defaultPaper;
        const char* defaultTray;
    };
    const TCase cases[] = {
        {"capture", R"(["A4","US Letter"])", R"(["Tray 1","Manual Feed"])", "A4", "Tray 1"},
        {"everywhere", nullptr, R"(["Automatic","Main Tray","Photo Tray"])", "Letter", "Main Tray"},
        {"rawsock", R"(["Letter","A4","Legal"])", R"([])", "Letter", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.queue);
        const object data = ForPrinter(c.queue);
        TCupsPrinter printer;
        printer.SetPrinter(c.queue);
        boost::json::array papers, mediaTypes;
        for (const auto& name : printer.PaperSize().SupportedPapers().Names()) papers.emplace_back(name);
        for (const auto& name : printer.GetMediaTypes().Names()) mediaTypes.emplace_back(name);

        const object paperReply = GetPapers(data);
        // Compares the whole object, so an additional member in the reply would fail too.
        EXPECT_EQ(paperReply, (object{{"papers", papers}}));
        if (c.papers) {
            EXPECT_EQ(serialize(paperReply.at("papers")), c.papers);
        }
        // For rawsock this expects {"trays":[]}: a queue without trays still gets the member, with
        // an empty array, and its default tray is the empty string.
        EXPECT_EQ(serialize(GetTrays(data)), std::string(R"({"trays":)") + c.trays + "}");
        EXPECT_EQ(GetMediaTypes(data), (object{{"mediaTypes", mediaTypes}}));
        EXPECT_EQ(GetDefaultPaperName(data), c.defaultPaper);
        EXPECT_EQ(GetDefaultTrayName(data), c.defaultTray);
    }
    // The loop compares two readings of the same queue, which would also agree if both were empty;
    // the fixed count rules that out.
    EXPECT_EQ(GetMediaTypes(ForPrinter("everywhere")).at("mediaTypes").as_array().size(), 13u);
}

TEST_F(PrinterQueriesTest, DefaultSelectsTheUsersDefaultPrinterAndOnlyInLowerCase) {
    // With a null name libcups looks up the user's default destination, which is the queue
    // "default" has to stand for.
    std::unique_ptr<cups_dest_t, TDestDeleter> byDefault(cupsGetNamedDest(cups::ThreadConnection(), nullptr, nullptr));
    ASSERT_TRUE(byDefault);
    const std::string defaultQueue = byDefault->name;
    EXPECT_EQ(GetPapers(ForPrinter("default")), GetPapers(ForPrinter(defaultQueue)));
    EXPECT_EQ(GetDefaultTrayName(ForPrinter("default")), GetDefaultTrayName(ForPrinter(defaultQueue)));

    // "Default" with a capital is taken as an ordinary queue name, so it fails just as an unknown
    // queue does.
    for (const char* name : {"Default", "no-such-queue"}) {
        SCOPED_TRACE(name);
        const std::string expected = std::string("Printer \"") + name + "\" doesn't exist.";
        EXPECT_EQ(FailureOf([&] { GetPapers(ForPrinter(name)); }), expected);
        EXPECT_EQ(FailureOf([&] { GetDefaultPaperName(ForPrinter(name)); }), expected);
        EXPECT_EQ(FailureOf([&] { DeletePrinterJobs(ForPrinter(name)); }), expected);
    }
}

TEST_F(PrinterQueriesTest, PaperInfoInPrinterDots) {
    // 600 dpi; A4 is 210 x 297 mm with margins of 3.4 mm at the sides, 1.02 mm
    // at the top and 11.68 mm at the bottom.
    EXPECT_EQ(serialize(GetPaperInfo(Data(R"({"printer_name": "everywhere", "paper_name": "a4"})"))),
              R"({"dpi":600,"width":4961,"height":7016,)"
              R"("printableArea":{"left":80,"top":24,"right":4881,"bottom":6740}})");

    TCupsPrinter printer;
    printer.SetPrinter("capture");
    const TPaperRect letter = printer.PaperSize().PaperRectOf("US Letter");
    const object info = GetPaperInfo(Data(R"({"printer_name": "capture", "paper_name": "US Letter"})"));
    EXPECT_EQ(info.at("dpi"), printer.GetXDPI());
    // The right and bottom edges of the physical rectangle serve as width and height.
    EXPECT_EQ(info.at("width"), letter.physicalRect.right);
    EXPECT_EQ(info.at("height"), letter.physicalRect.bottom);
    EXPECT_EQ(info.at("printableArea").at("right"), letter.workRect.right);

    EXPECT_EQ(FailureOf([] { GetPaperInfo(Data(R"({"printer_name": "capture", "paper_name": "A5"})")); }),
              "Paper \"A5\" not supported!");
}

TEST_F(PrinterQueriesTest, DeletingJobsCancelsTheHeldJobsOfThatQueueOnly) {
    auto queue = OwnQueue("purge");
    auto other = OwnQueue("keep");
    const int first = SubmitHeldJob(queue.Name(), "first");
    const int second = SubmitHeldJob(queue.Name(), "second");
    const int kept = SubmitHeldJob(other.Name(), "kept");
    // Makes sure the job really is waiting; one already finished would satisfy Gone without any
    // deletion.
    ASSERT_EQ(test::JobState(first), IPP_JSTATE_HELD);

    DeletePrinterJobs(ForPrinter(queue.Name()));
    EXPECT_TRUE(Gone(first));
    EXPECT_TRUE(Gone(second));
    // The job in the second queue must survive, which shows that the deletion is limited to the
    // queue named.
    EXPECT_EQ(test::JobState(kept), IPP_JSTATE_HELD);

    DeletePrinterJobs(ForPrinter(queue.Name()));  // an empty queue is no failure
    // The surviving job goes once its own queue is named, so it was not kept for some other
    // reason.
    DeletePrinterJobs(ForPrinter(other.Name()));
    EXPECT_TRUE(Gone(kept));
}

TEST(PrinterStatusNames, SetBitsInAlphabeticalOrder) {
    struct TCase {
        std::uint32_t bits;
        std::vector<std::string> names;
    };
    // The underscore sorts before letters here: NO_TONER precedes NOT_AVAILABLE and OUT_OF_MEMORY
    // precedes OUTPUT_BIN_FULL. A plain std::string comparison would reverse both pairs, since '_'
    // comes after the capitals in ASCII. 0x1FFFFFF sets the low 25 bits and yields 25 names.
    const TCase cases[] = {
        {0x0, {}},
        {0x81, {"OFFLINE", "PAUSED"}},
        {0x600, {"BUSY", "PRINTING"}},
        {0x80000000, {}},  // not a status bit
        {0x1FFFFFF,
         {"BUSY", "DOOR_OPEN", "ERROR", "INITIALIZING", "IO_ACTIVE", "MANUAL_FEED", "NO_TONER", "NOT_AVAILABLE",
          "OFFLINE", "OUT_OF_MEMORY", "OUTPUT_BIN_FULL", "PAGE_PUNT", "PAPER_JAM", "PAPER_OUT", "PAPER_PROBLEM",
          "PAUSED", "PENDING_DELETION", "POWER_SAVE", "PRINTING", "PROCESSING", "SERVER_UNKNOWN", "TONER_LOW",
          "USER_INTERVENTION", "WAITING", "WARMING_UP"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.bits);
        EXPECT_EQ(PrinterStatusNames(c.bits), c.names);
    }
}

TEST(FindCustomPaperCode, TheFirstCustomEntryOrNone) {
    struct TCase {
        std::vector<std::int32_t> codes;
        std::int32_t expected;
    };
    // List order decides, not size: {1, 32767, 256} gives 32767. Codes 1 and 9 do not count as
    // custom, and 0 means that none was found.
    const TCase cases[] = {{{1, 9, 256}, 256}, {{1, 9}, 0}, {{1, 32767, 256}, 32767}, {{}, 0}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.codes));
        TPaperListPrinter printer(c.codes);
        EXPECT_EQ(FindCustomPaperCode(printer), c.expected);
    }
}

TEST_F(PrinterQueriesTest, DuplexAndDriver) {
    // Only the first entry names std::pair; it fixes the element type for the bare braces that
    // follow.
    for (const auto& [queue, duplex] : {std::pair{"capture", true}, {"everywhere", true}, {"rawsock", false}}) {
        SCOPED_TRACE(queue);
        TCupsPrinter printer;
        printer.SetPrinter(queue);
        EXPECT_EQ(PrinterSupportsDuplex(printer), duplex);
        EXPECT_EQ(GetPrinterDriverName(queue), printer.SelectedDevice()->Driver());
    }
    // Unlike the paper queries, the driver name of an empty or unknown queue is an empty string,
    // not an exception.
    EXPECT_EQ(GetPrinterDriverName(""), "");
    EXPECT_EQ(GetPrinterDriverName("no-such-queue"), "");
    EXPECT_EQ(GetPrinterDriverVersion(GetPrinterDriverName("everywhere")), 3);
    // The version is 3 for an empty driver name as well.
    EXPECT_EQ(GetPrinterDriverVersion(""), 3);
}

TEST_F(PrinterQueriesTest, DriverNameFailureCarriesTheCause) {
    test::TEnvGuard nowhere("CUPS_SERVER", "/nonexistent/cups.sock");
    // Makes libcups read CUPS_SERVER again; without this and the reset, the working server from
    // SetUp could still answer.
    cupsSetServer(nullptr);
    cups::ResetThreadConnection();
    const std::string failure = FailureOf([] { GetPrinterDriverName("capture"); });
    EXPECT_TRUE(failure.starts_with("Error trying to get the printer driver name. Data:\r\n\r\n")) << failure;
    // Longer than the fixed text alone, so a cause really follows it.
    EXPECT_GT(failure.size(), std::string(kDriverNameFailed).size());
    cups::ResetThreadConnection();
}

// libcups reads HOME and CUPS_SERVERROOT once per thread: each step runs on a
// fresh thread after the variables are set.
TEST_F(PrinterQueriesTest, SetDefaultPrinterWritesTheUsersOptions) {
    test::TTempDir home;
    test::TEnvGuard homeGuard("HOME", home.Path().string());
    // As root libcups keeps the options beside its server configuration.
    test::TEnvGuard rootGuard("CUPS_SERVERROOT", home.Path().string());
    // Joins before returning, so the references the thread holds stay valid. The call must not
    // throw, because an exception leaving a thread function ends the process.
    auto onNewThread = [](auto call) {
        decltype(call()) result{};
        std::thread([&] { result = call(); }).join();
        return result;
    };
    EXPECT_FALSE(onNewThread([] { return SetDefaultPrinterViaIni("no-such-queue"); }));
    EXPECT_FALSE(onNewThread([] { return SetDefaultPrinterViaIni(""); }));
    // A refused name must leave no options file, neither directly in the folder, as for root, nor
    // under .cups, as for other users.
    EXPECT_FALSE(std::filesystem::exists(home / "lpoptions") || std::filesystem::exists(home / ".cups/lpoptions"));

    EXPECT_TRUE(onNewThread([] { return SetDefaultPrinterViaIni("everywhere"); }));
    // The left side reads the new default on a fresh thread; the right side names its queue and so
    // does not depend on the default.
    EXPECT_EQ(onNewThread([] { return GetPapers(ForPrinter("default")); }), GetPapers(ForPrinter("everywhere")));
    // The default printer is expected at the front of the list.
    EXPECT_EQ(onNewThread([] {
                  TCupsPrinter printer;
                  return printer.Printers().front();
              }),
              "everywhere");
}
