/*
 * Feeds JSON requests straight into the dispatcher, without a socket, and compares the replies
 * with the expected text. Request passes one message in and takes whatever the recording
 * connection has collected by the time HandleTextMessage returns, so these tests rely on replies
 * being sent within that call. The fixture and the handlers share one watcher, through which tests
 * raise printer events by hand. SetUp must find the private cupsd before anything connects;
 * without it the tests are skipped.
 */
#include "watchers/InfoPrintersHandler.h"

#include "app/KalvService.h"
#include "server/SubscriberManager.h"
#include "watchers/PrintersWatcher.h"
#include "watchers/PrintersWatcherRig.h"

#include <QByteArray>
#include <QImage>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <mutex>

namespace kalv {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::serialize;
using namespace kalv::server;

// The page's side: every text the dispatcher sends, from any thread.
class TRecordingConnection : public IConnection {
public:
    void SendText(std::string text) override {
        std::lock_guard guard(lock_);
        texts_.push_back(std::move(text));
    }
    // A binary reply fails the running test at once, whichever request caused it.
    void SendBinary(std::string) override { ADD_FAILURE() << "printer requests send no binary replies"; }
    void Close(std::uint16_t, std::string) override {}
    bool IsSecure() const override { return false; }

    // Empties the list as it reads it, so each call returns only what was sent since the one
    // before. Tests use this to tell an event from the reply that preceded it.
    std::vector<std::string> Take() {
        std::lock_guard guard(lock_);
        return std::exchange(texts_, {});
    }

private:
    std::mutex lock_;
    std::vector<std::string> texts_;
};

// Boost.JSON objects iterate in insertion order, so comparing the result with a list checks the
// order of the members as well as their names.
std::vector<std::string> Keys(const object& o) {
    std::vector<std::string> keys;
    for (const auto& member : o) keys.emplace_back(member.key());
    return keys;
}

// Text that is not a base64 PNG leaves the image null with a size of 0x0, so the caller's
// comparison fails instead of crashing.
QSize IconSize(const boost::json::value& icon) {
    QImage image;
    image.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(std::string(icon.as_string()))), "PNG");
    return image.size();
}

// The members of the standard form in the order they must appear. The spooler-only form has the
// same ones with "capabilities" added at the end.
const std::vector<std::string> kFullMembers = {
    "name", "default", "XDPI", "YDPI", "isLocal", "isNetwork", "isShared", "connected", "BIDIEnabled", "trays",
    "papers", "customPapers", "port", "duplex", "isFax", "isRaw", "customPaperSupport", "status", "mediaTypes",
    "manufacturer"};

class InfoPrintersHandlerRequests : public ::testing::Test {
protected:
    void SetUp() override {
        // This call also sets CUPS_SERVER from the rig's file, so it has to come before the getenv
        // below. GTEST_SKIP returns from SetUp, leaving dispatcher_ null, and the test body does
        // not run.
        if (!test::UsePrivateCups()) GTEST_SKIP() << "no private cupsd";
        test::PointCupsAt(std::getenv("CUPS_SERVER"));
        Connect(watcher_);
    }

    // Builds a dispatcher with the shipped handlers around the given watcher. A test may call it
    // again, with null for instance, to replace the dispatcher made by SetUp.
    void Connect(const std::shared_ptr<TPrintersWatcher>& watcher) {
        app::THandlerServices services;
        services.printersWatcher = watcher;
        TDispatcherSetup setup;
        setup.handlers = app::ShippedHandlers(services);
        dispatcher_ = TSubscriberManager::Create(connection_, std::move(setup));
    }

    std::vector<std::string> Request(std::string_view id, std::string_view type, const object& data = {}) {
        object request;
        request["id"] = id;
        request["type"] = type;
        // "data" travels as a string that itself holds JSON, not as a nested object:
        // {"locals_only":true} is sent as "{\"locals_only\":true}". Hence the two calls to
        // serialize.
        request["data"] = serialize(data);
        dispatcher_->HandleTextMessage(serialize(request));
        return connection_->Take();
    }

