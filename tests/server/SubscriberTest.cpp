/*
 * Checks how a request handler turns calls into messages on a connection, using a fake connection
 * that records them and a fake form that records dialogs. A test builds a dispatcher around the
 * fixture's connection, creates handlers on it, and compares the recorded texts, in order, with
 * the expected JSON. The dispatcher has to stay alive while a handler is in use: the handler does
 * not keep it alive and cannot reach the form without it. Other tests cover the registry that
 * makes handlers by operation code, and a handler freed before it has finished.
 */
#include "server/Subscriber.h"

#include "core/AppIdentity.h"
#include "server/SubscriberManager.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <mutex>

namespace kalv::server {
namespace {

// Keeps text and binary messages in one list, so a test can check their order relative to each
// other. The mutex guards the list both on sending and on reading.
class TRecordingConnection : public IConnection {
public:
    void SendText(std::string text) override {
        std::lock_guard lock(mutex_);
        sent_.push_back(std::move(text));
    }
    // Takes no lock itself: SendText does, and a std::mutex must not be locked twice by one
    // thread. The prefix tells binary frames from text in the shared list.
    void SendBinary(std::string bytes) override { SendText("binary:" + bytes); }
    void Close(std::uint16_t, std::string) override {}
    bool IsSecure() const override { return false; }

    // Returns a copy made under the lock, so a later send cannot change what the caller is
    // comparing.
    std::vector<std::string> Sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> sent_;
};

// Stores the last message dialog it was asked to show. It answers Ok, which a test can tell from
// the None that comes back when no form is reachable.
class TOwnerForm : public IOwnerForm {
public:
    TModalResult ShowMessageDlg(const std::string& caption, const std::string& text, TMsgDlgType type,
                                TMsgDlgButtons buttons) override {
        shown = caption + "|" + text;
        shownType = type;
        shownButtons = buttons;
        return TModalResult::Ok;
    }
    TModalResult ShowPrintDialog(TPrinter&, int) override { return TModalResult::Cancel; }

    std::string shown;
    TMsgDlgType shownType = TMsgDlgType::Custom;
    TMsgDlgButtons shownButtons = 0;
};

// The smallest real handler: it keeps its request open.
class TOpenHandler : public TSubscriber {
public:
    using TSubscriber::TSubscriber;
    using TSubscriber::DataObject;
    // Sends nothing, so the messages a test sees come from its own calls on the handler.
    void Process() override {}
};

class SubscriberTest : public ::testing::Test {
protected:
    // Uses the connection member as it is at the time of the call; a test that wants a fresh
    // recording must replace the member first.
    std::shared_ptr<TSubscriberManager> MakeDispatcher(IOwnerForm* ownerForm = nullptr) {
        TDispatcherSetup setup;
        // Aliasing an empty shared_ptr gives a pointer without ownership, so a form on the test's
        // stack is not deleted through it. The form must therefore outlive its use by the
        // dispatcher. With no form the result compares equal to null.
        setup.ownerForm = std::shared_ptr<IOwnerForm>(std::shared_ptr<void>(), ownerForm);
        // A logger built without sinks writes nowhere.
        setup.log = std::make_shared<spdlog::logger>("quiet");
        return TSubscriberManager::Create(connection, std::move(setup));
    }

    std::shared_ptr<TRecordingConnection> connection = std::make_shared<TRecordingConnection>();
};

// Both texts contain the id r1, so they only fit handlers created with that id.
const std::string kError = R"({"id":"r1","type":"error","data":"no paper"})";
const std::string kClosing = R"({"id":"r1","type":"message","last":true})";

TEST_F(SubscriberTest, SendErrorSendsLevelsOneAndTwoAndFinishesOnLast) {
    struct TCase {
        std::int32_t level;
        bool last;
        std::vector<std::string> sent;
    };
    // The level decides whether the error text goes out, and last decides whether the closing
    // message follows; the two are independent. Level 3 with last sends kClosing alone, level 1
    // with last sends kError and then kClosing, and level 0 without last sends nothing.
    const TCase cases[] = {
        {1, false, {kError}},          {1, true, {kError, kClosing}}, {2, false, {kError}},
        {3, false, {}},                {3, true, {kClosing}},         {0, false, {}},
        {-1, true, {kClosing}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "level " << c.level << " last " << c.last);
        connection = std::make_shared<TRecordingConnection>();
        auto dispatcher = MakeDispatcher();
        auto handler = std::make_shared<TOpenHandler>(dispatcher, kOpSerial, "r1", boost::json::object());
        handler->SendError("no paper", c.level, c.last);
        EXPECT_EQ(connection->Sent(), c.sent);
        EXPECT_EQ(handler->IsFinished(), c.last);
    }
}

TEST_F(SubscriberTest, LastReplySendsTheDataThenTheClosingMessageOnce) {
    auto dispatcher = MakeDispatcher();
    auto handler = std::make_shared<TOpenHandler>(dispatcher, kOpSerial, "r1", boost::json::object());
    boost::json::value reply = boost::json::parse(R"({"result":[1,2]})");
    handler->Send(reply, false);
    // The id is appended to the bytes, so the single byte 1 goes out followed by r1. Being the
    // last reply, it also brings the closing message, which leaves the Finish below with nothing
    // to add.
    handler->SendBinary("\x01", true);
    handler->Finish();
    // reply was passed as an lvalue, and sending must leave the caller's value intact.
    EXPECT_EQ(reply, boost::json::parse(R"({"result":[1,2]})"));
    EXPECT_EQ(connection->Sent(), (std::vector<std::string>{
                                      R"({"id":"r1","type":"message","data":{"result":[1,2]}})",
                                      "binary:\x01r1",
                                      kClosing,
                                  }));
}

// A handler that takes a service of its own through its constructor.
class TServedHandler : public TSubscriber {
public:
    // JSON rows of the registry use this constructor and stream rows the one taking a TPayload;
    // the service comes last in both.
    TServedHandler(const std::shared_ptr<SubscriberManager>& dispatcher, TOperationCode code, std::string id,
                   boost::json::value data, std::shared_ptr<std::string> given)
        : TSubscriber(dispatcher, code, std::move(id), std::move(data)), service(std::move(given)) {}
    TServedHandler(const std::shared_ptr<SubscriberManager>& dispatcher, TOperationCode code, std::string id,
                   TPayload payload, std::shared_ptr<std::string> given)
        : TSubscriber(dispatcher, code, std::move(id), std::move(payload)), service(std::move(given)) {}
    // Replies with the text of its service, which shows from outside which service the handler was
    // given.
    void Process() override { Send(boost::json::string(*service), true); }

