#include "server/OriginCheck.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/AppUtils.h"

namespace kalv::server {
namespace {

class TNullConnection final : public IConnection {
public:
    void SendText(std::string) override {}
    void SendBinary(std::string) override {}
    void Close(std::uint16_t, std::string) override {}
    bool IsSecure() const override { return true; }
};

// Keeps the connection it was built with, so a test can verify that the factory received the very
// object passed in the request.
class TNullDispatcher final : public IMessageHandler {
public:
    explicit TNullDispatcher(std::shared_ptr<IConnection> link) : connection(std::move(link)) {}
    void HandleTextMessage(std::string_view) override {}
    void HandleBinaryMessage(TSharedBytes) override {}
    void ConnectionClosed() override {}
    std::shared_ptr<IConnection> connection;
};

// A prompt with a scripted answer that can store it, as "don't ask again" does.
class TScriptedPrompt final : public ISitePrompt {
public:
    TScriptedPrompt(bool answer, std::function<void(const std::string&, bool)> store = {})
        : answer_(answer), store_(std::move(store)) {}
    bool Ask(const std::string& origin) override {
        // Counts itself in before the sleep, so a second call overlapping this one would see 2
        // here.
        const int open = ++open_;
        maxOpen_ = std::max(maxOpen_.load(), open);
        asked_.push_back(origin);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // long enough for others to queue up
        // Storing happens before Ask returns, so a caller that waits for this prompt to finish can
        // already find the answer in the site table.
        if (store_) {
            store_(origin, answer_);
        }
        --open_;
        return answer_;
    }
    // One entry per question, repeats included, so its size tells how often the user would have
    // been asked.
    std::vector<std::string> asked_;
    std::atomic<int> maxOpen_{0};

private:
    bool answer_;
    std::function<void(const std::string&, bool)> store_;
    std::atomic<int> open_{0};
};

struct TCheckResult {
    TOriginVerdict verdict;
    int siteChecks = 0;
};

class OriginCheckTest : public ::testing::Test {
protected:
    OriginCheckTest() {
        services_.checkSite = [this](const std::string& origin) {
            // The threaded test looks sites up here while its prompt callback writes to the same
            // map, so both take mutex_.
            std::lock_guard lock(mutex_);
            ++siteChecks_;
            const auto found = sites_.find(origin);
            return found == sites_.end() ? kSiteUnknown : found->second;
        };
        services_.dispatcherFactory = [](std::shared_ptr<IConnection> connection) {
            return std::make_shared<TNullDispatcher>(std::move(connection));
        };
        services_.instancesJson = [] { return std::string("[\"instances\"]"); };
        // Echoes the port of the request, so the 51234 sent by Check must come back as
        // {"peer":51234}.
        services_.workerInstanceJson = [](const TOriginRequest& request) {
            return "{\"peer\":" + std::to_string(request.remotePort) + "}";
        };
    }

    TOriginVerdict Check(const std::string& origin, const std::string& path = "/") {
        // Built anew on each call, so a test can change services_ between calls and nothing
        // remembered by an earlier check carries over.
        TOriginCheck check(services_);
        return check.OnServerRequest({origin, path, 51234, connection_});
    }

