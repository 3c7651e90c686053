#include "server/Subscriber.h"

#include "core/AppIdentity.h"

#include <utility>

namespace kalv::server {

Subscriber::Subscriber(const std::shared_ptr<SubscriberManager>& dispatcher, TOperationCode code,
                       std::string id)
    : dispatcher_(dispatcher), id_(std::move(id)), operationCode_(code) {}

std::string Subscriber::DecryptForFile(const std::string& envelope) {
    auto dispatcher = Dispatcher();
    return dispatcher ? dispatcher->DecryptEnvelope(envelope) : std::string();
}

TSubscriber::TSubscriber(const std::shared_ptr<SubscriberManager>& dispatcher, TOperationCode code,
                         std::string id, boost::json::value data)
    : Subscriber(dispatcher, code, std::move(id)), data_(std::move(data)) {
    if (dispatcher) {
        scannersWatcher_ = dispatcher->ScannersWatcher();
        printersWatcher_ = dispatcher->PrintersWatcher();
        printJobsWatcher_ = dispatcher->PrintJobsWatcher();
    }
}

TSubscriber::TSubscriber(const std::shared_ptr<SubscriberManager>& dispatcher, TOperationCode code,
                         std::string id, TPayload payload)
    : Subscriber(dispatcher, code, std::move(id)), payload_(std::move(payload)) {
    if (dispatcher) {
        printJobsWatcher_ = dispatcher->PrintJobsWatcher();
    }
}

const boost::json::object& TSubscriber::DataObject() const {
    static const boost::json::object kEmpty;
    const auto* object = data_ ? data_->if_object() : nullptr;
    return object ? *object : kEmpty;
}

IOwnerForm* TSubscriber::GetOwnerForm() const {
    auto dispatcher = Dispatcher();
    return dispatcher ? dispatcher->GetOwnerForm() : nullptr;
}

void TSubscriber::Finish() {
    // A second Finish would send a second closing message and could retire a
    // newer request that reuses the id.
    if (!MarkFinished()) {
        return;
    }
    if (auto dispatcher = Dispatcher()) {
        dispatcher->CloseSubscription(Id());
    }
}

TModalResult TSubscriber::ShowMessageDlg(const std::string& text, TMsgDlgType type,
                                         TMsgDlgButtons buttons) {
    // Without a window (the connection has gone, or no desktop) nobody can
    // answer; None lets the caller treat it as dismissed.
    IOwnerForm* form = GetOwnerForm();
    return form ? form->ShowMessageDlg(ProductName(), text, type, buttons) : TModalResult::None;
}

void TSubscriber::Send(const boost::json::value& data, bool last) {
    if (auto dispatcher = Dispatcher()) {
        dispatcher->SendReply(Id(), data);
    }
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
    if (level == kErrorLevelError || level == kErrorLevelWarning) {
        if (auto dispatcher = Dispatcher()) {
            dispatcher->SendErrorReply(Id(), message, last);
        }
    }
    if (last) {
        Finish();
    }
}

void TSubscriber::DoData(TFollowUpValue& value, std::int32_t kind) {
    if (OnData) {
        OnData(value, kind);
    }
}

void THandlerRegistry::RegisterJson(TOperationCode code, TJsonFactory factory) {
    json_[code] = std::move(factory);
}

void THandlerRegistry::RegisterStream(TOperationCode code, TStreamFactory factory) {
    stream_[code] = std::move(factory);
}

const THandlerRegistry::TJsonFactory* THandlerRegistry::FindJson(TOperationCode code) const {
    auto it = json_.find(code);
    return it == json_.end() ? nullptr : &it->second;
}

const THandlerRegistry::TStreamFactory* THandlerRegistry::FindStream(TOperationCode code) const {
    auto it = stream_.find(code);
    return it == stream_.end() ? nullptr : &it->second;
}

}  // namespace kalv::server
