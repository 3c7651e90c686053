// What a hostile page may try, asked of the real program over a WebSocket the
// way a page asks: an IPP message to a host the site lists never admitted, a
// site-list entry that would admit a whole top-level name, and print jobs that
// would fill the disk of their job folders.
#include "e2e/PageOfKalv.h"
#include "jobs/PrintJobFrames.h"
#include "jobs/SmallDisk.h"
#include "net/CountingHttpListener.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kalv {
namespace {

using boost::json::object;
using boost::json::value;

constexpr std::uint64_t kMiB = 1 << 20;

using PageLimits = test::PageOfKalv;
using test::ErrorText;

// The lists admit localhost:8099. Each URI passes for that host to a loose
// reading but leads to the listener, which must never be reached, and whose
// answer must never come back to the page.
TEST_F(PageLimits, AnIppMessageNeverReachesAHostTheListsDoNotAdmit) {
    test::TCountingHttpListener listener("answer of a host nobody allowed");
    ASSERT_NE(listener.Port(), 0);
    ASSERT_NO_FATAL_FAILURE(Start("page.test:*\r\nlocalhost:8099\r\n"));
    const std::string port = std::to_string(listener.Port());
    const std::string tricks[] = {
        "http://127.0.0.1:" + port + "?@localhost:8099/",
        "ipp://127.0.0.1:" + port + "#@localhost:8099/x",
        "IPP://127.0.0.1:" + port + "#@localhost:8099/x",
        "HTTP://127.0.0.1:" + port + "?@localhost:8099/",
        "http://[::ffff:127.0.0.1]:" + port + "?@localhost:8099/",
        "http://2130706433:" + port + "?@localhost:8099/",
        "http://%31%32%37.0.0.1:" + port + "?@localhost:8099/",
        "http://127.0.0.1:" + port + "\\@localhost:8099/",
        "http:/127.0.0.1:" + port + "?@localhost:8099/",
        "http://localhost:8099@127.0.0.1:" + port + "/",
        "ipps://127.0.0.1:" + port + "#@localhost:8099/",
        "ipp://127.0.0.1:" + port + "/ipp/print",
    };
    const object message{{"data", boost::json::array{1, 1, 0, 11, 0, 0, 0, 1}}};
    for (const std::string& uri : tricks) {
        SCOPED_TRACE(uri);
        const object answer = Ask("ipp_message", {{"device_uri", uri}, {"ipp_message", message}});
        EXPECT_EQ(ErrorText(answer).rfind("Cannot connect to `" + uri + "`", 0), 0u) << ErrorText(answer);
    }
    EXPECT_EQ(listener.Connections(), 0);

    // Once the lists admit the listener itself, a plain URI reaches it.
    test::WriteFile(AllowList(), "page.test:*\r\n127.0.0.1:" + port + "\r\n");
    const object answer = Ask("ipp_message", {{"device_uri", "ipp://127.0.0.1:" + port + "/ipp/print"},
                                              {"ipp_message", message}});
    ASSERT_EQ(answer.at("type"), "message") << boost::json::serialize(answer);
    EXPECT_EQ(answer.at("data").at("result").at("responseCode"), 200);
    EXPECT_EQ(listener.Connections(), 1);
}

// An allowed page may add sites, but none that would admit every site under a
// top-level name, nor texts that would slow every later check.
TEST_F(PageLimits, ThePageCannotAdmitAWholeTopLevelName) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string refused[] = {"*.com:*", "*.com", "*", "*:*", "*.COM:443", "*.test:*",
                                   std::string(301, 'a'), std::string(5 * kMiB, 'a')};
    for (const std::string& site : refused) {
        SCOPED_TRACE(site.substr(0, 20));
        for (const char* action : {"allow", "block"}) {
            const std::string error = ErrorText(Ask("sites_manager", {{"site", site}, {"action", action}}));
            EXPECT_TRUE(error.find("would admit every site under a top-level name") != std::string::npos ||
                        error.find("at most 300 are allowed") != std::string::npos)
                << error;
        }
    }
    // Compared whole but shown short: a list that took the long texts is megabytes.
    const auto expectList = [](const std::filesystem::path& list, const std::string& expected) {
        const std::string content = test::ReadFile(list);
        EXPECT_TRUE(content == expected) << list.filename() << " (" << content.size()
                                         << " bytes) begins: " << content.substr(0, 160);
    };
    expectList(AllowList(), "page.test:*\r\n");
    expectList(kalv_->SitesFolder() / "block_list", "");
    // A page of another .com site is still refused: closed with 403.
    test::TRawWebSocketClient other(kalv_->Port());
    ASSERT_NE(other.Upgrade("/", std::string("Origin: https://evil.com")).find(" 101 "), std::string::npos);
    const auto closing = other.ReadFrame();
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->opcode, test::TOpcode::Close);
    EXPECT_EQ(closing->CloseCode(), 403);

    // Everything else a page could add before still goes in.
    for (const std::string site : {"*.example.com:*", "shop.example.com:8443", "*.co.uk"}) {
        SCOPED_TRACE(site);
        const object answer = Ask("sites_manager", {{"site", site}, {"action", "allow"}});
        EXPECT_EQ(answer.at("type"), "message") << boost::json::serialize(answer);
    }
    expectList(AllowList(), "page.test:*\r\n*.example.com:*\r\nshop.example.com:8443\r\n*.co.uk\r\n");
}

