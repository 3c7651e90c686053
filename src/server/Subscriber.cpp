/*
 * Carries a handler's replies to its dispatcher, ends the request once, and keeps the tables that
 * map operation codes to factories and reply builders. Handlers hold the dispatcher weakly and
 * lock it for each call, so after the connection has gone replies are dropped while finishing
 * still marks the handler. The tables have no lock, so rows must be in place before other threads
 * look them up.
 */
#include "server/Subscriber.h"

#include <utility>

namespace kalv::server {

namespace {

// Stands in for the window where there is none: nobody can answer.
class THeadlessOwnerForm final : public IOwnerForm {
public:
    TModalResult ShowMessageDlg(const std::string&, const std::string&, TMsgDlgType, TMsgDlgButtons) override {
        return TModalResult::None;
    }
    TModalResult ShowPrintDialog(TPrinter&, int) override { return TModalResult::None; }
};

}  // namespace

TSubscriber::TSubscriber(const std::shared_ptr<SubscriberManager>& dispatcher, TOperationCode code, std::string id,
                         boost::json::value data)
    : dispatcher_(dispatcher), id_(std::move(id)), operationCode_(code), data_(std::move(data)) {}

// data_ stays empty here, so Data() is null; a text request whose JSON is null still has a value
// in data_.
TSubscriber::TSubscriber(const std::shared_ptr<SubscriberManager>& dispatcher, TOperationCode code, std::string id,
                         TPayload payload)
    : dispatcher_(dispatcher), id_(std::move(id)), operationCode_(code), payload_(std::move(payload)) {}

void TSubscriber::OnData(TFollowUpValue&) {}

void TSubscriber::Send(const boost::json::value& data, bool last) {
    if (auto dispatcher = Dispatcher()) {
        dispatcher->SendReply(Id(), data);
    }
    // Finishing comes after the reply, so that the closing message is handed over last.
    if (last) {
        Finish();
    }
}

void TSubscriber::SendBinary(std::string_view bytes, bool last) {
    if (auto dispatcher = Dispatcher()) {
        dispatcher->SendBinaryReply(Id(), bytes);
    }
    if (last) {
        Finish();
    }
}

void TSubscriber::SendError(const std::string& message, std::int32_t level, bool last) {
    // Another level drops only the text: level 0 with last set still finishes the request.
    if (level == kErrorLevelError || level == kErrorLevelWarning) {
        if (auto dispatcher = Dispatcher()) {
            dispatcher->SendErrorReply(Id(), message);
        }
    }
    if (last) {
        Finish();
    }
}

// The exchange reads and sets the flag in one step, so of two threads finishing together only one
// reaches CloseSubscription.
void TSubscriber::Finish() {
    // A second Finish would send a second closing message and could retire a
    // newer request that reuses the id.
    if (finished_.exchange(true)) {
        return;
    }
    if (auto dispatcher = Dispatcher()) {
        dispatcher->CloseSubscription(Id());
    }
}

IOwnerForm& TSubscriber::OwnerForm() const {
    static THeadlessOwnerForm headless;
    auto dispatcher = Dispatcher();
    // A live dispatcher may have no form either; both cases fall back to the one shared headless
    // form, which has no state.
    IOwnerForm* form = dispatcher ? dispatcher->GetOwnerForm() : nullptr;
    return form ? *form : headless;
}

std::string TSubscriber::DecryptForFile(const std::string& envelope) {
    auto dispatcher = Dispatcher();
    // Empty also when the connection has gone, and then no error is sent.
    return dispatcher ? dispatcher->DecryptEnvelope(envelope) : std::string();
}

const boost::json::object& TSubscriber::DataObject() const {
    // Static because a reference is returned. Data such as [1,2] ends up here, so handlers can
    // look up keys without checking the type first.
    static const boost::json::object kEmpty;
    const auto* object = data_ ? data_->if_object() : nullptr;
    return object ? *object : kEmpty;
}

void THandlerRegistry::RegisterJson(TOperationCode code, TJsonFactory factory) {
    json_[code] = std::move(factory);
    // Without this, a plain row replacing a one-shot row would leave the old builder to be found
    // by FindOneShot.
    oneShot_.erase(code);
}

void THandlerRegistry::RegisterOneShot(TOperationCode code, TJsonFactory factory, TReplyBuilder build) {
    // Must run before the builder is stored, since it erases the code's builder. A null build thus
    // leaves a plain JSON row.
    RegisterJson(code, std::move(factory));
    if (build) {
        oneShot_[code] = build;
    }
}

void THandlerRegistry::RegisterStream(TOperationCode code, TStreamFactory factory) {
    stream_[code] = std::move(factory);
}

const THandlerRegistry::TJsonFactory* THandlerRegistry::FindJson(TOperationCode code) const {
    auto it = json_.find(code);
    // Points into the map: adding other codes leaves it valid, while registering this code again
    // replaces the factory behind it.
    return it == json_.end() ? nullptr : &it->second;
}

TReplyBuilder THandlerRegistry::FindOneShot(TOperationCode code) const {
    auto it = oneShot_.find(code);
    return it == oneShot_.end() ? nullptr : it->second;
}

const THandlerRegistry::TStreamFactory* THandlerRegistry::FindStream(TOperationCode code) const {
    auto it = stream_.find(code);
    return it == stream_.end() ? nullptr : &it->second;
}

}  // namespace kalv::server
