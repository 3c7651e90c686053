/*
 * Feeds text and binary messages to a dispatcher and compares what a recording connection
 * received, which handlers were created and when they were freed. The fixture registers factories
 * that build scriptable handlers, so a test sets its hooks first and then sends a message. The
 * first message with an id creates a handler, and later ones with that id reach the same handler
 * as follow-ups until it finishes. Further tests cover the closing of a connection while other
 * threads send, the opening of encrypted envelopes and the table of operation names.
 */
#include "server/SubscriberManager.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kalv::server {
namespace {

struct TSent {
    bool binary = false;
    std::string bytes;
};

// Keeps sent messages in order instead of writing to a network. The mutex is needed because one
// test sends from several threads while the test thread reads the list.
class TFakeConnection : public IConnection {
public:
    void SendText(std::string text) override { Record({false, std::move(text)}); }
    void SendBinary(std::string bytes) override { Record({true, std::move(bytes)}); }
    void Close(std::uint16_t, std::string) override {}
    bool IsSecure() const override { return true; }

    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // sending.
    std::vector<TSent> Sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // Gives the bytes of text and binary messages alike; a test that must tell them apart has to
    // look at the flag through Sent().
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const auto& message : Sent()) {
            texts.push_back(message.bytes);
        }
        return texts;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        sent_.clear();
    }

private:
    void Record(TSent message) {
        std::lock_guard lock(mutex_);
        sent_.push_back(std::move(message));
    }

    mutable std::mutex mutex_;
    std::vector<TSent> sent_;
};

class TTestHandler;
using THandlerHook = std::function<void(TTestHandler&)>;
using TDataHook = std::function<void(TTestHandler&, TFollowUpValue&)>;

// A handler whose behaviour comes from two hooks. Both are copied at construction, so changing the
// fixture's hooks later affects only handlers created afterwards.
class TTestHandler : public TSubscriber {
public:
    TTestHandler(const std::shared_ptr<SubscriberManager>& dispatcher, TOperationCode code, std::string id,
                 boost::json::value data, THandlerHook onProcess, const TDataHook& onData)
        : TSubscriber(dispatcher, code, std::move(id), std::move(data)), onProcess_(std::move(onProcess)),
          onData_(onData) {}
    TTestHandler(const std::shared_ptr<SubscriberManager>& dispatcher, TOperationCode code, std::string id,
                 TPayload payload, THandlerHook onProcess, const TDataHook& onData)
        : TSubscriber(dispatcher, code, std::move(id), std::move(payload)), onProcess_(std::move(onProcess)),
          onData_(onData) {}

    // Without a hook nothing is sent and nothing finishes, which leaves the request open for
    // follow-ups.
    void Process() override {
        if (onProcess_) {
            onProcess_(*this);
        }
    }

    void OnData(TFollowUpValue& value) override {
        if (onData_) {
            onData_(*this, value);
        } else {
            // Falling back to the base class lets a test without a hook observe how a handler that
            // overrides nothing treats a follow-up.
            TSubscriber::OnData(value);
        }
    }

    using TSubscriber::Data;
    using TSubscriber::Payload;

private:
    THandlerHook onProcess_;
    TDataHook onData_;
};

class SubscriberManagerTest : public ::testing::Test {
protected:
    // Builds a new dispatcher on the existing connection. It may be called again within a test, as
    // the failure test does for each of its cases, because it replaces the dispatcher and leaves
    // hooks, flags and the list of created handlers alone.
    void SetUp() override {
        auto registry = std::make_shared<THandlerRegistry>();
        for (TOperationCode code : {kOpPing, kOpSerial}) {
            registry->RegisterJson(code, [this](const std::shared_ptr<SubscriberManager>& owner,
                                                TOperationCode opCode, std::string id, boost::json::value data) {
                // Throws before anything is recorded, so a failed creation leaves no entry in the
                // list of created handlers.
                if (throwOnCreate) {
                    throw std::runtime_error("cannot start");
                }
                auto handler = std::make_shared<TTestHandler>(owner, opCode, std::move(id), std::move(data),
                                                              onProcess, onData);
                // Only a weak reference is stored. A strong one would keep the handler alive and
                // the tests could no longer see when the dispatcher frees it.
                created.push_back(handler);
                return handler;
            });
        }
        // These two codes arrive as binary frames, so their factory receives a payload window
        // where the JSON factory receives a parsed value.
        for (TOperationCode code : {kOpPrintJob, kOpPrintJobGroup}) {
            registry->RegisterStream(code, [this](const std::shared_ptr<SubscriberManager>& owner,
                                                  TOperationCode opCode, std::string id, TPayload payload) {
                auto handler = std::make_shared<TTestHandler>(owner, opCode, std::move(id),
                                                              std::move(payload), onProcess, onData);
                created.push_back(handler);
                return handler;
            });
        }
        TDispatcherSetup setup;
        setup.log = std::make_shared<spdlog::logger>(
            "test", std::make_shared<spdlog::sinks::ostream_sink_mt>(logText));
        setup.handlers = registry;
        dispatcher = TSubscriberManager::Create(connection, std::move(setup));
    }

