// Printer lists and printer events as a page receives them: the runnable test
// server, a WebSocket, and a cupsd of the test's own changed with the CUPS tools.
#include "server/RawWebSocketClient.h"
#include "support/KalvProcess.h"
#include "watchers/PrintersWatcherRig.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace kalv {
namespace {

using boost::json::object;
using test::TOpcode;

using test::TKalvProcess;

// Sent as the Origin header; its host has to match the allow_list entry that SetUp writes.
constexpr const char* kOrigin = "https://page.test";

// Runs the whole path for each test: a cupsd of its own, a server process beside it and one
// upgraded WebSocket. Requests go out through Send, and Until and Event pick the awaited messages
// out of the stream.
class InfoPrintersHandlerWebSocket : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cups_.Started()) GTEST_SKIP() << "could not start a cupsd";
        server_ = std::make_unique<TKalvProcess>(folders_.Home() / "kalv");
        ASSERT_NE(server_->Port(), 0);
        // The folder's path comes from the running server, so the file can only be written now,
        // and it has to be in place before the upgrade presents its origin.
        test::WriteFile(std::filesystem::path(server_->SitesFolder()) / "allow_list", "page.test:*\n");
        client_ = std::make_unique<test::TRawWebSocketClient>(server_->Port());
        // The spaces around 101 tie the match to the status code, not to digits elsewhere in the
        // response.
        ASSERT_NE(client_->Upgrade("/", std::string("Origin: ") + kOrigin).find(" 101 "), std::string::npos);
    }

    void Send(const std::string& id, const std::string& type, const object& data = {}) {
        object request;
        request["id"] = id;
        request["type"] = type;
        request["data"] = boost::json::serialize(data);
        client_->SendFrame(TOpcode::Text, boost::json::serialize(request));
    }

    // Reads messages until one matches; null when the connection goes quiet first.
    std::optional<object> Until(const std::function<bool(const object&)>& match) {
        // Messages that do not match are dropped for good, so tests must wait for things in the
        // order they arrive.
        while (auto frame = client_->ReadFrame()) {
            if (frame->opcode != TOpcode::Text) continue;
            object message = boost::json::parse(frame->payload).as_object();
            // The greeting after the upgrade carries no id.
            if (message.contains("id") && match(message)) return message;
        }
        return std::nullopt;
    }

    // The next event of a subscription whose update has these members.
    std::optional<object> Event(const std::string& id, const object& members) {
        return Until([&](const object& message) {
            if (message.at("id") != boost::json::value(id) || !message.contains("data")) return false;
            // An error reply has a string as its data, for which if_object gives null; the OK
            // reply has an object without "update". Neither is an event.
            const object* data = message.at("data").if_object();
            if (!data || !data->contains("update")) return false;
            const object& update = data->at("update").as_object();
            // A subset match: the update may hold further members, but those given must be there
            // with equal values.
            for (const auto& member : members)
                if (!update.contains(member.key()) || update.at(member.key()) != member.value()) return false;
            return true;
        });
    }

    // Destroyed in reverse order: the client goes first, then the server, the cupsd and last the
    // folders they use.
    test::TUserFolders folders_;
    test::TEventsCups cups_;
    std::unique_ptr<TKalvProcess> server_;
    std::unique_ptr<test::TRawWebSocketClient> client_;
};

TEST_F(InfoPrintersHandlerWebSocket, ListsAndEventsReachThePage) {
    Send("names", "printers_list");
    // The closing message of this request stays unread; the next Until skips it because its id
    // differs.
    auto names = Until([](const object& m) { return m.at("id") == "names"; });
    ASSERT_TRUE(names);
    EXPECT_EQ(names->at("data").at("result").as_array().front(), "capture");

    object iconData;
    iconData["printer_icon"] = 3;
    Send("list", "printers_complete_list", iconData);
    auto list = Until([](const object& m) { return m.at("id") == "list" && m.contains("data"); });
    ASSERT_TRUE(list);
    const auto& first = list->at("data").at("result").as_array().front().as_object();
    EXPECT_EQ(first.at("name"), "capture");
    EXPECT_EQ(first.at("default"), true);
    EXPECT_FALSE(first.at("icon").as_string().empty());

    // The type doubles as the id. Each OK is awaited before a queue is changed, so that no event
    // can come ahead of its subscription.
    for (const char* type : {"on_printer_creation", "on_printer_modification", "on_printer_deletion"}) {
        Send(type, type);
        auto ok = Until([&](const object& m) { return m.at("id") == boost::json::value(type); });
        ASSERT_TRUE(ok) << type;
        EXPECT_EQ(boost::json::serialize(*ok), std::string(R"({"id":")") + type +
                                                    R"(","type":"message","data":{"result":"OK"}})");
    }

    ASSERT_EQ(cups_.AddQueue("pagequeue"), 0);
    object named;
    named["Name"] = "pagequeue";
    EXPECT_TRUE(Event("on_printer_creation", named));

    ASSERT_EQ(cups_.Run("cupsdisable pagequeue"), 0);
    // A copy of named with Status added, so modification events of this queue in another state are
    // passed over until the paused one comes.
    object paused = named;
    paused["Status"] = "PAUSED";
    EXPECT_TRUE(Event("on_printer_modification", paused));

    ASSERT_EQ(cups_.Run("lpadmin -x pagequeue"), 0);
    EXPECT_TRUE(Event("on_printer_deletion", named));

    // The user's own default, as the program's user sets it.
    ASSERT_EQ(cups_.Run(server_->AsProgramUser("lpoptions -d everywhere")), 0);
    object refreshed;
    refreshed["Parameters"] = "Printers_List_Refreshed";
    // Awaited before the event for the new default, since a message read and dropped while waiting
    // could not be found again.
    EXPECT_TRUE(Event("on_printer_modification", refreshed));
    object newDefault;
    newDefault["IsDefault"] = true;
    newDefault["Name"] = "everywhere";
    EXPECT_TRUE(Event("on_printer_modification", newDefault));

    object close;
    close["close"] = true;
    Send("on_printer_creation", "on_printer_creation", close);
    // Matches on the id alone, so the next message under this id has to be the close itself; a
    // further creation event would fail the comparison.
    auto closed = Until([](const object& m) { return m.at("id") == "on_printer_creation"; });
    ASSERT_TRUE(closed);
    EXPECT_EQ(boost::json::serialize(*closed), R"({"id":"on_printer_creation","type":"message","last":true})");
}

}  // namespace
}  // namespace kalv
