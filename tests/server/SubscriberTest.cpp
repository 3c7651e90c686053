#include "server/Subscriber.h"

#include "core/AppIdentity.h"
#include "server/SubscriberManager.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <mutex>

namespace kalv::server {
namespace {

class TRecordingConnection : public IConnection {
public:
    void SendText(std::string text) override {
        std::lock_guard lock(mutex_);
        sent_.push_back(std::move(text));
    }
    void SendBinary(std::string bytes) override { SendText("binary:" + bytes); }
    void Close(std::uint16_t, std::string) override {}
    bool IsSecure() const override { return false; }

    std::vector<std::string> Sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> sent_;
};

class TOwnerForm : public IOwnerForm {
public:
    TModalResult ShowMessageDlg(const std::string& caption, const std::string& text, TMsgDlgType type,
                                TMsgDlgButtons buttons) override {
        shown = caption + "|" + text;
        shownType = type;
        shownButtons = buttons;
        return TModalResult::Ok;
    }

    std::string shown;
    TMsgDlgType shownType = TMsgDlgType::Custom;
    TMsgDlgButtons shownButtons = 0;
};

// The smallest real handler: it keeps its request open.
class TOpenHandler : public TSubscriber {
public:
    using TSubscriber::TSubscriber;
    using TSubscriber::DataObject;
    void Process() override {}
};

class SubscriberTest : public ::testing::Test {
protected:
    std::shared_ptr<TSubscriberManager> MakeDispatcher(IOwnerForm* ownerForm = nullptr) {
        TDispatcherSetup setup;
        setup.ownerForm = ownerForm;
        setup.log = std::make_shared<spdlog::logger>("quiet");
        return TSubscriberManager::Create(connection, std::move(setup));
    }

    std::shared_ptr<TRecordingConnection> connection = std::make_shared<TRecordingConnection>();
};

const std::string kError = R"({"id":"r1","type":"error","data":"no paper"})";
const std::string kClosing = R"({"id":"r1","type":"message","last":true})";

TEST_F(SubscriberTest, SendErrorSendsLevelsOneAndTwoAndFinishesOnLast) {
    struct TCase {
        std::int32_t level;
        bool last;
        std::vector<std::string> sent;
    };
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
    handler->SendBinary("\x01", true);
    handler->Finish();
    EXPECT_EQ(reply, boost::json::parse(R"({"result":[1,2]})"));
    EXPECT_EQ(connection->Sent(), (std::vector<std::string>{
                                      R"({"id":"r1","type":"message","data":{"result":[1,2]}})",
                                      "binary:\x01r1",
                                      kClosing,
                                  }));
}

TEST_F(SubscriberTest, HandlersFromBinaryFramesSeeOnlyThePrintJobsWatcher) {
    // The watchers are only compared, never used, so any address will do.
    int printers = 0, printJobs = 0, scanners = 0;
    TDispatcherSetup setup;
    setup.printersWatcher = std::shared_ptr<TPrintersWatcher>(reinterpret_cast<TPrintersWatcher*>(&printers),
                                                              [](TPrintersWatcher*) {});
    setup.printJobsWatcher = std::shared_ptr<TPrintJobsWatcher>(reinterpret_cast<TPrintJobsWatcher*>(&printJobs),
                                                                [](TPrintJobsWatcher*) {});
    setup.scannersWatcher = reinterpret_cast<TScannersWatcher*>(&scanners);
    auto dispatcher =
        std::dynamic_pointer_cast<TSubscriberManager>(MakeDispatcherFactory(std::move(setup))(connection));
    ASSERT_TRUE(dispatcher);

    TOpenHandler fromJson(dispatcher, kOpScanJob, "j", boost::json::object());
    EXPECT_EQ(static_cast<void*>(fromJson.PrintersWatcher()), &printers);
    EXPECT_EQ(static_cast<void*>(fromJson.PrintJobsWatcher()), &printJobs);
    EXPECT_EQ(static_cast<void*>(fromJson.ScannersWatcher()), &scanners);

    auto frame = std::make_shared<const std::string>("cpj\x02xx\x01\x02id");
    TOpenHandler fromFrame(dispatcher, kOpPrintJob, "b",
                           std::make_shared<TOstFileStream>(std::make_shared<TSharedBufferStream>(frame), 4, 6));
    EXPECT_EQ(fromFrame.PrintersWatcher(), nullptr);
    EXPECT_EQ(static_cast<void*>(fromFrame.PrintJobsWatcher()), &printJobs);
    EXPECT_EQ(fromFrame.ScannersWatcher(), nullptr);
    EXPECT_EQ(fromFrame.OperationCode(), kOpPrintJob);
}

TEST_F(SubscriberTest, FreeingAnUnfinishedHandlerSendsNothing) {
    auto dispatcher = MakeDispatcher();
    auto handler = std::make_shared<TOpenHandler>(dispatcher, kOpSerial, "r1", boost::json::object());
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

TEST_F(SubscriberTest, MessageBoxesGoToTheOwnerFormUnderTheProductName) {
    TOwnerForm form;
    auto dispatcher = MakeDispatcher(&form);
    TOpenHandler handler(dispatcher, kOpPrintJob, "a", boost::json::object());
    EXPECT_EQ(handler.GetOwnerForm(), &form);
    EXPECT_EQ(handler.ShowMessageDlg("Turn the pages over", TMsgDlgType::Information, kMbOk), TModalResult::Ok);
    EXPECT_EQ(form.shown, ProductName() + "|Turn the pages over");
    EXPECT_EQ(form.shownType, TMsgDlgType::Information);
    EXPECT_EQ(form.shownButtons, kMbOk);

    auto withoutForm = MakeDispatcher();
    TOpenHandler orphan(withoutForm, kOpPrintJob, "b", boost::json::object());
    EXPECT_EQ(orphan.ShowMessageDlg("?", TMsgDlgType::Information, kMbOk), TModalResult::None);
}

}  // namespace
}  // namespace kalv::server