    // The data goes in as a string holding JSON text, not as nested JSON: Request("7", "ping",
    // "{}") gives {"id":"7","type":"ping","data":"{}"}. Serializing the object also escapes the
    // quotes inside the data.
    static std::string Request(const std::string& id, const std::string& type, const std::string& data) {
        boost::json::object request;
        request["id"] = id;
        request["type"] = type;
        request["data"] = data;
        return boost::json::serialize(request);
    }

    // Null once the handler has been freed, while an index beyond the created handlers throws.
    // Holding the result keeps the handler alive, so a test that checks for freeing must not store
    // it.
    std::shared_ptr<TTestHandler> Live(std::size_t index) const { return created.at(index).lock(); }
    // False as well when the handler has been freed.
    static bool IsFinished(const std::weak_ptr<TTestHandler>& handler) {
        auto live = handler.lock();
        return live && live->IsFinished();
    }

    std::shared_ptr<TFakeConnection> connection = std::make_shared<TFakeConnection>();
    // Declared before the dispatcher and so destroyed after it: the log sink keeps a reference to
    // this stream, not a copy.
    std::ostringstream logText;
    std::shared_ptr<TSubscriberManager> dispatcher;
    // Holds the handlers in order of creation, including freed ones, so its size counts creations
    // since the last clear().
    std::vector<std::weak_ptr<TTestHandler>> created;
    THandlerHook onProcess;
    TDataHook onData;
    bool throwOnCreate = false;
};

const std::string kClosing7 = R"({"id":"7","type":"message","last":true})";

TEST_F(SubscriberManagerTest, RepliesCarryTheIdAsTextWhateverItsJsonForm) {
    // One Send with the last flag set produces two messages, the value and then the closing
    // message, and ends the request.
    onProcess = [](TTestHandler& handler) { handler.Send(boost::json::parse(R"({"pong":null})"), true); };
    struct TCase {
        const char* request;
        const char* id;
    };
    const TCase cases[] = {
        {R"({"id":7,"type":"ping","data":"{}"})", "7"},
        {R"({"id":"abc","type":"ping","data":"{}"})", "abc"},
        {R"({"id":-12,"type":"ping"})", "-12"},
        {R"({"id":true,"type":"ping"})", "true"},
        {R"({"type":"ping","data":"{}","id":"x y"})", "x y"},
        // Quotes, backslashes, control and non-ASCII characters come back escaped as JSON writes them.
        {R"({"id":"q\"b\\s\u0001\u00e9\/","type":"ping"})", "q\"b\\s\x01\xc3\xa9/"},
        // Numbers that are not integers: their plain decimal text.
        {R"({"id":1.5,"type":"ping"})", "1.5"},
        {R"({"id":2.50,"type":"ping"})", "2.5"},
        {R"({"id":-0.125,"type":"ping"})", "-0.125"},
        {R"({"id":1e2,"type":"ping"})", "100"},
        {R"({"id":0.1,"type":"ping"})", "0.1"},
        // Beyond 64 bits: the double it reads as, written out in full.
        {R"({"id":12345678901234567890123,"type":"ping"})", "12345678901234567741440"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        connection->Clear();
        dispatcher->HandleTextMessage(c.request);
        // The expected id goes through the serializer so that quotes and control characters are
        // escaped in the same way as in the reply. A numeric 7 is therefore expected back as the
        // string "7", and 2.50 as "2.5".
        const std::string id = boost::json::serialize(boost::json::value(c.id));
        EXPECT_EQ(connection->Texts(),
                  (std::vector<std::string>{R"({"id":)" + id + R"(,"type":"message","data":{"pong":null}})",
                                            R"({"id":)" + id + R"(,"type":"message","last":true})"}));
    }
}

