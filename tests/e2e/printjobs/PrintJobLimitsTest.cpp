// Print jobs of a hostile page, sent to the real program over a WebSocket the
// way a page sends them: every way out of the machine (a network printer, a
// file fetched by URL and each of its redirects) goes only where the user's
// lists allow, and a download ends with its page; copies and every number a
// page gives are checked before they are used; a group of thousands of PDF
// files prints without a descriptor for each, and a larger one is refused.
#include "e2e/PageOfKalv.h"
#include "jobs/PrintJobFrames.h"
#include "net/CountingHttpListener.h"
#include "printer/PdfFixtures.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kalv {
namespace {

using boost::json::object;
using test::TCountingHttpListener;

using PrintJobLimits = test::PageOfKalv;

std::string Loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string NetworkPrinter(std::uint16_t port) {
    return R"({"type":4,"ip":"127.0.0.1","port":)" + std::to_string(port) + "}";
}

// A zip job of one file the page names by URL.
std::string UrlJob(const std::string& url, const std::filesystem::path& scratch, const std::string& header) {
    return test::JobPayload(
        test::ZipArchive({{"metadata.json", R"([{"file_name":"label.zpl","copies":1,"file_content_type":4}])"},
                          {"label.zpl", R"({"url":")" + url + R"("})"}},
                         scratch),
        header);
}

// The description of the error that ended a job, or what came instead.
std::string Cancelled(const std::vector<object>& answers) {
    if (answers.size() != 2) return "(" + std::to_string(answers.size()) + " answers)";
    const std::string error = test::ErrorText(answers.back());
    if (error.empty() || error.front() != '{') return error;
    return std::string(boost::json::parse(error).at("description").as_string());
}

// The result a job's last answer gives, or the whole answer.
std::string Result(const std::vector<object>& answers) {
    if (answers.empty()) return "(no answer)";
    const object* data = answers.back().at("data").if_object();
    return data && data->contains("result") && data->at("result").is_string()
               ? std::string(data->at("result").as_string())
               : boost::json::serialize(answers.back());
}

std::string NotAllowed(const std::string& entry) {
    return "Job cancelled: Cannot connect to `" + entry + "` because it's not in the allow list.";
}

TEST_F(PrintJobLimits, ARawJobToAPrinterTheListsDoNotAdmitSendsNothing) {
    test::TTcpPrinterSink printer;
    ASSERT_NE(printer.Port(), 0);
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string payload = test::JobPayload("^XA^FDprivate^XZ", NetworkPrinter(printer.Port()));
    EXPECT_EQ(Cancelled(PrintJob(payload)), NotAllowed(Loopback(printer.Port())));
    EXPECT_EQ(printer.Connections(), 0);

    // Once the user admits the printer, the same job reaches it.
    test::WriteFile(AllowList(), "page.test:*\r\n" + Loopback(printer.Port()) + "\r\n");
    EXPECT_EQ(Result(PrintJob(payload)), "ClientPrintJob done");
    EXPECT_EQ(printer.ReceivedOnceClosed(), std::string("^XA^FDprivate^XZ").size());
}

// The URL leads to the first server, whose answer redirects to the second;
// each must be admitted before it is connected to.
TEST_F(PrintJobLimits, AFileFetchedByUrlGoesOnlyWhereTheListsAllowEachHop) {
    TCountingHttpListener second("^XA^FDfetched^XZ");
    ASSERT_NE(second.Port(), 0);
    TCountingHttpListener first("http://" + Loopback(second.Port()) + "/label.zpl",
                                TCountingHttpListener::TMode::Redirect);
    ASSERT_NE(first.Port(), 0);
    test::TTcpPrinterSink printer;
    ASSERT_NE(printer.Port(), 0);
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string payload = UrlJob("http://" + Loopback(first.Port()) + "/label.zpl", folder_.Path() / "url.zip",
                                       NetworkPrinter(printer.Port()));
    struct TCase {
        std::string admitted;  // besides the page and the printer
        std::string refusal;   // empty: printed
        int firstConnections, secondConnections;
    };
    const TCase cases[] = {
        {"", NotAllowed(Loopback(first.Port())), 0, 0},
        {Loopback(first.Port()), NotAllowed(Loopback(second.Port())), 1, 0},
        {Loopback(first.Port()) + "\r\n" + Loopback(second.Port()), "", 2, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.admitted);
        test::WriteFile(AllowList(), "page.test:*\r\n" + Loopback(printer.Port()) + "\r\n" + c.admitted + "\r\n");
        const std::vector<object> answers = PrintJob(payload);
        if (c.refusal.empty()) {
            EXPECT_EQ(Result(answers), "ClientPrintJob done");
        } else {
            const std::string description = Cancelled(answers);
            EXPECT_EQ(description.rfind("Job cancelled: Download of \"http://" + Loopback(first.Port()) +
                                            "/label.zpl\" failed: Cannot connect to `",
                                        0),
                      0u)
                << description;
            EXPECT_NE(description.find(c.refusal.substr(std::string("Job cancelled: ").size())), std::string::npos)
                << description;
        }
        EXPECT_EQ(first.Connections(), c.firstConnections);
        EXPECT_EQ(second.Connections(), c.secondConnections);
    }
    EXPECT_EQ(printer.ReceivedOnceClosed(), std::string("^XA^FDfetched^XZ").size());
}

// A server that never finishes its answer holds the job only while its page
// is there.
TEST_F(PrintJobLimits, ADownloadEndsWhenItsPageGoes) {
    TCountingHttpListener slow("", TCountingHttpListener::TMode::Trickle);
    ASSERT_NE(slow.Port(), 0);
    ASSERT_NO_FATAL_FAILURE(Start("page.test:*\r\n" + Loopback(slow.Port()) + "\r\n"));
    SendPrintJob(UrlJob("http://" + Loopback(slow.Port()) + "/big.pdf", folder_.Path() / "slow.zip", R"({"type":0})"));
    const auto until = [](const auto& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return condition();
    };
    ASSERT_TRUE(until([&] { return slow.Trickling(); })) << "the download did not start";
    page_.reset();
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_TRUE(until([&] { return !slow.Trickling(); })) << "the download outlived its page";
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(5));
}

