// The bounds all device sessions share, through the dispatcher as pages meet
// them: sessions a page may hold, sessions the service holds, and the bytes
// their buffers take. TCP sessions to a loopback peer stand for every kind.
#include "DeviceTestSupport.h"
#include "ShippedDeviceHandlers.h"

#include "core/AppUtils.h"
#include "devices/DeviceHandlers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <spdlog/logger.h>

namespace kalv::devices {
namespace {

using namespace std::chrono_literals;
using boost::json::object;

// A page: its connection and dispatcher, on the one set of handlers.
struct TPage {
    std::shared_ptr<test::TRecordingConnection> connection = std::make_shared<test::TRecordingConnection>();
    std::shared_ptr<server::TSubscriberManager> dispatcher;
};

class SessionBounds : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(GetUserDataDir());
        test::WriteFile(std::filesystem::path(GetUserDataDir()) / "allow_list",
                        "127.0.0.1:" + std::to_string(peer_.Port()) + "\n");
    }
    void Start(TDeviceSessionBounds bounds) {
        budget_ = std::make_shared<TDeviceSessionBudget>(bounds);
        TDeviceServices services;
        services.budget = budget_;
        registry_ = test::ShippedHandlersWith(services);
    }
    TPage NewPage() const {
        TPage page;
        server::TDispatcherSetup setup;
        setup.log = std::make_shared<spdlog::logger>("quiet");
        setup.handlers = registry_;
        page.dispatcher = server::TSubscriberManager::Create(page.connection, setup);
        return page;
    }
    void Send(TPage& page, const std::string& id, const object& data) const {
        page.dispatcher->HandleTextMessage(boost::json::serialize(
            object{{"id", id}, {"type", "tcp"}, {"data", boost::json::serialize(data)}}));
    }
    // The first answer to a new session: "Connected", or the error's text.
    std::string Open(TPage& page, const std::string& id, object extra = {}) const {
        const std::size_t before = page.connection->Messages().size();
        object data{{"address", "127.0.0.1"}, {"port", peer_.Port()}};
        for (const auto& member : extra) data[member.key()] = member.value();
        Send(page, id, data);
        const auto messages = page.connection->WaitFor(before + 1);
        if (messages.size() <= before) return "(no answer)";
        const object& answer = messages[before];
        if (answer.at("type") == "error") return std::string(answer.at("data").as_string());
        return std::string(answer.at("data").at("result").as_string());
    }

    test::TTempDir folder_;
    test::TEnvGuard data_{"XDG_DATA_HOME", folder_.Path().string()};
    test::TLoopbackPeer peer_{[](int fd) {
        char buffer[4096];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
    }};
    std::shared_ptr<TDeviceSessionBudget> budget_;
    std::shared_ptr<const server::THandlerRegistry> registry_;
};

TEST_F(SessionBounds, APageHoldsItsShareAndTheServiceItsTotal) {
    Start({.perPage = 3, .total = 5, .memoryBytes = 1024 * 1024});
    TPage first = NewPage();
    TPage second = NewPage();
    for (const char* id : {"a1", "a2", "a3"}) EXPECT_EQ(Open(first, id), "Connected") << id;
    EXPECT_EQ(Open(first, "a4"), budget::TooManyForPageMessage(3));
    EXPECT_EQ(first.connection->WaitFor(5).back(), (object{{"id", "a4"}, {"type", "message"}, {"last", true}}));
    for (const char* id : {"b1", "b2"}) EXPECT_EQ(Open(second, id), "Connected") << id;
    EXPECT_EQ(Open(second, "b3"), budget::TooManyMessage(5));
    EXPECT_EQ(budget_->Sessions(), 5u);

    // A session that ends gives its place back.
    Send(first, "a1", {{"close", true}});
    EXPECT_EQ(first.connection->WaitFor(6).back(), (object{{"id", "a1"}, {"type", "message"}, {"last", true}}));
    for (auto deadline = std::chrono::steady_clock::now() + 3s;
         budget_->Sessions() > 4 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Open(second, "b4"), "Connected");

    // So does a page that goes, all of its sessions at once.
    first.dispatcher->ConnectionClosed();
    second.dispatcher->ConnectionClosed();
    for (auto deadline = std::chrono::steady_clock::now() + 3s;
         budget_->Sessions() > 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(budget_->Sessions(), 0u);
    EXPECT_EQ(budget_->HeldBytes(), 0u);
}

TEST_F(SessionBounds, ReceiveBuffersComeOutOfOneAllowance) {
    Start({.perPage = 64, .total = 256, .memoryBytes = 1536 * 1024});
    TPage page = NewPage();
    const object large{{"receive_buffer_size", 1024 * 1024}};
    EXPECT_EQ(Open(page, "big1", large), "Connected");
    EXPECT_EQ(Open(page, "big2", large), budget::NoMemoryMessage(1024 * 1024));
    EXPECT_EQ(Open(page, "small1", {{"receive_buffer_size", 4096}}), "Connected");
    EXPECT_EQ(budget_->HeldBytes(), std::size_t{1024 * 1024 + 4096});
}

}  // namespace
}  // namespace kalv::devices