// A one-shot row is answered by the dispatcher itself: the reply, or the
// error its builder raises, then the closing message; no handler is made, so
// its factory is never called.
TEST_F(SubscriberManagerTest, OneShotRowsAreAnsweredWithoutAHandler) {
    auto registry = std::make_shared<THandlerRegistry>();
    int factoryCalls = 0;
    // Counts its calls and returns no handler, so a one-shot row that wrongly went through its
    // factory would show up in the count.
    const auto factory = [&factoryCalls](const std::shared_ptr<SubscriberManager>&, TOperationCode, std::string,
                                         boost::json::value) -> std::shared_ptr<TSubscriber> {
        ++factoryCalls;
        return nullptr;
    };
    registry->RegisterOneShot(kOpPing, factory, [](const TMiscRequest& request) -> boost::json::value {
        // The braces become a JSON object because each inner list pairs a string with a value. The
        // size shows what the builder was given: two members for {"x":1,"y":2}, and none for the
        // array [1], which reaches it as an empty object.
        return {{"size", request.data.size()}, {"origin", request.dispatcher->Origin()}};
    });
    // The text of the exception becomes the data of the error reply, and the closing message still
    // follows.
    registry->RegisterOneShot(kOpAbout, factory, [](const TMiscRequest&) -> boost::json::value {
        throw std::runtime_error("not now");
    });
    // A handler class registered later for the same code takes its place.
    registry->RegisterOneShot(kOpSerial, factory, [](const TMiscRequest&) -> boost::json::value { return nullptr; });
    registry->RegisterJson(kOpSerial, factory);
    TDispatcherSetup setup;
    setup.log = std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(logText));
    setup.handlers = registry;
    setup.origin = "https://page.example";
    auto oneShot = TSubscriberManager::Create(connection, std::move(setup));
    // The later RegisterJson must remove the one-shot row for the same code; otherwise the serial
    // request at the end would be answered without its factory.
    EXPECT_EQ(registry->FindOneShot(kOpSerial), nullptr);

    struct TCase {
        const char* request;
        std::vector<std::string> texts;
    };
    const TCase cases[] = {
        {R"({"id":"a","type":"ping","data":"{\"x\":1,\"y\":2}"})",
         {R"({"id":"a","type":"message","data":{"size":2,"origin":"https://page.example"}})",
          R"({"id":"a","type":"message","last":true})"}},
        {R"({"id":"b","type":"ping","data":"[1]"})",
         {R"({"id":"b","type":"message","data":{"size":0,"origin":"https://page.example"}})",
          R"({"id":"b","type":"message","last":true})"}},
        {R"({"id":"c","type":"about"})",
         {R"({"id":"c","type":"error","data":"not now"})", R"({"id":"c","type":"message","last":true})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        connection->Clear();
        oneShot->HandleTextMessage(c.request);
        EXPECT_EQ(connection->Texts(), c.texts);
    }
    // Checked before the serial request, since that one is meant to raise the count.
    EXPECT_EQ(factoryCalls, 0);
    oneShot->HandleTextMessage(R"({"id":"d","type":"serial"})");  // the handler row: its factory runs
    // Only the call is checked, not what the dispatcher sends when a factory returns null.
    EXPECT_EQ(factoryCalls, 1);
}

