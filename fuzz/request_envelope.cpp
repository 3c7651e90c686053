// What the dispatcher does with a page's messages before any handler runs:
// the JSON envelope of a text request ("id", "type", the "data" text), binary
// frames with their trailing id, new requests and follow-ups to live ones.
//
// The input is a conversation: messages separated by 0x1E; one that starts
// with "B:" is a binary frame (the rest), any other a text message. The
// dispatcher is the real one, with a row for every operation the program
// ships (app::ShippedHandlers), but each row starts an inert handler: the
// real ones would print, write the site lists or reach the network. An inert
// handler echoes its data; it stays open (taking follow-ups) when its data
// holds "open": true, and closes a follow-up later when that holds "close": true.
//
// Checked: every message the page gets is UTF-8 JSON with a text id and a
// known type (TRecordingConnection); a request that raises is the only one
// left without an answer.
#include "support/FuzzSupport.h"
#include "support/RecordingConnection.h"

#include "app/KalvService.h"
#include "server/Subscriber.h"
#include "server/SubscriberManager.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace kalv;

constexpr std::string_view kBinaryMark = "B:";

bool HasTrue(const boost::json::value& value, std::string_view key) {
    const auto* object = value.if_object();
    const auto* member = object ? object->if_contains(key) : nullptr;
    return member && member->is_bool() && member->get_bool();
}

class TInertHandler : public server::TSubscriber {
public:
    using TSubscriber::TSubscriber;

    void Process() override {
        if (const boost::json::value* data = Data()) {
            Send(*data, !HasTrue(*data, "open"));
        } else {
            SendPayloadSize(Payload());
            Finish();
        }
    }

    void OnData(server::TFollowUpValue& value) override {
        if (const auto* data = std::get_if<boost::json::value>(&value)) {
            Send(*data, HasTrue(*data, "close"));
        } else {
            SendPayloadSize(std::get<server::TPayload>(value));
        }
    }

private:
    // Reads the whole window, as a parser would, and answers its size.
    void SendPayloadSize(const server::TPayload& payload) {
        if (!payload) fuzz::Fail("a binary request came without its payload");
        std::string bytes(static_cast<std::size_t>(payload->Size()), '\0');
        payload->SetPosition(0);
        payload->ReadBuffer(bytes.data(), bytes.size());
        Send(boost::json::object{{"size", bytes.size()}}, false);
    }
};

// The shipped rows, each starting an inert handler instead.
std::shared_ptr<const server::THandlerRegistry> InertShippedHandlers() {
    const auto shipped = app::ShippedHandlers({});
    auto registry = std::make_shared<server::THandlerRegistry>();
    for (server::TOperationCode code = server::kOpUnsupported; code <= server::kOpHid + 1; ++code) {
        if (shipped->FindJson(code)) registry->RegisterJsonHandler<TInertHandler>({code});
        if (shipped->FindStream(code)) registry->RegisterStreamHandler<TInertHandler>({code});
    }
    return registry;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::UsePrivateFolders();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto handlers = InertShippedHandlers();
    auto connection = std::make_shared<fuzz::TRecordingConnection>();
    server::TDispatcherSetup setup;
    setup.log = fuzz::NullLogger();
    setup.handlers = handlers;
    auto dispatcher = server::TSubscriberManager::Create(connection, setup);

    for (const std::string_view message : fuzz::SplitRecords(fuzz::AsText(data, size))) {
        const std::size_t sentBefore = connection->ids.size();
        bool raised = false;
        try {
            if (message.starts_with(kBinaryMark)) {
                dispatcher->HandleBinaryMessage(std::make_shared<const std::string>(message.substr(kBinaryMark.size())));
            } else {
                dispatcher->HandleTextMessage(std::string(message));
            }
        } catch (const std::exception&) {
            raised = true;  // the connection thread logs it; the page gets nothing
        }
        if (!raised && connection->ids.size() == sentBefore) {
            // Only a follow-up to an open request may go unanswered, and the
            // inert handlers answer every one.
            fuzz::Fail("a message got no answer: " + std::string(message));
        }
    }
    dispatcher->ConnectionClosed();
    return 0;
}
