#include "server/SubscriberManager.h"

#include "core/AppUtils.h"
#include "server/FlatRequest.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

namespace kalv::server {

namespace {

// Stack memory for parsing one request; larger requests take what they need beyond it from the heap.
constexpr std::size_t kRequestScratchBytes = 2048;

// Raised by the envelope decryption; its name is part of the page's error text.
class EDecryptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
constexpr std::string_view kDecryptionErrorName = "EDecryptionError";

std::string OpenSslErrorText(std::string_view what) {
    std::string text(what);
    if (unsigned long code = ERR_get_error(); code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += ": ";
        text += buffer;
    }
    ERR_clear_error();
    return text;
}

std::string DecodeBase64(const std::string& text) {
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> context(EVP_ENCODE_CTX_new(),
                                                                           EVP_ENCODE_CTX_free);
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    int written = 0;
    int tail = 0;
    EVP_DecodeInit(context.get());
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    if (EVP_DecodeUpdate(context.get(), out, &written,
                         reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size())) < 0 ||
        EVP_DecodeFinal(context.get(), out + written, &tail) < 0) {
        throw EDecryptionError(OpenSslErrorText("The envelope is not valid Base64"));
    }
    bytes.resize(static_cast<std::size_t>(written + tail));
    return bytes;
}

std::string DecryptCms(const std::string& envelope, const TSessionCertificate& certificate) {
    if (!certificate.certificate || !certificate.privateKey) {
        throw EDecryptionError("No session certificate with a private key is set");
    }
    const std::string der = DecodeBase64(envelope);
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> message(
        d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())), CMS_ContentInfo_free);
    if (!message) {
        throw EDecryptionError(OpenSslErrorText("The envelope is not a CMS message"));
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out || CMS_decrypt(message.get(), certificate.privateKey.get(),
                            certificate.certificate.get(), nullptr, out.get(), 0) != 1) {
        throw EDecryptionError(OpenSslErrorText("The envelope could not be decrypted"));
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// A number without exponent or trailing zeros: the shortest text that reads
// back as the same double, written out in full.
std::string PlainDecimalText(double number) {
    // The longest such text, that of the smallest subnormal, has 327 characters.
    char buffer[400];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
    if (error != std::errc()) {
        throw std::runtime_error("Malformed message: the id is not a usable number");
    }
    return std::string(buffer, end);
}

// Appends the JSON text of the value (a value, or a text as a JSON string),
// through a buffer on the stack rather than a string of its own.
template <class TJson>
void AppendJson(std::string& out, const TJson& value) {
    boost::json::serializer serializer;
    if constexpr (std::is_same_v<TJson, boost::json::value>) {
        serializer.reset(&value);
    } else {
        serializer.reset(value);
    }
    char buffer[512];
    while (!serializer.done()) {
        out += serializer.read(buffer);
    }
}

// A string as JSON writes it. Most ids need no escape: copied as they are,
// without a serializer.
void AppendJsonString(std::string& out, std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\';
    });
    if (!plain) {
        AppendJson(out, boost::json::string_view(text));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

// Written out directly, member by member in the order a page reads them, rather
// than built as an object (which would copy the data) and serialised.
std::string BuildMessage(const std::string& id, std::string_view type, const boost::json::value* data,
                         bool last) {
    constexpr std::size_t kUsualSize = 128;  // the members and quotes of a short reply
    std::string message;
    message.reserve(kUsualSize + id.size());
    message += "{\"id\":";
    AppendJsonString(message, id);
    message += ",\"type\":\"";
    message += type;
    message += '"';
    if (data) {
        message += ",\"data\":";
        AppendJson(message, *data);
    }
    if (last) {
        message += ",\"last\":true";
    }
    message += '}';
    return message;
}

// The request's "data" when it is a string: anything else counts as no data.
std::optional<std::string_view> DataText(const boost::json::object& request) {
    const auto* data = request.if_contains(kMemberData);
    if (!data || !data->is_string()) {
        return std::nullopt;
    }
    return std::string_view(data->get_string());
}

// The request's parameters: the JSON inside its "data" text. No text, or an
// empty one, counts as "{}". Raises when the text is not JSON. The value lives
// in `storage` (the default: the heap).
boost::json::value ParseDataText(std::optional<std::string_view> dataText, boost::json::storage_ptr storage = {}) {
    // Most requests carry "{}": that needs no parser.
    constexpr std::string_view kNoParameters = "{}";
    if (!dataText || dataText->empty() || *dataText == kNoParameters) {
        return boost::json::object(std::move(storage));
    }
    return ParsePageJson(*dataText, std::move(storage));
}

}  // namespace