TEST_F(SubscriberManagerTest, MalformedAndUnsupportedRequestsGetOneErrorAndNoClosing) {
    struct TCase {
        const char* request;
        const char* reply;
    };
    // Without a readable id the reply goes out under NO_ID; once the id is known, later complaints
    // carry it. The type must be a string with the exact name: the number 8 is refused although it
    // is the code behind "ping".
    const TCase cases[] = {
        {R"({"type":"ping","data":"{}"})",
         R"({"id":"NO_ID","type":"error","data":"Error: Malformed message. ID not found"})"},
        {R"([1,2])", R"({"id":"NO_ID","type":"error","data":"Error: Malformed message. ID not found"})"},
        {R"({"id":"a","type":"PING"})",
         R"({"id":"a","type":"error","data":"Error: Malformed message. Operation not supported or invalid message"})"},
        {R"({"id":"a"})",
         R"({"id":"a","type":"error","data":"Error: Malformed message. Operation not supported or invalid message"})"},
        {R"({"id":"a","type":8})",
         R"({"id":"a","type":"error","data":"Error: Malformed message. Operation not supported or invalid message"})"},
        // A name of the table whose handler has not been registered.
        {R"({"id":"a","type":"scan_job","data":"{}"})",
         R"({"id":"a","type":"error","data":"Error: Malformed message. Operation not supported or invalid message"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        connection->Clear();
        dispatcher->HandleTextMessage(c.request);
        // Comparing the whole list, not just its first entry, is what proves that no closing
        // message follows the error.
        EXPECT_EQ(connection->Texts(), std::vector<std::string>{c.reply});
    }
    EXPECT_TRUE(created.empty());
}

TEST_F(SubscriberManagerTest, UnparsableMessagesRaiseAndSendNothing) {
    // A null, array or object id raises to the caller, unlike a missing id, which is answered
    // under NO_ID. The last case has a good envelope but broken text inside its data, and it must
    // fail before a handler is created.
    const char* cases[] = {
        "not json",
        R"({"id":null,"type":"ping"})",
        R"({"id":[1],"type":"ping"})",
        R"({"id":{},"type":"ping"})",
        R"({"id":"a","type":"ping","data":"{oops"})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_ANY_THROW(dispatcher->HandleTextMessage(text));
    }
    EXPECT_TRUE(connection->Sent().empty());
    EXPECT_TRUE(created.empty());
}

TEST_F(SubscriberManagerTest, DataIsTheJsonInsideTheDataText) {
    struct TCase {
        const char* request;
        const char* data;
    };
    // Only a string is parsed as data. An object, a number, null, an empty string or a missing
    // member gives the handler an empty object, so it need not deal with absent data.
    const TCase cases[] = {
        {R"({"id":"1","type":"ping","data":"{\"a\":1}"})", R"({"a":1})"},
        {R"({"id":"2","type":"ping","data":"[1,2]"})", "[1,2]"},
        {R"({"id":"3","type":"ping","data":{"a":1}})", "{}"},
        {R"({"id":"4","type":"ping","data":5})", "{}"},
        {R"({"id":"5","type":"ping","data":null})", "{}"},
        {R"({"id":"6","type":"ping"})", "{}"},
        {R"({"id":"7","type":"ping","data":""})", "{}"},
        {R"({"id":"8","type":"ping","data":"{}"})", "{}"},
        {R"({"id":"9","type":"ping","data":" { } "})", "{}"},
    };
    // Each case has its own id because these handlers never finish: a repeated id would be a
    // follow-up and the count would stop growing.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].request);
        dispatcher->HandleTextMessage(cases[i].request);
        ASSERT_EQ(created.size(), i + 1);
        // A handler made from a text message has a JSON value here; one made from a binary frame
        // has null.
        ASSERT_NE(Live(i)->Data(), nullptr);
        EXPECT_EQ(boost::json::serialize(*Live(i)->Data()), cases[i].data);
        EXPECT_EQ(Live(i)->OperationCode(), kOpPing);
    }
}

// `depth` arrays, one inside the other.
std::string NestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(SubscriberManagerTest, DeeplyNestedDataReachesTheHandlerUpToTheDepthLimit) {
    // 33 is one level more than Boost.JSON's parser accepts by default, so the first case already
    // fails if the raised limit is not passed to the parser.
    const std::size_t depths[] = {33, 200, kMaxJsonDepth};
    for (std::size_t i = 0; i < std::size(depths); ++i) {
        SCOPED_TRACE(depths[i]);
        const std::string nested = NestedArrays(depths[i]);
        dispatcher->HandleTextMessage(Request("d" + std::to_string(i), "ping", nested));
        ASSERT_EQ(created.size(), i + 1);
        EXPECT_EQ(boost::json::serialize(*Live(i)->Data()), nested);
    }
    // The request itself may nest as deep in members nobody reads.
    dispatcher->HandleTextMessage(R"({"id":"e","type":"ping","extra":)" + NestedArrays(kMaxJsonDepth - 1) + "}");
    // The enclosing object is a level of its own, so kMaxJsonDepth - 1 arrays inside it bring the
    // message exactly to the limit.
    EXPECT_EQ(created.size(), std::size(depths) + 1);

    // The message itself is shallow, since its data is a plain string; the limit is exceeded only
    // when the text inside that string is parsed.
    EXPECT_ANY_THROW(dispatcher->HandleTextMessage(Request("f", "ping", NestedArrays(kMaxJsonDepth + 1))));
    EXPECT_EQ(created.size(), std::size(depths) + 1);
}

TEST_F(SubscriberManagerTest, FollowUpsReachTheLiveHandlerOnlyWithAKnownType) {
    std::vector<std::string> followUps;
    // Follow-ups of a text message hold the JSON alternative of the variant. The assertion returns
    // from the hook only, so a wrong alternative shows up again as a missing entry in the list.
    onData = [&](TTestHandler&, TFollowUpValue& value) {
        ASSERT_TRUE(std::holds_alternative<boost::json::value>(value));
        followUps.push_back(boost::json::serialize(std::get<boost::json::value>(value)));
    };
    // This creates the handler, and its data goes to the constructor, not to OnData, so the port
    // is absent from the expected follow-ups.
    dispatcher->HandleTextMessage(Request("s", "serial", R"({"port":"/dev/ttyS0"})"));
    // Any known type will do; its code is not used.
    dispatcher->HandleTextMessage(Request("s", "ping", R"({"write":"AT"})"));
    dispatcher->HandleTextMessage(R"({"id":"s","type":"nope","data":"{\"x\":1}"})");

    EXPECT_EQ(created.size(), 1u);
    // The handler keeps the code it was created with, although the follow-up named another type.
    EXPECT_EQ(Live(0)->OperationCode(), kOpSerial);
    EXPECT_EQ(followUps, std::vector<std::string>{R"({"write":"AT"})"});
    // The unknown type is answered with an error under the id of the live request, yet it neither
    // reaches the handler nor closes the request.
    EXPECT_EQ(connection->Texts(),
              std::vector<std::string>{
                  R"({"id":"s","type":"error","data":"Error: Malformed message. Operation not supported or invalid message"})"});
}

TEST_F(SubscriberManagerTest, FollowUpToAHandlerThatTakesNoneIsDroppedAndTheRequestStaysOpen) {
    // No data hook is set, so the second message ends up in the OnData of the base class.
    dispatcher->HandleTextMessage(Request("s", "serial", "{}"));
    dispatcher->HandleTextMessage(Request("s", "serial", R"({"a":1})"));
    EXPECT_EQ(created.size(), 1u);
    ASSERT_TRUE(Live(0));
    EXPECT_FALSE(IsFinished(created.at(0)));
    EXPECT_TRUE(connection->Sent().empty());
}

TEST_F(SubscriberManagerTest, FinishedHandlerIsFreedAtTheNextMessageAndItsIdStartsANewHandler) {
    // Finish is called from within Process, while the handler's own code is still on the stack.
    onProcess = [](TTestHandler& handler) { handler.Finish(); };
    dispatcher->HandleTextMessage(Request("7", "ping", "{}"));
    EXPECT_EQ(connection->Texts(), std::vector<std::string>{kClosing7});
    // Retired, but only freed on the connection thread's next message.
    EXPECT_FALSE(created.at(0).expired());

    // The message that frees the old handler also reuses its id. The id must already be released,
    // or this would count as a follow-up and no second handler would appear.
    dispatcher->HandleTextMessage(Request("7", "ping", "{}"));
    EXPECT_TRUE(created.at(0).expired());
    EXPECT_EQ(created.size(), 2u);
    EXPECT_EQ(connection->Texts(), (std::vector<std::string>{kClosing7, kClosing7}));
}

TEST_F(SubscriberManagerTest, ConnectionEndFreesLiveAndRetiredHandlersWithoutAWord) {
    dispatcher->HandleTextMessage(Request("open", "serial", "{}"));
    // Set only after "open" has been created, so that handler stays live while "done" finishes at
    // once; the close then meets one handler of each kind.
    onProcess = [](TTestHandler& handler) { handler.Finish(); };
    dispatcher->HandleTextMessage(Request("done", "ping", "{}"));
    // Removes the closing message of "done", so whatever is recorded from here on comes from the
    // close itself.
    connection->Clear();

    dispatcher->ConnectionClosed();
    EXPECT_TRUE(created.at(0).expired());
    EXPECT_TRUE(created.at(1).expired());
    EXPECT_TRUE(connection->Sent().empty());
}

// Names the place where the handler throws; each case sets exactly one flag.
struct TFailureCase {
    const char* name;
    bool inCreate;
    bool inProcess;
    bool inFollowUp;
};

TEST_F(SubscriberManagerTest, AFailingHandlerEndsOnlyItsOwnRequest) {
    const TFailureCase cases[] = {
        {"constructor", true, false, false},
        {"Process", false, true, false},
        {"OnData", false, false, true},
    };
    const std::string error = R"({"id":"bad","type":"error","data":"boom"})";
    const std::string closing = R"({"id":"bad","type":"message","last":true})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connection->Clear();
        created.clear();
        // Gives each case a fresh dispatcher, so that the ids "other" and "bad" can be used again.
        // The hooks that could fail must be reset by then, which the end of the loop does.
        SetUp();
        // Opened before the failure is armed; it stands for the unrelated request that has to
        // survive.
        dispatcher->HandleTextMessage(Request("other", "serial", "{}"));
        throwOnCreate = c.inCreate;
        onProcess = [&](TTestHandler&) {
            if (c.inProcess) throw std::runtime_error("boom");
        };
        // Set in each case but called only where a second message with the id "bad" is sent.
        onData = [](TTestHandler&, TFollowUpValue&) { throw std::runtime_error("boom"); };
        if (c.inCreate) {
            // The factory's message is the one the page gets.
            dispatcher->HandleTextMessage(Request("bad", "serial", "{}"));
            // The failed creation recorded no handler, so the newest entry is still "other" and
            // there is no finished state to check here.
            EXPECT_EQ(connection->Texts(),
                      (std::vector<std::string>{R"({"id":"bad","type":"error","data":"cannot start"})", closing}));
        } else {
            dispatcher->HandleTextMessage(Request("bad", "serial", "{}"));
            if (c.inFollowUp) {
                // The first message merely opens the request; the second has the same id, becomes
                // a follow-up and makes OnData throw.
                EXPECT_TRUE(connection->Sent().empty());
                dispatcher->HandleTextMessage(Request("bad", "serial", "{}"));
            }
            EXPECT_EQ(connection->Texts(), (std::vector<std::string>{error, closing}));
            // The failed handler is retired but not yet freed, as that waits for the next message,
            // so its state can still be read.
            EXPECT_TRUE(IsFinished(created.back()));
        }
        // The connection and the other request carry on; the id is free again.
        throwOnCreate = false;
        onProcess = nullptr;
        connection->Clear();
        // If the failed handler still held the id, this would reach its throwing OnData and an
        // error would be recorded. Silence and a live, unfinished newest handler show that a new
        // one was made.
        dispatcher->HandleTextMessage(Request("bad", "ping", "{}"));
        EXPECT_FALSE(created.back().expired());
        EXPECT_FALSE(IsFinished(created.back()));
        EXPECT_FALSE(created.front().expired());
        EXPECT_FALSE(IsFinished(created.front()));
        EXPECT_TRUE(connection->Sent().empty());
    }
}