    // The "result" of a list request that was answered and closed.
    array ListResult(std::string_view type, const object& data = {}) {
        const auto texts = Request("list", type, data);
        // One text carries the result and the next closes the request. The check is an EXPECT with
        // an early return because ASSERT macros only work in functions returning void.
        EXPECT_EQ(texts.size(), 2u);
        if (texts.size() != 2) return {};
        EXPECT_EQ(texts[1], R"({"id":"list","type":"message","last":true})");
        const boost::json::value reply = boost::json::parse(texts[0]);
        // reply is const, so this copies the array and the result outlives the parsed text.
        return reply.at("data").at("result").as_array();
    }

    // The pointer leads into list, which must outlive it. An item without the member makes at()
    // throw; null means that no item had the name.
    static const object* Find(const array& list, std::string_view name, std::string_view member = "name") {
        for (const auto& item : list)
            if (item.as_object().at(member).as_string() == name) return &item.as_object();
        return nullptr;
    }

    // Declared first and so destroyed last: the user folders are still there while the dispatcher
    // and the watcher go.
    test::TUserFolders folders_;
    // The fixture makes no Start call on it; the tests raise events through NotifyPrinterEvent or
    // a refresh request.
    std::shared_ptr<TPrintersWatcher> watcher_ = MakeSharedThreadOwner<TPrintersWatcher>(nullptr);
    std::shared_ptr<TRecordingConnection> connection_ = std::make_shared<TRecordingConnection>();
    std::shared_ptr<TSubscriberManager> dispatcher_;
};

TEST_F(InfoPrintersHandlerRequests, NamesComeWithTheDefaultFirst) {
    // Leaving out network printers must neither drop "everywhere" nor move the default from the
    // front.
    for (bool localsOnly : {false, true}) {
        SCOPED_TRACE(localsOnly);
        object data;
        data["locals_only"] = localsOnly;
        const array names = ListResult("printers_list", data);
        ASSERT_GE(names.size(), 3u);
        EXPECT_EQ(names[0], "capture");
        EXPECT_NE(std::find(names.begin(), names.end(), boost::json::value("everywhere")), names.end());
    }
}

TEST_F(InfoPrintersHandlerRequests, TheUsersOwnDefaultIsTheOneFlagged) {
    // Stores the choice in the user's own options file, so the scheduler's default stays "capture"
    // for other tests on the same cupsd.
    ASSERT_EQ(std::system("lpoptions -d everywhere >/dev/null 2>&1"), 0);
    EXPECT_EQ(ListResult("printers_list")[0], "everywhere");
    for (bool spoolerOnly : {false, true}) {
        SCOPED_TRACE(spoolerOnly);
        object data;
        data["spooler_only"] = spoolerOnly;
        const array list = ListResult("printers_complete_list", data);
        for (const auto& item : list) {
            const object& info = item.as_object();
            // Checks both directions: "everywhere" must be flagged and every other queue must not
            // be, in either form of the list.
            EXPECT_EQ(info.at("default"), info.at("name") == "everywhere") << info.at("name");
        }
    }
}

TEST_F(InfoPrintersHandlerRequests, TheStandardListDescribesEachPrinterThroughThePrinterObject) {
    const array list = ListResult("printers_complete_list");
    ASSERT_GE(list.size(), 3u);
    // The default queue leads this list too, so index 0 is "capture" and the loop further down can
    // demand false from index 1 on.
    const object& capture = list[0].as_object();
    EXPECT_EQ(Keys(capture), kFullMembers);
    EXPECT_EQ(capture.at("name"), "capture");
    EXPECT_EQ(capture.at("default"), true);
    EXPECT_EQ(capture.at("isLocal"), true);
    EXPECT_EQ(capture.at("duplex"), true);
    // Other tests print to the same queue meanwhile: idle or busy, never in trouble.
    EXPECT_TRUE(capture.at("status") == "" || capture.at("status") == "PRINTING") << capture.at("status");
    EXPECT_FALSE(capture.at("papers").as_array().empty());
    EXPECT_NE(std::find(capture.at("trays").as_array().begin(), capture.at("trays").as_array().end(),
                        boost::json::value("Manual Feed")),
              capture.at("trays").as_array().end());
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_EQ(list[i].as_object().at("default"), false);
    const object* raw = Find(list, "rawsock");
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->at("port").as_string().starts_with("socket://"), true);
}