    TOriginCheckServices services_;
    std::shared_ptr<IConnection> connection_ = std::make_shared<TNullConnection>();
    std::mutex mutex_;
    std::map<std::string, int> sites_{{"https://good.example", kSiteAllowed}, {"https://bad.example", kSiteBlocked}};
    int siteChecks_ = 0;
};

TEST_F(OriginCheckTest, QueryPathsAreAnsweredWithoutLookingAtTheSite) {
    struct TCase {
        const char* path;
        std::string reply;
    };
    // Two paths hold two query names each, which pins the precedence: getInstances wins over
    // getWorkerInstance although it comes first, and getClientAppInfo wins over getInstances
    // although it comes last. Position in the path therefore doesn't decide.
    const TCase cases[] = {
        {"/getClientAppInfo", boost::json::serialize(GetClientAppInfo())},
        {"/a/getInstances/getWorkerInstance", "[\"instances\"]"},
        {"/getWorkerInstance?x=1", "{\"peer\":51234}"},
        {"/getInstances/getClientAppInfo", boost::json::serialize(GetClientAppInfo())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A blocked origin is used on purpose: being admitted here can only come from the path.
        const auto verdict = Check("https://bad.example", c.path);
        EXPECT_TRUE(verdict.admitted);
        EXPECT_EQ(verdict.reply, c.reply);
        EXPECT_EQ(verdict.dispatcher, nullptr);
    }
    EXPECT_EQ(siteChecks_, 0);
}

TEST_F(OriginCheckTest, SitesAreAdmittedOrRefusedByTheirListsAndThePrompt) {
    struct TCase {
        const char* name;
        const char* origin;
        const char* path;
        std::optional<bool> promptAnswer;  // none: no prompt
        bool admitted;
        bool prompted;
    };
    // The allowed and blocked rows install a prompt that would say yes, to show that a listed site
    // is settled without asking. The last row shows that query names are case-sensitive: in
    // capitals the path is an ordinary one, and the blocked origin is refused.
    const TCase cases[] = {
        {"allowed", "https://good.example", "/", true, true, false},
        {"blocked", "https://bad.example", "/", true, false, false},
        {"unknown, no prompt", "https://new.example", "/", std::nullopt, false, false},
        {"unknown, allowed by the user", "https://new.example", "/", true, true, true},
        {"unknown, blocked by the user", "https://new.example", "/", false, false, true},
        {"query name in other case", "https://bad.example", "/GETCLIENTAPPINFO", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<TScriptedPrompt> prompt;
        if (c.promptAnswer) {
            prompt = std::make_shared<TScriptedPrompt>(*c.promptAnswer);
        }
        // Assigned on every round, null included, so the prompt of the previous row can't answer
        // for this one.
        services_.prompt = prompt;
        const auto verdict = Check(c.origin, c.path);
        EXPECT_EQ(verdict.admitted, c.admitted);
        if (c.admitted) {
            EXPECT_EQ(verdict.reply, MakeConnectedReply());
            auto dispatcher = std::dynamic_pointer_cast<TNullDispatcher>(verdict.dispatcher);
            // An assertion rather than an expectation, because the next line dereferences the
            // pointer.
            ASSERT_NE(dispatcher, nullptr);
            EXPECT_EQ(dispatcher->connection, connection_);
        } else {
            EXPECT_EQ(verdict.reply, "");
            EXPECT_EQ(verdict.dispatcher, nullptr);
        }
        EXPECT_EQ(prompt && !prompt->asked_.empty(), c.prompted);
        if (c.prompted) {
            EXPECT_EQ(prompt->asked_, std::vector<std::string>{c.origin});
        }
    }
}

TEST_F(OriginCheckTest, ConnectedReplyHoldsVersionThenConnection) {
    // Compared as text, not as parsed JSON, so the order of the two keys counts.
    EXPECT_EQ(MakeConnectedReply(), "{\"version\":\"" + GetAppVersion() + "\",\"connection\":\"CONNECTED\"}");
}

TEST_F(OriginCheckTest, PromptsNeverStackAndAStoredAnswerIsNotAskedAgain) {
    auto prompt = std::make_shared<TScriptedPrompt>(true, [this](const std::string& origin, bool allowed) {
        std::lock_guard lock(mutex_);
        sites_[origin] = allowed ? kSiteAllowed : kSiteBlocked;
    });
    services_.prompt = prompt;
    // Shared by all four threads, unlike in Check, since prompts can only be kept from stacking
    // within a common object here.
    TOriginCheck check(services_);
    std::atomic<int> admitted{0};
    std::vector<std::thread> connections;
    for (int i = 0; i < 4; ++i) {
        connections.emplace_back([&] {
            if (check.OnServerRequest({"https://new.example", "/", 1, connection_}).admitted) {
                ++admitted;
            }
        });
    }
    // The vector in the prompt is a plain one, so it is read only after every thread has ended.
    for (auto& connection : connections) {
        connection.join();
    }
    // One thread asks and stores the yes; the other three must then find the site allowed, giving
    // 4 admitted from 1 question.
    EXPECT_EQ(admitted, 4);
    EXPECT_EQ(prompt->asked_.size(), 1u);
    EXPECT_EQ(prompt->maxOpen_, 1);
}

}  // namespace
}  // namespace kalv::server