// The job folders lie on a 32 MiB file system, so 1.6 MiB (5%) must stay free.
TEST_F(PageLimits, JobsThatWouldFillTheDiskAreRefusedAndLeaveNothingBehind) {
    test::TSmallDisk disk(32 * kMiB);
    if (!disk.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    const test::TEnvGuard tmpdir("TMPDIR", disk.Path().string());
    test::TTcpPrinterSink printer;
    ASSERT_NE(printer.Port(), 0);
    ASSERT_NO_FATAL_FAILURE(Start("page.test:*\r\n127.0.0.1:" + std::to_string(printer.Port()) + "\r\n"));
    const std::string header = R"({"type":4,"ip":"127.0.0.1","port":)" + std::to_string(printer.Port()) + "}";
    const std::string megabyte(kMiB, 'R');

    struct TCase {
        std::string label;
        std::string dataArea;
        std::string refusal;  // empty: it prints
    };
    const TCase cases[] = {
        {"a zip member that expands 1000 times",
         test::ZipArchive({{"metadata.json", R"([{"file_name":"big.txt","copies":1,"file_type":6}])"},
                           {"big.txt", std::string(64 * kMiB, 'A')}},
                          folder_.Path() / "big.zip"),
         "Not enough disk space for \"big.txt\" (67108864 bytes)"},
        {"raw data times 40 copies", "PCC=40|" + megabyte, "(41943040 bytes)"},
        {"raw data times 2 copies", "PCC=2|" + megabyte, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<object> answers = PrintJob(test::JobPayload(c.dataArea, header));
        ASSERT_GE(answers.size(), 2u);
        EXPECT_EQ(answers.front().at("data").at("result"), "Parsing OK. Starting printing");
        const object& last = answers.back();
        if (c.refusal.empty()) {
            EXPECT_EQ(last.at("data").at("result"), "ClientPrintJob done") << boost::json::serialize(last);
        } else {
            const std::string error = ErrorText(last);
            ASSERT_EQ(error.front(), '{') << error;
            const object cancelled = boost::json::parse(error).as_object();
            const std::string description(cancelled.at("description").as_string());
            EXPECT_NE(description.find("Job cancelled: Not enough disk space for \"" +
                                       std::string(cancelled.at("file").as_string()) + "\""),
                      std::string::npos)
                << description;
            EXPECT_NE(description.find(c.refusal), std::string::npos) << description;
        }
        // The job folder goes with the job.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!disk.IsEmpty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(disk.IsEmpty());
    }
    EXPECT_EQ(printer.ReceivedOnceClosed(), 2 * kMiB) << "only the job that fits was sent";
}

}  // namespace
}  // namespace kalv