// Joins head, payload, two fixed bytes and id. With a four-byte head, a one-byte payload and an
// eight-byte id the frame is 4 + 1 + 2 + 8 = 15 bytes long.
std::string Frame(std::string_view head, std::string_view payload, std::string_view id) {
    std::string frame(head);
    frame += payload;
    frame += std::string("\x01\x02", 2);
    frame += id;
    return frame;
}

TEST(BinaryCodeOfTest, MagicSelectsPrintJobOrGroup) {
    struct TCase {
        std::string frame;
        TOperationCode code;
    };
    // Fifteen bytes is the shortest frame accepted here. The group magic is five bytes long, so it
    // reaches that with an empty payload (5 + 0 + 2 + 8), while the four-byte magic needs at least
    // one payload byte.
    const TCase cases[] = {
        {Frame("cpj\x02", "x", "abcdefgh"), kOpPrintJob},
        {Frame("cpj\x02", "longer payload", "abcdefgh"), kOpPrintJob},
        {Frame(std::string_view("cpjg\x02", 5), "", "abcdefgh"), kOpPrintJobGroup},
        {Frame("cpj\x03", "x", "abcdefgh"), kOpUnsupported},
        {Frame("CPJ\x02", "x", "abcdefgh"), kOpUnsupported},
        {Frame("cpjG\x02", "", "abcdefgh"), kOpUnsupported},
        {Frame("cpj\x02", "", "abcdefgh"), kOpUnsupported},  // 14 bytes
        {std::string(), kOpUnsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.frame));
        EXPECT_EQ(BinaryCodeOf(c.frame), c.code);
    }
}

