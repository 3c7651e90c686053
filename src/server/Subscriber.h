// The base of every request handler, and the one place where handler classes
// are registered with the dispatcher.
//
// A handler serves one request id: the dispatcher creates it for a new id and
// calls Process once on the connection thread; replies, errors and follow-up
// data may then come from any thread; Finish (or last = true) sends the
// closing message and retires it; the dispatcher frees it on the connection
// thread. Handlers are shared_ptr-owned: callbacks from other threads should
// hold WeakSelf<T>() and do nothing once it has expired.
#pragma once

#include "core/OstFileStream.h"
#include "server/SubscriptionBase.h"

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

// Kinds of follow-up data handed to DoData / OnData.
inline constexpr std::int32_t kDataKindBinary = 0;  // a TPayload
inline constexpr std::int32_t kDataKindJson = 1;    // the parsed "data" of a text message

// A follow-up's value. It belongs to the dispatcher and is gone when DoData
// returns: a handler that needs it later copies it.
using TFollowUpValue = std::variant<boost::json::value, TPayload>;
using TDataEvent = std::function<void(TFollowUpValue& value, std::int32_t kind)>;

// Error levels: only these two are sent and logged; other levels are silent.
inline constexpr std::int32_t kErrorLevelError = 1;
inline constexpr std::int32_t kErrorLevelWarning = 2;

class Subscriber : public std::enable_shared_from_this<Subscriber> {
public:
    virtual ~Subscriber() = default;
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    virtual IOwnerForm* GetOwnerForm() const = 0;
    virtual void Finish() = 0;
    virtual TModalResult ShowMessageDlg(const std::string& text, TMsgDlgType type,
                                        TMsgDlgButtons buttons) = 0;
    // The value is copied; the caller keeps its own.
    virtual void Send(const boost::json::value& data, bool last) = 0;
    virtual void SendBinary(std::string_view bytes, bool last) = 0;
    virtual void SendError(const std::string& message, std::int32_t level, bool last) = 0;
    virtual void DoData(TFollowUpValue& value, std::int32_t kind) = 0;
    virtual void Process() = 0;

    // The dispatcher's DecryptEnvelope: empty after an error has gone to the page.
    std::string DecryptForFile(const std::string& envelope);

    // True once Finish has run: the closing message has gone and the id is free.
    bool IsFinished() const { return finished_.load(); }

    const std::string& Id() const { return id_; }
    TOperationCode OperationCode() const { return operationCode_; }
    // Null for handlers made from a binary frame.
    TScannersWatcher* ScannersWatcher() const { return scannersWatcher_; }
    TPrintersWatcher* PrintersWatcher() const { return printersWatcher_; }
    TPrintJobsWatcher* PrintJobsWatcher() const { return printJobsWatcher_; }

protected:
    Subscriber(const std::shared_ptr<SubscriberManager>& dispatcher, TOperationCode code,
               std::string id);

    // The dispatcher, or null once the connection has gone.
    std::shared_ptr<SubscriberManager> Dispatcher() const { return dispatcher_.lock(); }

    template <class THandler>
    std::weak_ptr<THandler> WeakSelf() {
        return std::static_pointer_cast<THandler>(shared_from_this());
    }

    // True for the first caller only, so a request is closed once.
    bool MarkFinished() { return !finished_.exchange(true); }

    // Follow-up messages with this handler's id; assigned by the handler itself,
    // called on the connection thread.
    TDataEvent OnData;

    TScannersWatcher* scannersWatcher_ = nullptr;
    TPrintersWatcher* printersWatcher_ = nullptr;
    TPrintJobsWatcher* printJobsWatcher_ = nullptr;

private:
    std::weak_ptr<SubscriberManager> dispatcher_;
    std::string id_;
    TOperationCode operationCode_;
    std::atomic<bool> finished_{false};
};

class TSubscriber : public Subscriber {
public:
    // From a text request: owns the parsed "data"; all three watchers.
    TSubscriber(const std::shared_ptr<SubscriberManager>& dispatcher, TOperationCode code,
                std::string id, boost::json::value data);
    // From a binary frame: owns the payload window; only the print-jobs watcher.
    TSubscriber(const std::shared_ptr<SubscriberManager>& dispatcher, TOperationCode code,
                std::string id, TPayload payload);

    IOwnerForm* GetOwnerForm() const override;
    void Finish() override;
    TModalResult ShowMessageDlg(const std::string& text, TMsgDlgType type,
                                TMsgDlgButtons buttons) override;
    void Send(const boost::json::value& data, bool last) override;
    void SendBinary(std::string_view bytes, bool last) override;
    void SendError(const std::string& message, std::int32_t level, bool last) override;
    void DoData(TFollowUpValue& value, std::int32_t kind) override;

protected:
    // The request's data (text requests) or payload (binary frames); null for the other kind.
    const boost::json::value* Data() const { return data_ ? &*data_ : nullptr; }
    const TPayload& Payload() const { return payload_; }
    // The data as an object; an empty object when it is none or another JSON type.
    const boost::json::object& DataObject() const;

private:
    std::optional<boost::json::value> data_;
    TPayload payload_;
};

// Which handler class serves which operation code. Each subsystem adds its
// rows through its own registration function, called once by the composition
// root; the dispatcher answers every code without a row with its
// unsupported-operation error.
class THandlerRegistry {
public:
    using TJsonFactory = std::function<std::shared_ptr<Subscriber>(
        const std::shared_ptr<SubscriberManager>& dispatcher, TOperationCode code, std::string id,
        boost::json::value data)>;
    using TStreamFactory = std::function<std::shared_ptr<Subscriber>(
        const std::shared_ptr<SubscriberManager>& dispatcher, TOperationCode code, std::string id,
        TPayload payload)>;

    // A later row for the same code replaces the earlier one.
    void RegisterJson(TOperationCode code, TJsonFactory factory);
    void RegisterStream(TOperationCode code, TStreamFactory factory);

    // Rows for a handler class built with TSubscriber's constructor signatures.
    template <class THandler>
    void RegisterJsonHandler(std::initializer_list<TOperationCode> codes) {
        for (TOperationCode code : codes) {
            RegisterJson(code, [](const std::shared_ptr<SubscriberManager>& dispatcher,
                                  TOperationCode opCode, std::string id, boost::json::value data) {
                return std::make_shared<THandler>(dispatcher, opCode, std::move(id), std::move(data));
            });
        }
    }
    template <class THandler>
    void RegisterStreamHandler(std::initializer_list<TOperationCode> codes) {
        for (TOperationCode code : codes) {
            RegisterStream(code, [](const std::shared_ptr<SubscriberManager>& dispatcher,
                                    TOperationCode opCode, std::string id, TPayload payload) {
                return std::make_shared<THandler>(dispatcher, opCode, std::move(id),
                                                  std::move(payload));
            });
        }
    }

    // Null when the code has no row of that kind.
    const TJsonFactory* FindJson(TOperationCode code) const;
    const TStreamFactory* FindStream(TOperationCode code) const;

private:
    std::map<TOperationCode, TJsonFactory> json_;
    std::map<TOperationCode, TStreamFactory> stream_;
};

}  // namespace kalv::server