std::string RequestIdText(const boost::json::value& id) {
    switch (id.kind()) {
        case boost::json::kind::string:
            return std::string(id.get_string());
        case boost::json::kind::int64:
            return std::to_string(id.get_int64());
        case boost::json::kind::uint64:
            return std::to_string(id.get_uint64());
        case boost::json::kind::double_:
            return PlainDecimalText(id.get_double());
        case boost::json::kind::bool_:
            return boost::json::serialize(id);
        default:
            throw std::runtime_error("Malformed message: the id is neither a text nor a number");
    }
}

boost::json::value ParsePageJson(std::string_view text, boost::json::storage_ptr storage) {
    boost::json::parse_options options;
    options.max_depth = kMaxJsonDepth;
    return boost::json::parse(text, std::move(storage), options);
}

TDispatcherFactory MakeDispatcherFactory(TDispatcherSetup setup) {
    return [setup = std::move(setup)](std::shared_ptr<IConnection> connection) {
        return TSubscriberManager::Create(std::move(connection), setup);
    };
}

std::shared_ptr<TSubscriberManager> TSubscriberManager::Create(std::shared_ptr<IConnection> connection,
                                                               TDispatcherSetup setup) {
    return std::make_shared<TSubscriberManager>(TPassKey{}, std::move(connection), std::move(setup));
}

TSubscriberManager::TSubscriberManager(TPassKey, std::shared_ptr<IConnection> connection,
                                       TDispatcherSetup setup)
    : ownerForm_(setup.ownerForm),
      log_(setup.log ? std::move(setup.log) : spdlog::default_logger()),
      caStorage_(setup.caStorage),
      origin_(std::move(setup.origin)),
      registry_(setup.handlers ? std::move(setup.handlers)
                               : std::make_shared<const THandlerRegistry>()),
      connection_(std::move(connection)),
      sessionCertificateSource_(std::move(setup.sessionCertificate)) {}

TSubscriberManager::~TSubscriberManager() {
    ReleaseAll();
}

void TSubscriberManager::HandleTextMessage(std::string_view text) {
    FreeRetired();
    // The request itself is parsed into memory on the stack (a small one needs
    // no allocation at all): nothing of it outlives this call, as the id is
    // copied out and the "data" text of a request that stays open parsed on
    // its own.
    unsigned char scratch[kRequestScratchBytes];
    boost::json::monotonic_resource requestMemory(scratch, sizeof scratch);
    // Most requests have the usual shape, which needs no parser.
    if (const auto flat = ReadFlatRequest(text)) {
        if (!flat->id) {
            SendErrorReply(std::string(kNoId), std::string(kIdNotFound));
            return;
        }
        const TOperationCode code = flat->type ? OperationCodeOf(*flat->type) : kOpUnsupported;
        Dispatch(std::string(*flat->id), code, flat->data, &requestMemory);
        return;
    }
    const boost::json::value parsed = ParsePageJson(text, &requestMemory);
    const auto* request = parsed.if_object();
    const auto* idValue = request ? request->if_contains(kMemberId) : nullptr;
    if (!idValue) {
        SendErrorReply(std::string(kNoId), std::string(kIdNotFound));
        return;
    }
    const std::string id = RequestIdText(*idValue);
    Dispatch(id, ParseMessageKind(*request), DataText(*request), &requestMemory);
}