TEST_F(SubscriberManagerTest, BinaryFramesCreateHandlersWithThePayloadWindow) {
    struct TCase {
        std::string frame;
        TOperationCode code;
        std::string payload;
    };
    const TCase cases[] = {
        {Frame("cpj\x02", "P", "job00001"), kOpPrintJob, "P"},
        {Frame(std::string_view("cpjg\x02", 5), "", "group001"), kOpPrintJobGroup, ""},
        {Frame(std::string_view("cpjg\x02", 5), "two jobs", "group002"), kOpPrintJobGroup, "two jobs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        created.clear();
        // The test gives up its reference to the frame at the end of this statement, yet the
        // window is read afterwards, so the bytes must stay available without the caller's help.
        dispatcher->HandleBinaryMessage(std::make_shared<const std::string>(c.frame));
        ASSERT_EQ(created.size(), 1u);
        auto handler = Live(0);
        // The id is the last eight bytes of the frame.
        EXPECT_EQ(handler->Id(), c.frame.substr(c.frame.size() - 8));
        EXPECT_EQ(handler->OperationCode(), c.code);
        EXPECT_EQ(handler->Data(), nullptr);
        const TPayload& window = handler->Payload();
        ASSERT_TRUE(window);
        ASSERT_EQ(window->Size(), static_cast<std::int64_t>(c.payload.size()));
        // The buffer is four bytes larger than the payload, so a window that reached into the two
        // bytes before the id would return too much. For "P" the read may fill one byte out of
        // five.
        std::string bytes(c.payload.size() + 4, '\0');
        window->SetPosition(0);
        bytes.resize(window->Read(bytes.data(), bytes.size()));
        EXPECT_EQ(bytes, c.payload);
    }
    EXPECT_TRUE(connection->Sent().empty());
}

TEST_F(SubscriberManagerTest, BadBinaryFramesGetOneErrorUnderTheirId) {
    struct TCase {
        std::string frame;
        const char* reply;
    };
    // Fourteen bytes are too few for an id to be read, hence NO_ID. An unknown magic on a frame of
    // fifteen bytes still gets its id back. In the last case each of the three invalid bytes
    // becomes U+FFFD; the literal is split before "abc" because those letters would otherwise be
    // read as part of the hex escape.
    const TCase cases[] = {
        {std::string(14, 'c'), R"({"id":"NO_ID","type":"error","data":"Error: Malformed message. ID not found"})"},
        {Frame("abcd", "P", "ident123"),
         R"({"id":"ident123","type":"error","data":"Error: Malformed message. Operation not supported or invalid message"})"},
        // Id bytes that are not UTF-8 must not make the reply an invalid text frame.
        {Frame("abcd", "P", "id\xff\xfe\x80" "abc"),
         "{\"id\":\"id\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
         "abc\",\"type\":\"error\",\"data\":\"Error: Malformed message. Operation not supported or invalid message\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        connection->Clear();
        dispatcher->HandleBinaryMessage(std::make_shared<const std::string>(c.frame));
        EXPECT_EQ(connection->Texts(), std::vector<std::string>{c.reply});
    }
    EXPECT_TRUE(created.empty());
}

TEST_F(SubscriberManagerTest, BinaryFollowUpReachesTheLiveHandlerAsAWindow) {
    std::vector<std::string> payloads;
    onData = [&](TTestHandler&, TFollowUpValue& value) {
        // A binary follow-up arrives as the payload alternative, where a text one arrives as JSON.
        ASSERT_TRUE(std::holds_alternative<TPayload>(value));
        auto& window = std::get<TPayload>(value);
        std::string bytes(static_cast<std::size_t>(window->Size()), '\0');
        window->SetPosition(0);
        window->ReadBuffer(bytes.data(), bytes.size());
        payloads.push_back(bytes);
    };
    // Creates the handler, so "first" belongs to its constructor payload and is not among the
    // follow-ups.
    dispatcher->HandleBinaryMessage(std::make_shared<const std::string>(Frame("cpj\x02", "first", "job00001")));
    dispatcher->HandleBinaryMessage(std::make_shared<const std::string>(Frame("cpj\x02", "second", "job00001")));
    // Without a valid magic a frame reaches no handler, live or not.
    dispatcher->HandleBinaryMessage(std::make_shared<const std::string>(Frame("zzz\x02", "third", "job00001")));
    EXPECT_EQ(created.size(), 1u);
    EXPECT_EQ(payloads, std::vector<std::string>{"second"});
    EXPECT_EQ(connection->Texts(),
              std::vector<std::string>{
                  R"({"id":"job00001","type":"error","data":"Error: Malformed message. Operation not supported or invalid message"})"});
}

TEST_F(SubscriberManagerTest, BinaryReplyIsTheBytesFollowedByTheId) {
    dispatcher->SendBinaryReply("abcdefgh", std::string_view("\x01\x02", 2));
    dispatcher->SendBinaryReply("abcdefgh", "");
    const auto sent = connection->Sent();
    // Two calls but one message: a reply with no bytes is not sent at all, not even as a bare id.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].binary);
    // The id follows the bytes directly, giving 2 + 8 = 10 bytes, without the two extra bytes that
    // an incoming frame has before its id.
    EXPECT_EQ(sent[0].bytes, std::string("\x01\x02" "abcdefgh", 10));
}

TEST_F(SubscriberManagerTest, ErrorsAreLoggedEvenWhenTheConnectionHasGone) {
    dispatcher->ConnectionClosed();
    dispatcher->SendErrorReply("42", "paper jam");
    dispatcher->SendReply("42", boost::json::value(1));
    dispatcher->CloseSubscription("42");
    EXPECT_TRUE(connection->Sent().empty());
    // The log entry must not depend on the connection: the error is written even though its reply
    // is dropped.
    EXPECT_NE(logText.str().find("Job ID 42\r\nAdditional info: paper jam"), std::string::npos);
}

TEST_F(SubscriberManagerTest, NoMessageLeavesOnceClosingHasBegun) {
    dispatcher->HandleTextMessage(Request("open", "serial", "{}"));
    // The strong reference keeps the handler usable after the close, which would otherwise free it
    // under the sending threads.
    std::shared_ptr<TTestHandler> handler = Live(0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
        senders.emplace_back([&] {
            while (!stop) {
                handler->Send(boost::json::value("tick"), false);
            }
        });
    }
    // Waiting for 20 messages makes sure that senders are really at work when the close happens;
    // without it the close could come before the first send.
    while (connection->Sent().size() < 20) {
        std::this_thread::yield();
    }
    dispatcher->ConnectionClosed();
    // Taken while the senders are still running. A send that slipped through after the close would
    // raise the count above this value by the final check.
    const std::size_t sentAtClose = connection->Sent().size();
    stop = true;
    for (auto& sender : senders) {
        // The threads use local variables by reference, so they have to end before the test
        // returns, and before the final count is compared.
        sender.join();
    }
    // Replies from a handler that outlived the connection are dropped too.
    handler->Send(boost::json::value("late"), true);
    EXPECT_EQ(connection->Sent().size(), sentAtClose);
}

TEST_F(SubscriberManagerTest, HandlersOutlivingTheDispatcherSendNothing) {
    dispatcher->HandleTextMessage(Request("open", "serial", "{}"));
    std::shared_ptr<TTestHandler> handler = Live(0);
    dispatcher->ConnectionClosed();
    // Drops the fixture's dispatcher while the handler and the connection live on, so the calls
    // below must cope with a dispatcher that is gone.
    dispatcher.reset();
    handler->Send(boost::json::value(1), true);
    handler->SendError("gone", 1, true);
    // Without a dispatcher there is nothing to decrypt with, and the result is an empty string,
    // not an exception.
    EXPECT_EQ(handler->DecryptForFile("AAAA"), "");
    EXPECT_TRUE(connection->Sent().empty());
}

// A certificate with its key, and a CMS envelope made for it.
struct TTestCertificate {
    TSessionCertificate pair;

    // Makes a self-signed RSA certificate valid for one hour from now. A new key is generated each
    // time, so two instances cannot open each other's envelopes.
    TTestCertificate() {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        X509* certificate = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
        X509_set_pubkey(certificate, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("session"), -1, -1, 0);
        X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
        // Signing comes last because the signature covers the fields set above; a change after it
        // would make the signature invalid.
        X509_sign(certificate, key, EVP_sha256());
        // Neither pointer is freed here: from now on both belong to the pair.
        pair = TSessionCertificate::Adopt(certificate, key);
    }

    // Encrypts the text for this certificate and returns the DER form as base64 on a single line.
    std::string Envelope(const std::string& plain) const {
        // Frees the stack but not its elements, because the certificate in it still belongs to the
        // pair and would otherwise be freed twice.
        std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> recipients(
            sk_X509_new_null(), [](STACK_OF(X509)* stack) { sk_X509_free(stack); });
        sk_X509_push(recipients.get(), pair.certificate.get());
        // The BIO reads straight from the string without copying it, so the string must outlive
        // it.
        std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(plain.data(), static_cast<int>(plain.size())),
                                                     BIO_free);
        // CMS_BINARY keeps the content byte for byte; without it line endings would be converted
        // to the MIME form.
        std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
            CMS_encrypt(recipients.get(), in.get(), EVP_aes_256_cbc(), CMS_BINARY), CMS_ContentInfo_free);
        // Starting from null makes i2d allocate the buffer, which is why it is released with
        // OPENSSL_free below.
        unsigned char* der = nullptr;
        const int size = i2d_CMS_ContentInfo(cms.get(), &der);
        // Base64 turns each started group of three bytes into four characters, and EVP_EncodeBlock
        // adds a terminating zero. For 10 bytes that is 4 * 4 + 1 = 17; the returned length, 16,
        // leaves the zero out, so the final resize cuts it off.
        std::string base64(static_cast<std::size_t>(4 * ((size + 2) / 3)) + 1, '\0');
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der, size);
        OPENSSL_free(der);
        base64.resize(static_cast<std::size_t>(written));
        return base64;
    }
};