TEST_F(InfoPrintersHandlerRequests, TheSpoolerOnlyListNeedsNoPrinterObject) {
    object data;
    data["spooler_only"] = true;
    const array list = ListResult("printers_complete_list", data);
    ASSERT_GE(list.size(), 3u);
    std::vector<std::string> members = kFullMembers;
    members.emplace_back("capabilities");
    const object* capture = Find(list, "capture");
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(Keys(*capture), members);
    EXPECT_EQ(capture->at("default"), true);
    EXPECT_EQ(capture->at("capabilities"), false);
    // What would need the printer object is left at its empty value. "duplex" is false here
    // although the standard form reports true for the same queue, while XDPI is still above zero.
    for (const char* empty : {"trays", "papers", "customPapers", "mediaTypes"})
        EXPECT_TRUE(capture->at(empty).as_array().empty()) << empty;
    EXPECT_EQ(capture->at("duplex"), false);
    EXPECT_EQ(capture->at("manufacturer"), "");
    EXPECT_GT(capture->at("XDPI").as_int64(), 0);
    EXPECT_EQ(Find(list, "rawsock")->at("isRaw"), true);
}

TEST_F(InfoPrintersHandlerRequests, AnUnknownPrinterGivesTheErrorForm) {
    object data;
    data["printer_name"] = "nope";
    data["printer_icon"] = 1;
    // An unknown name is not a failed request: ListResult still expects a result and a closing
    // message, and the error sits inside the single entry.
    const array list = ListResult("printers_complete_list", data);
    ASSERT_EQ(list.size(), 1u);
    const object& info = list[0].as_object();
    // Compared with the standard form, "error" follows "name" and "status" moves behind
    // "manufacturer". "icon" is present because one was asked for, but it stays empty.
    EXPECT_EQ(Keys(info), (std::vector<std::string>{"name", "error", "default", "XDPI", "YDPI", "isLocal", "isNetwork",
                                                    "isShared", "connected", "BIDIEnabled", "trays", "papers",
                                                    "customPapers", "port", "duplex", "isFax", "isRaw",
                                                    "customPaperSupport", "mediaTypes", "manufacturer", "status",
                                                    "icon"}));
    EXPECT_EQ(info.at("error"), "Printer \"nope\" doesn't exist.");
    EXPECT_EQ(info.at("icon"), "");
}

TEST_F(InfoPrintersHandlerRequests, IconsAreAttachedAtTheAskedSize) {
    struct TCase {
        int code;
        bool spoolerOnly;
        int edge;  // 0: no icon member
    };
    // Code 0 asks for no icon; 1, 3 and 4 give edges of 16, 48 and 256 pixels. Code 2, 32 pixels,
    // is covered with the detailed form. The cases also mix the standard and the spooler-only
    // list.
    const TCase cases[] = {{0, false, 0}, {1, true, 16}, {3, false, 48}, {4, true, 256}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.code);
        object data;
        data["printer_icon"] = c.code;
        data["spooler_only"] = c.spoolerOnly;
        int rigQueues = 0;
        for (const auto& item : ListResult("printers_complete_list", data)) {
            const object& info = item.as_object();
            // Other tests add queues of their own meanwhile, and one added
            // between the icon list and the printer list has no icon yet.
            const std::string name(info.at("name").as_string());
            if (name != "capture" && name != "rawsock" && name != "everywhere") continue;
            ++rigQueues;
            if (c.edge == 0) EXPECT_FALSE(info.contains("icon")) << name;
            else EXPECT_EQ(IconSize(info.at("icon")), QSize(c.edge, c.edge)) << name;
        }
        // Without this count the loop would pass even if the rig's queues were absent from the
        // list.
        EXPECT_EQ(rigQueues, 3);
    }
}

