// A print job's outcome as a page receives it from the program itself, over a
// WebSocket, when the scheduler dies while the job is printing.
#include "jobs/PrintJobFrames.h"
#include "server/RawWebSocketClient.h"
#include "support/KalvProcess.h"
#include "watchers/JobRig.h"
#include "watchers/PrintersWatcherRig.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalv {
namespace {

using boost::json::object;

constexpr const char* kOrigin = "https://page.test";

bool HasStateBit(const object& data, std::uint32_t bit) {
    return data.contains("state") && (static_cast<std::uint32_t>(data.at("state").to_number<std::int64_t>()) & bit);
}

class JobOutcomeWebSocket : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cups_.Started()) GTEST_SKIP() << "could not start a cupsd";
        ASSERT_EQ(cups_.Run("lpadmin -p stuck -E -v " + printer_.DeviceUri() + " -m raw"), 0);
        kalv_ = std::make_unique<test::TKalvProcess>(folders_.Home() / "kalv");
        ASSERT_NE(kalv_->Port(), 0) << "kalv did not start";
        test::WriteFile(kalv_->SitesFolder() / "allow_list", "page.test:*\n");
        page_ = std::make_unique<test::TRawWebSocketClient>(kalv_->Port(), 60);
        ASSERT_NE(page_->Upgrade("/", std::string("Origin: ") + kOrigin).find(" 101 "), std::string::npos);
    }

    // A raw print job to an installed queue, framed as a page frames it.
    void PrintJob(const std::string& id, const std::string& queue, const std::string& data) {
        const std::string header = R"({"type":1,"name":")" + queue + R"("})";
        page_->SendFrame(test::TOpcode::Binary,
                         std::string("cpj\x02", 4) + test::JobPayload(data, header) + std::string(2, '\0') + id);
    }

    // The messages of request `id`, kept, up to the first that matches (kept
    // too); false when the connection went quiet first.
    bool ReadUntil(const std::string& id, const std::function<bool(const object&)>& match) {
        while (auto frame = page_->ReadFrame()) {
            if (frame->opcode != test::TOpcode::Text) continue;
            object message = boost::json::parse(frame->payload).as_object();
            if (!message.contains("id") || message.at("id") != boost::json::value(id)) continue;
            messages_.push_back(message);
            if (match(message)) return true;
        }
        return false;
    }

    // The job's statuses among the messages kept so far.
    std::vector<object> Statuses() const {
        std::vector<object> statuses;
        for (const object& message : messages_)
            if (const object* data = message.contains("data") ? message.at("data").if_object() : nullptr;
                data && data->contains("state"))
                statuses.push_back(*data);
        return statuses;
    }

    test::TUserFolders folders_;
    test::TEventsCups cups_;
    test::TSilentPrinter printer_;
    std::unique_ptr<test::TKalvProcess> kalv_;
    std::unique_ptr<test::TRawWebSocketClient> page_;
    std::vector<object> messages_;
};

// The job is printing when the scheduler is killed: the page hears it end
// "unconfirmed", never "printed", and the request closes.
TEST_F(JobOutcomeWebSocket, AJobPrintingWhenTheSchedulerIsKilledEndsUnconfirmed) {
    PrintJob("stuckjob", "stuck", "a job for a printer that never finishes\n");
    ASSERT_TRUE(ReadUntil("stuckjob", [](const object& message) {
        const object* data = message.contains("data") ? message.at("data").if_object() : nullptr;
        return data && HasStateBit(*data, kJobStatusPrinting);
    })) << "the job was never seen printing";

    ASSERT_EQ(kill(cups_.CupsdPid(), SIGKILL), 0);
    ASSERT_TRUE(ReadUntil("stuckjob", [](const object& message) {
        return message.contains("last") && message.at("last") == true;
    })) << "the request was not closed";

    const std::vector<object> statuses = Statuses();
    ASSERT_FALSE(statuses.empty());
    const object& final = statuses.back();
    ASSERT_TRUE(final.contains("outcome")) << boost::json::serialize(final);
    EXPECT_EQ(final.at("outcome"), boost::json::value("unconfirmed")) << boost::json::serialize(final);
    EXPECT_TRUE(HasStateBit(final, WATCH_UNAVAILABLE)) << boost::json::serialize(final);
    for (const object& message : messages_)
        EXPECT_EQ(message.at("type"), boost::json::value("message")) << boost::json::serialize(message);
    ASSERT_GE(messages_.size(), 2u);
    EXPECT_EQ(boost::json::serialize(messages_[messages_.size() - 2].at("data")), R"({"result":"ClientPrintJob done"})");
}

}  // namespace
}  // namespace kalv