    const std::shared_ptr<std::string> service;
};

TEST_F(SubscriberTest, RowsHandTheirServicesToEveryHandlerTheyMake) {
    auto printers = std::make_shared<std::string>("printers");
    auto jobs = std::make_shared<std::string>("jobs");
    THandlerRegistry registry;
    registry.RegisterJsonHandler<TServedHandler>({kOpPrintersList, kOpRefreshPrinters}, printers);
    registry.RegisterStreamHandler<TServedHandler>({kOpPrintJob}, jobs);
    auto dispatcher = MakeDispatcher();

    for (const TOperationCode code : {kOpPrintersList, kOpRefreshPrinters}) {
        auto handler = (*registry.FindJson(code))(dispatcher, code, "j", boost::json::object());
        // Comparing the pointers proves that both codes share the one registered object rather
        // than copies of it.
        EXPECT_EQ(std::static_pointer_cast<TServedHandler>(handler)->service, printers);
        EXPECT_EQ(handler->OperationCode(), code);
    }
    auto frame = std::make_shared<const std::string>("cpj\x02xx\x01\x02id");
    auto fromFrame = (*registry.FindStream(kOpPrintJob))(
        dispatcher, kOpPrintJob, "b",
        std::make_shared<TOstFileStream>(std::make_shared<TSharedBufferStream>(frame), 4, 6));
    EXPECT_EQ(std::static_pointer_cast<TServedHandler>(fromFrame)->service, jobs);
    fromFrame->Process();
    EXPECT_EQ(connection->Sent(), (std::vector<std::string>{R"({"id":"b","type":"message","data":"jobs"})",
                                                            R"({"id":"b","type":"message","last":true})"}));
}

TEST_F(SubscriberTest, FreeingAnUnfinishedHandlerSendsNothing) {
    auto dispatcher = MakeDispatcher();
    auto handler = std::make_shared<TOpenHandler>(dispatcher, kOpSerial, "r1", boost::json::object());
    // Dispatcher and connection are still alive here, so a closing message sent on destruction
    // would be recorded.
    handler.reset();
    EXPECT_TRUE(connection->Sent().empty());
}

TEST_F(SubscriberTest, DataObjectIsEmptyUnlessTheDataIsAnObject) {
    auto dispatcher = MakeDispatcher();
    TOpenHandler withObject(dispatcher, kOpPing, "a", boost::json::parse(R"({"k":"v"})"));
    TOpenHandler withArray(dispatcher, kOpPing, "b", boost::json::parse("[1]"));
    EXPECT_EQ(withObject.DataObject().at("k").as_string(), "v");
    EXPECT_TRUE(withArray.DataObject().empty());
}

TEST_F(SubscriberTest, DialogsGoToTheInjectedOwnerFormAndAreDismissedWithoutOne) {
    // Declared before the dispatcher so that it is destroyed after it, since the dispatcher only
    // borrows the form.
    TOwnerForm form;
    auto dispatcher = MakeDispatcher(&form);
    TOpenHandler handler(dispatcher, kOpPrintJob, "a", boost::json::object());
    EXPECT_EQ(&handler.OwnerForm(), &form);
    EXPECT_EQ(handler.OwnerForm().ShowMessageDlg(ProductName(), "Turn the pages over", TMsgDlgType::Information, kMbOk),
              TModalResult::Ok);
    EXPECT_EQ(form.shown, ProductName() + "|Turn the pages over");
    EXPECT_EQ(form.shownType, TMsgDlgType::Information);
    EXPECT_EQ(form.shownButtons, kMbOk);

    // No desktop, or the connection has gone: nobody can answer.
    auto withoutForm = MakeDispatcher();
    TOpenHandler orphan(withoutForm, kOpPrintJob, "b", boost::json::object());
    // The temporary dispatcher is gone once this declaration ends, so late cannot reach the form
    // although one was supplied. orphan still has its dispatcher, but that one has no form.
    TOpenHandler late(MakeDispatcher(&form), kOpPrintJob, "c", boost::json::object());
    // The first dialog left its text here; clearing it lets the final check show that neither
    // handler reached the form.
    form.shown.clear();
    for (TOpenHandler* asked : {&orphan, &late}) {
        EXPECT_EQ(asked->OwnerForm().ShowMessageDlg("?", "?", TMsgDlgType::Information, kMbOk), TModalResult::None);
    }
    EXPECT_TRUE(form.shown.empty());
}

}  // namespace
}  // namespace kalv::server