TEST_F(InfoPrintersHandlerRequests, OnlyTheNumberOneSelectsTheDetailedForm) {
    struct TCase {
        boost::json::value level;
        bool detailed;
    };
    // The type counts as well as the value: the string "1" gets the standard form, just like 2, 0
    // and -1.
    const TCase cases[] = {{1, true}, {2, false}, {-1, false}, {"1", false}, {0, false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(serialize(c.level));
        object data;
        data["detail_level"] = c.level;
        const array list = ListResult("printers_complete_list", data);
        ASSERT_FALSE(list.empty());
        // Member names are case-sensitive, so "Name" occurs only in the detailed form while the
        // standard one has "name". XDPI serves as the opposite sign.
        EXPECT_EQ(list[0].as_object().contains("Name"), c.detailed);
        EXPECT_EQ(list[0].as_object().contains("XDPI"), !c.detailed);
    }
}

TEST_F(InfoPrintersHandlerRequests, TheDetailedFormHasTheNativeProperties) {
    object data;
    data["detail_level"] = 1;
    // Upper case on purpose: the lookup must ignore case, yet the reply has to give the queue's
    // own spelling, "capture".
    data["printer_name"] = "CAPTURE";
    array list = ListResult("printers_complete_list", data);
    ASSERT_EQ(list.size(), 1u);
    const object& all = list[0].as_object();
    EXPECT_EQ(all.at("Name"), "capture");
    EXPECT_EQ(all.at("IsDefault"), true);
    // Masked so that only this bit is checked; the others may be set or not.
    EXPECT_EQ(all.at("Attributes").as_int64() & 0x4, 0x4);
    EXPECT_EQ(all.at("PrinterStatus"), 3);
    EXPECT_EQ(all.at("CreationClassName"), "Win32_Printer");
    EXPECT_FALSE(all.contains("InstallDate"));

    data["extended_attributes"] = "Name,Comment,InstallDate";
    data["printer_icon"] = 2;
    list = ListResult("printers_complete_list", data);
    ASSERT_EQ(list.size(), 1u);
    // The members come in alphabetical order, not in the order asked for. InstallDate stays out
    // even when named, and Icon is there because of printer_icon, although the attribute list does
    // not mention it.
    EXPECT_EQ(Keys(list[0].as_object()), (std::vector<std::string>{"Comment", "Icon", "Name"}));
    EXPECT_EQ(IconSize(list[0].as_object().at("Icon")), QSize(32, 32));
}

TEST_F(InfoPrintersHandlerRequests, ASubscriptionStaysOpenUntilThePageClosesIt) {
    // The OK comes without a "last" message, which is what marks the subscription as still open.
    EXPECT_EQ(Request("sub", "on_printer_modification"),
              std::vector<std::string>{R"({"id":"sub","type":"message","data":{"result":"OK"}})"});
    // The refresh raises its event before its own reply is sent, so the subscriber's message comes
    // first. All three are there when Request returns.
    const std::vector<std::string> refreshed = {
        R"({"id":"sub","type":"message","data":{"event":2,"update":{"Parameters":"Printers_List_Refreshed"}}})",
        R"({"id":"refresh","type":"message","data":{"result":"OK"}})",
        R"({"id":"refresh","type":"message","last":true})"};
    EXPECT_EQ(Request("refresh", "refresh_printers"), refreshed);

    // Only a Boolean true closes it.
    for (const char* follow : {R"({"close":false})", R"({"close":"yes"})", R"({})"}) {
        SCOPED_TRACE(follow);
        // The id is that of the open subscription, so the message goes to it as a follow-up.
        // Silence is the expected answer: neither a second OK nor a close.
        EXPECT_TRUE(Request("sub", "on_printer_modification", boost::json::parse(follow).as_object()).empty());
    }
    object close;
    close["close"] = true;
    EXPECT_EQ(Request("sub", "on_printer_modification", close),
              std::vector<std::string>{R"({"id":"sub","type":"message","last":true})"});
    // With the subscription closed, the same refresh yields only its own two messages and no
    // event.
    EXPECT_EQ(Request("refresh", "refresh_printers"),
              (std::vector<std::string>{refreshed[1], refreshed[2]}));
}

TEST_F(InfoPrintersHandlerRequests, EventsReachTheMatchingSubscriptionsOnly) {
    // Request also takes the OK replies away, so each Take below sees nothing but events.
    Request("created", "on_printer_creation");
    Request("deleted", "on_printer_deletion");
    TExtendedInfoPrinter info;
    info.name.SetValue("new");
    watcher_->NotifyPrinterEvent(kPrinterChangeAddPrinter, info, false);
    EXPECT_EQ(connection_->Take(),
              std::vector<std::string>{R"({"id":"created","type":"message","data":{"event":1,"update":{"Name":"new"}}})"});
    watcher_->NotifyPrinterEvent(kPrinterChangeDeletePrinter, info, false);
    EXPECT_EQ(connection_->Take(),
              std::vector<std::string>{R"({"id":"deleted","type":"message","data":{"event":4,"update":{"Name":"new"}}})"});
}

// The service lets go of the watcher while a connection it could not wait
// for still runs: the connection keeps a live watcher until it ends, and
// the watcher ends with it.
TEST_F(InfoPrintersHandlerRequests, AConnectionOutlivingTheServiceKeepsALiveWatcher) {
    Request("created", "on_printer_creation");
    // Weak, so that the test can watch the lifetime without extending it.
    const std::weak_ptr<TPrintersWatcher> watcher = watcher_;
    watcher_.reset();
    ASSERT_FALSE(watcher.expired());
    TExtendedInfoPrinter info;
    info.name.SetValue("late");
    // lock() holds the watcher only for this statement. A named shared_ptr here would keep it
    // alive and make the last check fail.
    watcher.lock()->NotifyPrinterEvent(kPrinterChangeAddPrinter, info, false);
    EXPECT_EQ(connection_->Take(),
              std::vector<std::string>{R"({"id":"created","type":"message","data":{"event":1,"update":{"Name":"late"}}})"});
    EXPECT_EQ(Request("refresh", "refresh_printers").size(), 2u) << "answered and closed";
    // The dispatcher is told of the closed connection first and then released; only after both
    // must the watcher be gone.
    dispatcher_->ConnectionClosed();
    dispatcher_.reset();
    EXPECT_TRUE(watcher.expired()) << "the last connection using it lets it go";
}

TEST_F(InfoPrintersHandlerRequests, WithoutAWatcherSubscriptionsAndRefreshesFail) {
    Connect(nullptr);
    // Braced initialisers run from left to right, so "a" is answered before "b". Each failure is
    // an error message followed by the usual closing one.
    const std::vector<std::string> cases[] = {
        Request("a", "on_printer_creation"), Request("b", "refresh_printers")};
    EXPECT_EQ(cases[0], (std::vector<std::string>{R"({"id":"a","type":"error","data":"The watcher is not running"})",
                                                  R"({"id":"a","type":"message","last":true})"}));
    EXPECT_EQ(cases[1], (std::vector<std::string>{R"({"id":"b","type":"error","data":"Failed to refresh printers."})",
                                                  R"({"id":"b","type":"message","last":true})"}));
}

}  // namespace
}  // namespace kalv
