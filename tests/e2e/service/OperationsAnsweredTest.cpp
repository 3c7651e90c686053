// Asks the real program for every operation there is, the way a page would,
// and checks that what the registry serves is answered and what is listed as
// not yet built gets the unsupported-operation error.
#include "app/KalvService.h"
#include "server/SubscriberManager.h"
#include "server/RawWebSocketClient.h"
#include "support/KalvProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kalv::app {
namespace {

using namespace server;
using boost::json::object;

constexpr const char* kOrigin = "https://page.test";

// A print-job frame a handler must refuse on its own: a job with no data and
// an empty header, then the two unread bytes and the 8-character id.
std::string MalformedJobFrame(TOperationCode code, const std::string& id) {
    const std::string magic = code == kOpPrintJob ? std::string("cpj\x02", 4) : std::string("cpjg\x02", 5);
    return magic + std::string(4, '\0') + "{}" + std::string(2, '\0') + id;
}

bool NotYetBuilt(TOperationCode code) {
    const auto& codes = OperationsNotYetBuilt();
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

class OperationsAnswered : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::UsePrivateCups()) << "the private cupsd is not running";
        kalv_ = std::make_unique<test::TKalvProcess>(folder_.Path() / "kalv");
        ASSERT_NE(kalv_->Port(), 0) << "kalv did not start";
        test::WriteFile(kalv_->SitesFolder() / "allow_list", "page.test:*\n");
        client_ = std::make_unique<test::TRawWebSocketClient>(kalv_->Port());
        ASSERT_NE(client_->Upgrade("/", std::string("Origin: ") + kOrigin).find(" 101 "), std::string::npos);
    }

    // The first message of request `id`; null when none comes.
    std::optional<object> FirstAnswer(const std::string& id) {
        while (auto frame = client_->ReadFrame()) {
            if (frame->opcode != test::TOpcode::Text) continue;
            object message = boost::json::parse(frame->payload).as_object();
            if (message.contains("id") && message.at("id") == boost::json::value(id)) return message;
        }
        return std::nullopt;
    }

    static bool IsUnsupported(const object& answer) {
        return answer.at("type") == "error" && answer.contains("data") &&
               answer.at("data") == boost::json::value(kOperationNotSupported);
    }

    test::TTempDir folder_;
    std::unique_ptr<test::TKalvProcess> kalv_;
    std::unique_ptr<test::TRawWebSocketClient> client_;
};

TEST_F(OperationsAnswered, EveryServedOperationIsAnsweredAndNoOther) {
    for (TOperationCode code = kOpPrintJob; code <= kOpHid; ++code) {
        const bool binary = code == kOpPrintJob || code == kOpPrintJobGroup;
        const std::string_view type = OperationTypeName(code);
        if (!binary && type.empty()) continue;
        const std::string id = "op" + std::string(6 - std::to_string(code).size(), '0') + std::to_string(code);
        SCOPED_TRACE(binary ? id : std::string(type));
        if (binary) {
            client_->SendFrame(test::TOpcode::Binary, MalformedJobFrame(code, id));
        } else {
            const object request{{"id", id}, {"type", type}, {"data", "{}"}};
            client_->SendFrame(test::TOpcode::Text, boost::json::serialize(request));
        }
        const std::optional<object> answer = FirstAnswer(id);
        ASSERT_TRUE(answer) << "no answer";
        EXPECT_EQ(IsUnsupported(*answer), NotYetBuilt(code)) << boost::json::serialize(*answer);
    }
}

}  // namespace
}  // namespace kalv::app