TEST_F(SubscriberManagerTest, DecryptEnvelopeOpensWhatWasSealedForTheSessionCertificate) {
    TTestCertificate certificate;
    const std::string envelope = certificate.Envelope("file password");

    // No certificate has been set yet. The caller sees just an empty string, while the reason goes
    // to the page as an error under NO_ID, since no request id is involved.
    EXPECT_EQ(dispatcher->DecryptEnvelope(envelope), "");
    const auto texts = connection->Texts();
    ASSERT_EQ(texts.size(), 1u);
    const auto reply = boost::json::parse(texts[0]).as_object();
    EXPECT_EQ(reply.at("id").as_string(), "NO_ID");
    EXPECT_EQ(reply.at("type").as_string(), "error");
    EXPECT_TRUE(reply.at("data").as_string().starts_with(
        "Decrypting File Password: Could not decrypt the message. \r\nEDecryptionError: "));

    connection->Clear();
    EXPECT_EQ(dispatcher->SessionCertificate(), nullptr);
    dispatcher->SetSessionCertificate(certificate.pair);
    EXPECT_EQ(dispatcher->SessionCertificate(), certificate.pair.certificate);
    EXPECT_EQ(dispatcher->DecryptEnvelope(envelope), "file password");
    EXPECT_EQ(dispatcher->DecryptEnvelope("bm90IGNtcw=="), "");
    // The list was cleared before the certificate was set, so the one message belongs to the
    // failed call; the successful one sent nothing.
    EXPECT_EQ(connection->Sent().size(), 1u);
}