void TSubscriberManager::Dispatch(const std::string& id, TOperationCode code, std::optional<std::string_view> dataText,
                                  const boost::json::storage_ptr& requestMemory) {
    if (code == kOpUnsupported) {
        SendErrorReply(id, std::string(kOperationNotSupported));
        return;
    }
    if (auto handler = FindHandler(id)) {
        PassFollowUp(handler, ParseDataText(dataText));
        return;
    }
    if (const TReplyBuilder build = registry_->FindOneShot(code)) {
        // Answered before this returns, so its data may share the request's memory.
        AnswerOneShot(id, build, ParseDataText(dataText, requestMemory));
        return;
    }
    boost::json::value data = ParseDataText(dataText);
    const auto* factory = registry_->FindJson(code);
    if (!factory) {
        SendErrorReply(id, std::string(kOperationNotSupported));
        return;
    }
    StartHandler(id, [&] { return (*factory)(shared_from_this(), code, id, std::move(data)); });
}

void TSubscriberManager::HandleBinaryMessage(TSharedBytes message) {
    FreeRetired();
    if (message.size() < kMinBinaryFrameSize) {
        SendErrorReply(std::string(kNoId), std::string(kIdNotFound));
        return;
    }
    // The id is the frame's last bytes as UTF-8; a page may put anything there,
    // and an invalid sequence in a text frame would make the browser drop the socket.
    const std::string id = DecodeUtf8(message.View().substr(message.size() - kBinaryIdSize));
    const TOperationCode code = ParseBinaryKind(message.View());
    if (code == kOpUnsupported) {
        SendErrorReply(id, std::string(kOperationNotSupported));
        return;
    }
    const std::int64_t start = code == kOpPrintJob ? 4 : 5;
    const auto end = static_cast<std::int64_t>(message.size() - kBinaryTrailerSize);
    auto window = std::make_shared<TOstFileStream>(
        std::make_shared<TSharedBufferStream>(std::move(message)), start, end);
    if (auto handler = FindHandler(id)) {
        PassFollowUp(handler, std::move(window));
        return;
    }
    const auto* factory = registry_->FindStream(code);
    if (!factory) {
        SendErrorReply(id, std::string(kOperationNotSupported));
        return;
    }
    StartHandler(id, [&] { return (*factory)(shared_from_this(), code, id, std::move(window)); });
}

void TSubscriberManager::ConnectionClosed() {
    ReleaseAll();
}

TOperationCode TSubscriberManager::ParseMessageKind(const boost::json::object& request) const {
    const auto* type = request.if_contains(kMemberType);
    if (!type || !type->is_string()) {
        return kOpUnsupported;
    }
    return OperationCodeOf(type->get_string());
}

TOperationCode TSubscriberManager::ParseBinaryKind(std::string_view message) const {
    return BinaryCodeOf(message);
}

void TSubscriberManager::SetSessionCertificate(TSessionCertificate certificate) {
    std::lock_guard lock(certificateMutex_);
    sessionCertificate_ = std::move(certificate);
}

TSessionCertificate TSubscriberManager::CurrentCertificate() const {
    {
        std::lock_guard lock(certificateMutex_);
        if (sessionCertificate_.certificate) return sessionCertificate_;
    }
    // Outside the lock: the first answer of a run may take a moment to make.
    return sessionCertificateSource_ ? sessionCertificateSource_() : TSessionCertificate{};
}

std::shared_ptr<X509> TSubscriberManager::SessionCertificate() const {
    const TSessionCertificate current = CurrentCertificate();
    return current.privateKey ? current.certificate : nullptr;
}

void TSubscriberManager::SendReply(const std::string& id, const boost::json::value& data) {
    SendText(BuildMessage(id, kTypeMessage, &data, false));
}

void TSubscriberManager::SendBinaryReply(const std::string& id, std::string_view bytes) {
    if (bytes.empty()) {
        return;
    }
    std::string frame(bytes);
    frame += id;
    SendFrame(std::move(frame));
}

void TSubscriberManager::SendErrorReply(const std::string& id, const std::string& message) {
    log_->error("Job ID {}\r\nAdditional info: {}", id, message);
    const boost::json::value data(message);
    SendText(BuildMessage(id, kTypeError, &data, false));
}

void TSubscriberManager::CloseSubscription(const std::string& id) {
    SendText(BuildMessage(id, kTypeMessage, nullptr, true));
    THandlerPtr handler;
    {
        std::lock_guard lock(mapMutex_);
        if (auto it = handlers_.find(id); it != handlers_.end()) {
            handler = std::move(it->second);
            handlers_.erase(it);
        }
    }
    if (handler) {
        std::lock_guard lock(retiredMutex_);
        retired_.push_back(std::move(handler));
    }
}

