// The base of every request handler, and the one place where handler classes
// are registered with the dispatcher.
//
// A handler serves one request id: the dispatcher creates it for a new id and
// calls Process once on the connection thread; replies, errors and follow-up
// data may then come from any thread; Finish (or last = true) sends the
// closing message and retires it; the dispatcher frees it on the connection
// thread. Handlers are shared_ptr-owned: callbacks from other threads should
// hold WeakSelf<T>() and do nothing once it has expired.
//
// A handler class overrides Process, and OnData when its request takes
// follow-ups; replying and finishing are the same for every request, so they
// are not virtual. The services a handler needs besides its dispatcher (the
// watchers and the like) come through its constructor from its rows in the
// registry, not from the dispatcher.
#pragma once

#include "core/OstFileStream.h"
#include "server/SubscriptionBase.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kalv::server {

// The payload of a binary frame: a window over the received message, which it
// shares, so the window stays valid for as long as it is kept.
using TPayload = std::shared_ptr<TOstFileStream>;

// A follow-up: the parsed "data" of a text message or the payload of a binary
// frame. It belongs to the dispatcher and is gone when OnData returns: a
// handler that needs it later copies it.
using TFollowUpValue = std::variant<boost::json::value, TPayload>;

// Error levels: only these two are sent and logged; other levels are silent.
inline constexpr std::int32_t kErrorLevelError = 1;
inline constexpr std::int32_t kErrorLevelWarning = 2;

class TSubscriber : public std::enable_shared_from_this<TSubscriber> {
public:
    // From a text request: owns the parsed "data".
    TSubscriber(const std::shared_ptr<SubscriberManager>& dispatcher, TOperationCode code, std::string id,
                boost::json::value data);
    // From a binary frame: owns the payload window.
    TSubscriber(const std::shared_ptr<SubscriberManager>& dispatcher, TOperationCode code, std::string id,
                TPayload payload);
    virtual ~TSubscriber() = default;
    TSubscriber(const TSubscriber&) = delete;
    TSubscriber& operator=(const TSubscriber&) = delete;

    // The request's work, called once on the connection thread right after the
    // handler is registered under its id. What it raises fails the request.
    virtual void Process() = 0;
    // A follow-up message with this handler's id, on the connection thread.
    // Requests that take none ignore them.
    virtual void OnData(TFollowUpValue& value);

    // The value is copied; the caller keeps its own.
    void Send(const boost::json::value& data, bool last);
    void SendBinary(std::string_view bytes, bool last);
    void SendError(const std::string& message, std::int32_t level, bool last);
    // Sends the closing message once and retires the handler; later calls do nothing.
    void Finish();

    // The window that asks the user: the dispatcher's, or when there is none
    // (no desktop, or the connection has gone) one that answers None at once,
    // so a handler treats the question as dismissed.
    IOwnerForm& OwnerForm() const;

    // The dispatcher's DecryptEnvelope: empty after an error has gone to the page.
    std::string DecryptForFile(const std::string& envelope);

    // True once Finish has run: the closing message has gone and the id is free.
    bool IsFinished() const { return finished_.load(); }

    const std::string& Id() const { return id_; }
    TOperationCode OperationCode() const { return operationCode_; }

protected:
    // The dispatcher, or null once the connection has gone.
    std::shared_ptr<SubscriberManager> Dispatcher() const { return dispatcher_.lock(); }

    template <class THandler>
    std::weak_ptr<THandler> WeakSelf() {
        return std::static_pointer_cast<THandler>(shared_from_this());
    }

    // The request's data (text requests) or payload (binary frames); null for the other kind.
    const boost::json::value* Data() const { return data_ ? &*data_ : nullptr; }
    const TPayload& Payload() const { return payload_; }
    // The data as an object; an empty object when it is none or another JSON type.
    const boost::json::object& DataObject() const;

private:
    std::weak_ptr<SubscriberManager> dispatcher_;
    std::string id_;
    TOperationCode operationCode_;
    std::atomic<bool> finished_{false};
    std::optional<boost::json::value> data_;
    TPayload payload_;
};

// What a one-shot request's reply builder may use of its request.
struct TMiscRequest {
    const boost::json::object& data;
    // Null once the connection has gone.
    SubscriberManager* dispatcher;
    // Where the reply may be built (the default: the heap). The dispatcher
    // gives the request's own memory, as it sends the reply before that goes.
    boost::json::storage_ptr storage = {};
};

// Builds the one answer of a one-shot request; raises the page's error text.
using TReplyBuilder = boost::json::value (*)(const TMiscRequest& request);

// Which handler class serves which operation code. Each subsystem adds its
// rows through its own registration function, called once by the composition
// root with the services its handlers need; the dispatcher answers every code
// without a row with its unsupported-operation error.
class THandlerRegistry {
public:
    using TJsonFactory = std::function<std::shared_ptr<TSubscriber>(
        const std::shared_ptr<SubscriberManager>& dispatcher, TOperationCode code, std::string id,
        boost::json::value data)>;
    using TStreamFactory = std::function<std::shared_ptr<TSubscriber>(
        const std::shared_ptr<SubscriberManager>& dispatcher, TOperationCode code, std::string id,
        TPayload payload)>;

    // A later row for the same code replaces the earlier one.
    void RegisterJson(TOperationCode code, TJsonFactory factory);
    // A one-shot row: the dispatcher answers a new request of this code itself,
    // with build's reply and the closing message, and makes no handler object
    // for it; factory makes the handler that answers the same way, for whoever
    // asks FindJson.
    void RegisterOneShot(TOperationCode code, TJsonFactory factory, TReplyBuilder build);
    void RegisterStream(TOperationCode code, TStreamFactory factory);

    // Rows for a handler class built with TSubscriber's constructor arguments
    // followed by `services`, which each row keeps and hands to every handler.
    template <class THandler, class... TServices>
    void RegisterJsonHandler(std::initializer_list<TOperationCode> codes, const TServices&... services) {
        for (TOperationCode code : codes) {
            RegisterJson(code, [services...](const std::shared_ptr<SubscriberManager>& dispatcher,
                                             TOperationCode opCode, std::string id, boost::json::value data) {
                return std::make_shared<THandler>(dispatcher, opCode, std::move(id), std::move(data), services...);
            });
        }
    }
    template <class THandler, class... TServices>
    void RegisterStreamHandler(std::initializer_list<TOperationCode> codes, const TServices&... services) {
        for (TOperationCode code : codes) {
            RegisterStream(code, [services...](const std::shared_ptr<SubscriberManager>& dispatcher,
                                               TOperationCode opCode, std::string id, TPayload payload) {
                return std::make_shared<THandler>(dispatcher, opCode, std::move(id), std::move(payload),
                                                  services...);
            });
        }
    }

    // Null when the code has no row of that kind.
    const TJsonFactory* FindJson(TOperationCode code) const;
    const TStreamFactory* FindStream(TOperationCode code) const;
    // Null when the code has no one-shot row.
    TReplyBuilder FindOneShot(TOperationCode code) const;

private:
    std::map<TOperationCode, TJsonFactory> json_;
    std::map<TOperationCode, TStreamFactory> stream_;
    std::map<TOperationCode, TReplyBuilder> oneShot_;
};

}  // namespace kalv::server