TEST_F(SubscriberManagerTest, SessionCertificateComesFromTheSetupSourceUnlessOneIsSet) {
    TTestCertificate fromSource;
    TTestCertificate setByHand;
    std::atomic<int> asked = 0;
    TDispatcherSetup setup;
    // The lambda refers to locals declared before the dispatcher, which therefore outlive it.
    setup.sessionCertificate = [&] {
        ++asked;
        return fromSource.pair;
    };
    auto withSource = TSubscriberManager::Create(connection, std::move(setup));
    EXPECT_EQ(asked, 0) << "a new connection makes nobody wait for a certificate";

    EXPECT_EQ(withSource->SessionCertificate(), fromSource.pair.certificate);
    EXPECT_EQ(withSource->DecryptEnvelope(fromSource.Envelope("from the source")), "from the source");
    // Reading the certificate and opening the envelope each ask the source once, so the answer is
    // not kept between calls.
    EXPECT_EQ(asked, 2);

    withSource->SetSessionCertificate(setByHand.pair);
    EXPECT_EQ(withSource->SessionCertificate(), setByHand.pair.certificate);
    // Sealed for the second certificate, whose key differs, so this succeeds only if the
    // certificate set by hand is really the one used.
    EXPECT_EQ(withSource->DecryptEnvelope(setByHand.Envelope("set by hand")), "set by hand");
    EXPECT_EQ(asked, 2) << "a certificate set on the dispatcher wins";
    EXPECT_TRUE(connection->Sent().empty());
}

TEST_F(SubscriberManagerTest, SourceWithoutACertificateFailsLikeNoSource) {
    TDispatcherSetup setup;
    // An empty pair is how a source says that it has no certificate; it must lead to the same
    // error as having no source.
    setup.sessionCertificate = [] { return TSessionCertificate{}; };
    auto withSource = TSubscriberManager::Create(connection, std::move(setup));
    EXPECT_EQ(withSource->SessionCertificate(), nullptr);
    // The envelope itself is well formed, so the failure can only come from the missing key.
    EXPECT_EQ(withSource->DecryptEnvelope(TTestCertificate().Envelope("secret")), "");
    const auto texts = connection->Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("EDecryptionError: No session certificate with a private key is set"),
              std::string::npos)
        << texts[0];
}

TEST(OperationCodeOfTest, NamesMatchExactly) {
    struct TCase {
        const char* name;
        TOperationCode code;
    };
    // The codes are written as plain numbers, so renumbering a constant fails here. Case and
    // trailing blanks count, and "cpj" gives -1 because it opens binary frames and is not a type
    // name.
    const TCase cases[] = {
        {"scan_job", 2}, {"ping", 8},       {"session_certificate", 17}, {"hid", 39},
        {"tcp", 25},     {"Ping", -1},      {"ping ", -1},               {"", -1},
        {"cpj", -1},     {"printers_list", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OperationCodeOf(c.name), c.code);
    }
}

}  // namespace
}  // namespace kalv::server