std::string TSubscriberManager::DecryptEnvelope(const std::string& envelope) {
    try {
        return DecryptCms(envelope, CurrentCertificate());
    } catch (const EDecryptionError& error) {
        SendErrorReply(std::string(kNoId),
                       std::string(kDecryptFailed) + "\r\n" + std::string(kDecryptionErrorName) + ": " +
                           error.what());
        return {};
    }
}

TSubscriberManager::THandlerPtr TSubscriberManager::FindHandler(const std::string& id) const {
    std::lock_guard lock(mapMutex_);
    auto it = handlers_.find(id);
    return it == handlers_.end() ? nullptr : it->second;
}

void TSubscriberManager::StartHandler(const std::string& id, const std::function<THandlerPtr()>& create) {
    THandlerPtr handler;
    try {
        handler = create();
        if (!handler) {
            throw std::logic_error("No handler was created for the request");
        }
        {
            std::lock_guard lock(mapMutex_);
            handlers_[id] = handler;
        }
        handler->Process();
    } catch (const std::exception& error) {
        FailRequest(handler, id, MessageForPage(error));
    } catch (...) {
        FailRequest(handler, id, "Unknown error");
    }
}

void TSubscriberManager::AnswerOneShot(const std::string& id, TReplyBuilder build, const boost::json::value& data) {
    // The request's "data" is meant to be an object; anything else reads as
    // an empty one, so every member counts as absent.
    const boost::json::object noMembers;
    const boost::json::object* members = data.if_object();
    try {
        // The reply may share the request's memory with the data: both go before this returns.
        SendReply(id, build(TMiscRequest{members ? *members : noMembers, this, data.storage()}));
    } catch (const std::exception& error) {
        SendErrorReply(id, MessageForPage(error));
    } catch (...) {
        SendErrorReply(id, "Unknown error");
    }
    SendText(BuildMessage(id, kTypeMessage, nullptr, true));
}

void TSubscriberManager::PassFollowUp(const THandlerPtr& handler, TFollowUpValue value) {
    try {
        handler->OnData(value);
    } catch (const std::exception& error) {
        FailRequest(handler, handler->Id(), MessageForPage(error));
    } catch (...) {
        FailRequest(handler, handler->Id(), "Unknown error");
    }
}

void TSubscriberManager::FailRequest(const THandlerPtr& handler, const std::string& id,
                                     const std::string& message) {
    if (handler && handler->IsFinished()) {
        // The page already has the closing message; an error after it would
        // reach no request.
        log_->error("Job ID {}\r\nAdditional info: {}", id, message);
        return;
    }
    SendErrorReply(id, message);
    if (handler) {
        handler->Finish();
    } else {
        CloseSubscription(id);
    }
}

void TSubscriberManager::SendText(std::string text) {
    std::lock_guard lock(sendMutex_);
    if (!closing_ && connection_) {
        connection_->SendText(std::move(text));
    }
}

void TSubscriberManager::SendFrame(std::string frame) {
    std::lock_guard lock(sendMutex_);
    if (!closing_ && connection_) {
        connection_->SendBinary(std::move(frame));
    }
}

std::size_t TSubscriberManager::UnsentBytes() const {
    std::lock_guard lock(sendMutex_);
    return connection_ ? connection_->QueuedBytes() : 0;
}

void TSubscriberManager::FreeRetired() {
    std::vector<THandlerPtr> retired;
    {
        std::lock_guard lock(retiredMutex_);
        retired.swap(retired_);
    }
    // Released here, outside the lock: a handler's destructor may finish or
    // reply, and those take the retired lock again.
    retired.clear();
}

void TSubscriberManager::ReleaseAll() {
    {
        std::lock_guard lock(sendMutex_);
        closing_ = true;
        connection_.reset();
    }
    FreeRetired();
    for (;;) {
        THandlerPtr handler;
        {
            std::lock_guard lock(mapMutex_);
            if (handlers_.empty()) {
                break;
            }
            handler = std::move(handlers_.begin()->second);
            handlers_.erase(handlers_.begin());
        }
        handler.reset();
    }
    FreeRetired();
}

}  // namespace kalv::server