// Each is refused before anything is printed, naming its fault.
TEST_F(PrintJobLimits, CopiesAndNumbersBeyondWhatFitsAreRefused) {
    test::TTcpPrinterSink printer;
    ASSERT_NE(printer.Port(), 0);
    ASSERT_NO_FATAL_FAILURE(Start("page.test:*\r\n" + Loopback(printer.Port()) + "\r\n"));
    const std::string zipped = NetworkPrinter(printer.Port());
    const auto zipJob = [&](const std::string& entry, const std::string& file) {
        return test::JobPayload(
            test::ZipArchive({{"metadata.json", "[" + entry + "]"}, {file, "^XA^FDlabel^XZ"}}, folder_.Path() / "j.zip"),
            zipped);
    };
    const std::string job = test::JobPayload("^XA^XZ", zipped);
    const std::string groupJobs = job;
    const std::string group = test::UInt32LE(1) + test::UInt32LE(static_cast<std::uint32_t>(groupJobs.size())) +
                              groupJobs + R"([{"startIndex":4294967296,"endIndex":)" +
                              std::to_string(groupJobs.size() - 1) + "}]";
    struct TCase {
        std::string label;
        std::string payload;
        std::string_view magic;
        std::string error;
    };
    const std::string_view single("cpj\x02", 4), grouped("cpjg\x02", 5);
    const std::string copies = "FileInfo invalid. Must have copies property and must be greater than 0 and at most 9999";
    const TCase cases[] = {
        {"a file's copies far above what CUPS allows",
         zipJob(R"({"file_name":"a.zpl","copies":2000000000})", "a.zpl"), single, copies},
        {"raw copies above it", test::JobPayload("PCC=10000|^XA^XZ", zipped), single, copies},
        {"a PDF scale no sheet holds",
         zipJob(R"({"file_name":"a.pdf","copies":1,"file_type":5,"scale":2147483647})", "a.pdf"), single,
         "FileInfo invalid. Scale out of range: 2147483647 is not within 1 to 10000"},
        {"a text size beyond 32 bits",
         zipJob(R"({"file_name":"a.txt","copies":1,"file_type":6,"font_size":4294967306})", "a.txt"), single,
         "FileInfo invalid. Font size out of range: 4294967306 is not within 1 to 1000"},
        {"a group index beyond 32 bits", group, grouped, "Invalid ClientPrintJobGroup: Job 0 lies outside the data"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<object> answers = PrintJob(c.payload, c.magic);
        ASSERT_EQ(answers.size(), 1u) << "refused before printing";
        EXPECT_EQ(test::ErrorText(answers.front()), c.error);
    }
    EXPECT_EQ(printer.Connections(), 0);
}

// The program may open 1024 files: a group of 3,000 PDF files once held one
// for each member from its start to its end, and failed.
TEST_F(PrintJobLimits, AGroupOfThousandsOfPdfFilesPrintsAndALargerOneIsRefused) {
    test::TKalvOptions limited;
    limited.wrapper = {"prlimit", "--nofile=1024:1024"};
    ASSERT_NO_FATAL_FAILURE(Start("page.test:*\r\n", limited));
    test::WriteTextPdf(folder_.Path() / "one.pdf", {"MEMBER"}, 200, 100);
    const std::string pdf = test::ReadFile(folder_.Path() / "one.pdf");
    const auto groupJob = [&](int listed, int present) {
        std::string metadata = "[";
        std::vector<std::pair<std::string, std::string>> members;
        for (int i = 0; i < listed; ++i) {
            const std::string name = "m" + std::to_string(i) + ".pdf";
            metadata += std::string(i ? "," : "") + R"({"file_name":")" + name + R"(","file_type":5})";
            if (i < present) members.emplace_back(name, pdf);
        }
        members.emplace_back("metadata.json", metadata + "]");
        const std::string group = test::ZipArchive(members, folder_.Path() / "group.zip");
        return test::JobPayload(
            test::ZipArchive({{"metadata.json", R"([{"file_name":"group.zip","copies":1,"file_type":7}])"},
                              {"group.zip", group}},
                             folder_.Path() / "job.zip"),
            R"({"type":1,"name":"capture"})");
    };
    const std::vector<object> printed = PrintJob(groupJob(3000, 3000));
    EXPECT_EQ(Result(printed), "ClientPrintJob done");
    for (const object& answer : printed) EXPECT_EQ(answer.at("type"), "message") << boost::json::serialize(answer);

    EXPECT_EQ(Cancelled(PrintJob(groupJob(10001, 1))),
              "Job cancelled: Invalid File Range. The group lists 10001 files; at most 10000 are allowed");
}

}  // namespace
}  // namespace kalv
