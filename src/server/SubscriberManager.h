// The per-connection dispatcher: parses the page's messages, creates one
// handler per request id, passes follow-up data to live handlers and turns the
// handlers' replies into outgoing messages.
#pragma once

#include "server/ServerConnection.h"
#include "server/Subscriber.h"
#include "server/SubscriptionBase.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <spdlog/logger.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalv::server {

// Wire members and texts of the WebSocket protocol.
inline constexpr std::string_view kMemberId = "id";
inline constexpr std::string_view kMemberType = "type";
inline constexpr std::string_view kMemberData = "data";
inline constexpr std::string_view kMemberLast = "last";
inline constexpr std::string_view kTypeMessage = "message";
inline constexpr std::string_view kTypeError = "error";
inline constexpr std::string_view kNoId = "NO_ID";
inline constexpr std::string_view kIdNotFound = "Error: Malformed message. ID not found";
inline constexpr std::string_view kOperationNotSupported =
    "Error: Malformed message. Operation not supported or invalid message";
inline constexpr std::string_view kDecryptFailed = "Decrypting File Password: Could not decrypt the message. ";
// The request id of a binary frame: its last bytes, after two bytes nobody reads.
inline constexpr std::size_t kBinaryIdSize = 8;
inline constexpr std::size_t kBinaryTrailerSize = 10;

// What the creator hands a new dispatcher besides its connection.
struct TDispatcherSetup {
    // Where handlers' dialogs go; null: none can be shown. Shared, because
    // a connection may outlive whoever made it.
    std::shared_ptr<IOwnerForm> ownerForm;
    // Null: spdlog's default logger.
    std::shared_ptr<spdlog::logger> log;
    // The certificate authority; not owned.
    const TCertificateWithKey* caStorage = nullptr;
    // The Origin header of the admitted page.
    std::string origin;
    // Codes without a row get the unsupported-operation error; null: no rows.
    // The rows bring the services their handlers use.
    std::shared_ptr<const THandlerRegistry> handlers;
    // The session certificate when none was set with SetSessionCertificate:
    // asked whenever it is needed, from any thread, so it must be cheap after
    // its first answer and never raise. Null: there is none.
    std::function<TSessionCertificate()> sessionCertificate;
};

// Makes a dispatcher with this setup for each admitted connection.
TDispatcherFactory MakeDispatcherFactory(TDispatcherSetup setup);

// How deep a page's JSON may nest, in the request and in its "data" text: far
// beyond what a real payload needs, yet bounded (the parser's own default, 32,
// is less than some pages send).
inline constexpr std::size_t kMaxJsonDepth = 1000;

// Parses JSON from a page, nested at most kMaxJsonDepth deep; raises otherwise.
// The value lives in `storage` (the default: the heap).
boost::json::value ParsePageJson(std::string_view text, boost::json::storage_ptr storage = {});

// The text form of a request "id": a string as it is, a number as its plain
// decimal text (1.5 gives "1.5", 2.50 gives "2.5", 1e21 gives "1" and 21
// zeros), true/false as those words. Raises for null, arrays and objects.
std::string RequestIdText(const boost::json::value& id);

class TSubscriberManager final : public SubscriberManager,
                                 public IMessageHandler,
                                 public std::enable_shared_from_this<TSubscriberManager> {
    struct TPassKey {};

public:
    static std::shared_ptr<TSubscriberManager> Create(std::shared_ptr<IConnection> connection,
                                                      TDispatcherSetup setup);
    TSubscriberManager(TPassKey, std::shared_ptr<IConnection> connection, TDispatcherSetup setup);
    ~TSubscriberManager() override;

    // Connection thread. A message that is not JSON, a "data" text that is not
    // JSON, JSON nested deeper than kMaxJsonDepth and an "id" that is null, an
    // array or an object raise; a failing handler gets an error reply instead.
    void HandleTextMessage(std::string_view text) override;
    void HandleBinaryMessage(TSharedBytes message) override;
    // From here on nothing is sent; every handler is released.
    void ConnectionClosed() override;

    TOperationCode ParseMessageKind(const boost::json::object& request) const override;
    TOperationCode ParseBinaryKind(std::string_view message) const override;
    void SetSessionCertificate(TSessionCertificate certificate) override;

    // Any thread.
    void SendReply(const std::string& id, const boost::json::value& data) override;
    void SendBinaryReply(const std::string& id, std::string_view bytes) override;
    void SendErrorReply(const std::string& id, const std::string& message) override;
    void CloseSubscription(const std::string& id) override;
    std::string DecryptEnvelope(const std::string& envelope) override;
    IOwnerForm* GetOwnerForm() const override { return ownerForm_.get(); }
    std::shared_ptr<X509> SessionCertificate() const override;
    std::string Origin() const override { return origin_; }
    std::size_t UnsentBytes() const override;

    const TCertificateWithKey* CAStorage() const { return caStorage_; }

private:
    using THandlerPtr = std::shared_ptr<TSubscriber>;

    // A request, once its id and kind are known, from either way of reading it.
    void Dispatch(const std::string& id, TOperationCode code, std::optional<std::string_view> dataText,
                  const boost::json::storage_ptr& requestMemory);
    THandlerPtr FindHandler(const std::string& id) const;
    void StartHandler(const std::string& id, const std::function<THandlerPtr()>& create);
    // A one-shot request: its reply (or its error) and the closing message,
    // with no handler object made or registered.
    void AnswerOneShot(const std::string& id, TReplyBuilder build, const boost::json::value& data);
    void PassFollowUp(const THandlerPtr& handler, TFollowUpValue value);
    // A handler that raised: the request gets the error and is finished; the
    // connection and other requests go on.
    void FailRequest(const THandlerPtr& handler, const std::string& id, const std::string& message);
    // Hands the text or frame to the connection unless the dispatcher is closing.
    void SendText(std::string text);
    void SendFrame(std::string frame);
    void FreeRetired();
    void ReleaseAll();
    // The one set, else the setup's source's; empty when neither has one.
    TSessionCertificate CurrentCertificate() const;

    std::shared_ptr<IOwnerForm> ownerForm_;
    std::shared_ptr<spdlog::logger> log_;
    const TCertificateWithKey* caStorage_;
    std::string origin_;
    std::shared_ptr<const THandlerRegistry> registry_;

    // Senders build and hand over each message under this lock; closing takes
    // it too, so no message can slip out once closing has begun.
    mutable std::mutex sendMutex_;
    bool closing_ = false;
    std::shared_ptr<IConnection> connection_;

    mutable std::mutex mapMutex_;
    std::map<std::string, THandlerPtr> handlers_;

    std::mutex retiredMutex_;
    std::vector<THandlerPtr> retired_;

    mutable std::mutex certificateMutex_;
    TSessionCertificate sessionCertificate_;
    std::function<TSessionCertificate()> sessionCertificateSource_;
};

}  // namespace kalv::server
