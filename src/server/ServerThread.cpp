// The listening thread and the connection threads. This is the one unit that
// instantiates Asio and Beast templates (their sources live in BeastImpl.cpp);
// everything else talks to it through ServerThread.h.
#include "server/ServerThread.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/core/demangle.hpp>
#include <openssl/err.h>
#include <spdlog/spdlog.h>

#include "core/AppUtils.h"
#include "server/ClientFrames.h"
#include "server/ErrorReporter.h"
#include "server/HeldBackSocket.h"
#include "server/MessageBuffer.h"
#include "server/OriginCheck.h"
#include "server/ReadAheadStream.h"
#include "server/ServerFrames.h"

namespace kalv::server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kFirstByteTimeout = 2000ms;
constexpr auto kHandshakeTimeout = 10000ms;
constexpr int kHandshakeTimeoutSeconds = 10;
constexpr auto kGracefulCloseTimeout = 3000ms;
constexpr auto kBindRetryDelay = 100ms;
constexpr auto kAcceptRetryDelay = 50ms;
constexpr auto kStopWait = 15000ms;
constexpr auto kStopPumpStep = 20ms;
constexpr std::size_t kReadChunk = 64 * 1024;
// Once a message is under way, its room is made (TMessageBuffer::ExpectMore):
// the rest is read in larger pieces, each read no more than the frame still holds.
constexpr std::size_t kLargeReadChunk = 1024 * 1024;
constexpr std::size_t kWriteFrameSize = 64 * 1024;
constexpr std::uint32_t kMaxUpgradeBody = 64 * 1024;
constexpr std::uint16_t kCloseRefused = 403;  // not an RFC 6455 code, but what pages of this service expect

// Every layer above writes through this one: see HeldBackSocket.h.
using TSocket = THeldBackSocket;
using TPlainStream = TSocket;
using TTlsStream = net::ssl::stream<TSocket>;

std::string ClassName(const std::exception& e) { return boost::core::demangle(typeid(e).name()); }

// "hh:nn:ss.zzz" in local time.
std::string TimeOfDay() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return text;
}

// What every connection of one listener shares.
struct TConnectionShared {
    TServerSettings settings;
    TServerEvents events;
    TErrorReporter errors;                   // over events.OnLog
    std::shared_ptr<net::ssl::context> tls;  // none when no certificate was given
};

class THTTPSServerThread;

// Live connection threads. Stop() terminates them all and waits for the list
// to empty; after that no thread is added.
class TSessionRegistry {
public:
    bool Add(const std::shared_ptr<THTTPSServerThread>& thread) {
        std::lock_guard lock(mutex_);
        if (closing_) {
            return false;
        }
        threads_.push_back(thread);
        return true;
    }
    void Remove(const THTTPSServerThread* thread) {
        std::lock_guard lock(mutex_);
        std::erase_if(threads_, [thread](const auto& t) { return t.get() == thread; });
        emptied_.notify_all();
    }
    std::size_t Count() const {
        std::lock_guard lock(mutex_);
        return threads_.size();
    }
    void TerminateAll();
    bool WaitEmpty(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return emptied_.wait_for(lock, timeout, [this] { return threads_.empty(); });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable emptied_;
    std::vector<std::shared_ptr<THTTPSServerThread>> threads_;
    bool closing_ = false;
};

// State of one connection that outlives its phases. Used on the connection
// thread only.
struct TConnectionContext {
    std::shared_ptr<const TConnectionShared> shared;
    std::uint8_t activity = 0;
    bool terminating = false;
    net::io_context ioc{1};

    // The phase that runs now installs how it is ended. A request to end that
    // came while no phase could take it (between two phases) is acted on here.
    void OnTerminate(std::function<void()> stop) {
        stopPhase_ = std::move(stop);
        if (terminating && stopPhase_) {
            stopPhase_();
        }
    }
    void Terminate() {
        terminating = true;
        if (stopPhase_) {
            stopPhase_();
        }
    }
    void ForgetPhase() { stopPhase_ = nullptr; }

    const TErrorReporter& Errors() const { return shared->errors; }
    void SetActivity(std::uint8_t value) {
        activity = value;
        if (shared->events.OnListening) {
            shared->events.OnListening(value);
        }
    }

private:
    std::function<void()> stopPhase_;
};

// The TLS layer failed; the connection is closed after this line.
void LogTlsError(const TConnectionContext& ctx, std::string_view label, beast::error_code ec, bool webSocketActive,
                 std::size_t pending) {
    const bool ssl = ec.category() == net::error::get_ssl_category();
    const int code = ssl ? ERR_GET_REASON(static_cast<unsigned long>(ec.value())) : ec.value();
    // Reasons from SSL_AD_REASON_OFFSET up are alerts that the peer sent.
    const bool remote = ssl && code >= SSL_AD_REASON_OFFSET;
    const auto flag = [](bool value) { return value ? "true" : "false"; };
    ctx.Errors().ReportLine("[" + TimeOfDay() + "] SSL Error - Code: " + std::to_string(code) +
                            ", Fatal: true, Remote: " + flag(remote) + ", WSActive: " + flag(webSocketActive) +
                            ", Status: " + std::to_string(ctx.activity) + ", PendingCount: " + std::to_string(pending));
    ctx.Errors().Report(label, ec);
}

// One outgoing message, or the closing handshake, in the order queued. Sent
// stands for frames already written below the WebSocket layer, some of them
// still waiting for room in the socket.
struct TPendingMessage {
    enum class TKind { Text, Binary, Close, Sent };
    TKind kind = TKind::Text;
    std::string data;  // payload, or the close reason
    std::uint16_t code = 0;
};

class TWebSocketSessionBase {
public:
    virtual ~TWebSocketSessionBase() = default;
    virtual void Queue(TPendingMessage message) = 0;
    // Several messages at once: they may leave in one segment. Takes them all
    // and leaves the vector empty, its room kept for the next ones.
    virtual void QueueAll(std::vector<TPendingMessage>& messages) = 0;
};

// The dispatcher's handle on its connection. Any thread may send: the message
// is posted to the connection thread and queued there in the order posted.
// Once the session has ended, sends are dropped.
class TConnectionLink final : public IConnection {
public:
    TConnectionLink(net::io_context::executor_type executor, std::weak_ptr<TWebSocketSessionBase> session,
                    bool secure, std::string origin, std::shared_ptr<const std::atomic<std::size_t>> sessionQueued)
        : executor_(executor), session_(std::move(session)), secure_(secure), origin_(std::move(origin)),
          sessionQueued_(std::move(sessionQueued)) {}

    void SendText(std::string text) override { Post({TPendingMessage::TKind::Text, std::move(text), 0}); }
    void SendBinary(std::string bytes) override { Post({TPendingMessage::TKind::Binary, std::move(bytes), 0}); }
    void Close(std::uint16_t code, std::string reason) override {
        Post({TPendingMessage::TKind::Close, std::move(reason), code});
    }
    bool IsSecure() const override { return secure_; }
    std::string Origin() const override { return origin_; }
    bool IsConnected() const override {
        std::lock_guard outboxLock(outbox_->mutex);
        return outbox_->open;
    }
    std::size_t QueuedBytes() const override {
        std::lock_guard outboxLock(outbox_->mutex);
        return outbox_->bytes + sessionQueued_->load(std::memory_order_relaxed);
    }

    // The session has ended; its io_context may go away after this returns.
    void Shut() {
        std::lock_guard outboxLock(outbox_->mutex);
        outbox_->open = false;
    }

    // While the connection thread hands a message to the dispatcher, what the
    // dispatcher sends from that thread stays in the outbox: the session takes
    // it all at the end, so that a reply and its closing message go out
    // together, without a trip through the io_context in between.
    void BeginDelivery() {
        std::lock_guard outboxLock(outbox_->mutex);
        outbox_->deliveringThread = std::this_thread::get_id();
    }
    // Swaps the outbox with `taken` (empty): the two vectors take turns, so
    // neither is allocated again request after request.
    void EndDelivery(std::vector<TPendingMessage>& taken) {
        std::lock_guard outboxLock(outbox_->mutex);
        outbox_->deliveringThread = {};
        outbox_->bytes = 0;
        taken.swap(outbox_->messages);
    }

private:
    // Messages wait here, not inside the posted handlers: asio runs a handler
    // posted from the connection thread itself only after the running one, so
    // behind handlers other threads posted meanwhile, and a reply sent while a
    // request is processed could leave after a later one from another thread.
    // Its lock also keeps the session's end and a send apart: once Shut has
    // returned, nothing is posted to the io_context any more.
    struct TOutbox {
        std::mutex mutex;
        bool open = true;
        std::vector<TPendingMessage> messages;
        std::size_t bytes = 0;  // of the messages
        bool drainPosted = false;
        std::thread::id deliveringThread;
    };

    void Post(TPendingMessage message) {
        std::lock_guard outboxLock(outbox_->mutex);
        if (!outbox_->open) {
            return;
        }
        outbox_->bytes += message.data.size();
        outbox_->messages.push_back(std::move(message));
        if (outbox_->drainPosted || outbox_->deliveringThread == std::this_thread::get_id()) {
            return;
        }
        outbox_->drainPosted = true;
        net::post(executor_, [session = session_, outbox = outbox_] {
            std::vector<TPendingMessage> messages;
            {
                std::lock_guard drainLock(outbox->mutex);
                outbox->drainPosted = false;
                outbox->bytes = 0;
                messages.swap(outbox->messages);
            }
            if (auto live = session.lock(); live && !messages.empty()) {
                live->QueueAll(messages);
            }
        });
    }

    std::shared_ptr<TOutbox> outbox_ = std::make_shared<TOutbox>();
    net::io_context::executor_type executor_;
    std::weak_ptr<TWebSocketSessionBase> session_;
    bool secure_;
    std::string origin_;
    std::shared_ptr<const std::atomic<std::size_t>> sessionQueued_;  // what the session's queue holds
};

template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TTlsStream>;

// Asio has OpenSSL free a connection's record buffers after every read and
// write (SSL_MODE_RELEASE_BUFFERS): two allocations of about 17 KiB per
// request, too large for the thread's own cache, so each takes the lock of a
// malloc arena that every connection thread shares (the process keeps few
// arenas). Kept instead, they cost those 34 KiB per open TLS connection.
TTlsStream MakeTlsStream(tcp::socket socket, net::ssl::context& tls) {
    TTlsStream stream(TSocket(std::move(socket)), tls);
    SSL_clear_mode(stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    return stream;
}

template <class Stream>
void CloseSocket(const TConnectionContext& ctx, Stream& stream) {
    beast::error_code ec;
    beast::get_lowest_layer(stream).close(ec);
    ctx.Errors().Report("Socket close", ec);
}

// Third phase: the open WebSocket. Runs the origin check, then reads whole
// messages for the dispatcher and writes the queue, one write in flight.
template <class Stream>
class TWebSocketSession final : public TWebSocketSessionBase,
                                public std::enable_shared_from_this<TWebSocketSession<Stream>> {
public:
    TWebSocketSession(TConnectionContext& ctx, Stream&& stream, http::request<http::string_body> request,
                      std::string origin, std::string path)
        : ctx_(ctx), ws_(std::move(stream)), forceClose_(ctx.ioc), request_(std::move(request)),
          origin_(std::move(origin)), path_(std::move(path)) {}

    ~TWebSocketSession() override { Finish(); }

    void Run() {
        ws_.read_message_max(ctx_.shared->settings.maxMessageSize);
        // Long messages leave in frames of this size rather than Beast's 4 KiB.
        ws_.write_buffer_bytes(kWriteFrameSize);
        ws_.set_option(websocket::stream_base::timeout{kGracefulCloseTimeout, websocket::stream_base::none(), false});
        ws_.async_accept(request_, [self = this->shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
    }

    void Queue(TPendingMessage message) override {
        std::vector<TPendingMessage> one;
        one.push_back(std::move(message));
        QueueAll(one);
    }

    void QueueAll(std::vector<TPendingMessage>& messages) override {
        const bool writing = !queue_.empty();
        for (TPendingMessage& message : messages) {
            if (ended_ || closeQueued_) {
                break;
            }
            closeQueued_ = message.kind == TPendingMessage::TKind::Close;
            queuedBytes_ += message.data.size();
            publishedQueued_->store(queuedBytes_, std::memory_order_relaxed);
            queue_.push_back(std::move(message));
        }
        messages.clear();
        if (!writing && !queue_.empty()) {
            WriteFront();
        }
    }

private:
    void OnAccept(beast::error_code ec) {
        if (ec) {
            ctx_.Errors().Report("WebSocket accept", ec);
            return;
        }
        ctx_.OnTerminate([weak = this->weak_from_this()] {
            if (auto self = weak.lock()) {
                self->Terminate();
            }
        });
        link_ = std::make_shared<TConnectionLink>(ctx_.ioc.get_executor(), this->weak_from_this(), kIsTls<Stream>,
                                                  origin_, publishedQueued_);
        ReadNext();
        Admit(CheckOrigin());
    }

    std::optional<TOriginVerdict> CheckOrigin() {
        const auto& check = ctx_.shared->events.OnCheckOrigin;
        if (!check) {
            return TOriginVerdict{};
        }
        // A peer already gone has no addresses: the check sees empty ones and
        // its answer never reaches anyone.
        beast::error_code ec;
        const auto remote = beast::get_lowest_layer(ws_).remote_endpoint(ec);
        ctx_.Errors().Report("Origin check, peer address", ec);
        const auto local = beast::get_lowest_layer(ws_).local_endpoint(ec);
        ctx_.Errors().Report("Origin check, local address", ec);
        try {
            return check(TOriginRequest{origin_, path_, remote.port(), link_, local.address().to_string(),
                                        local.port(), remote.address().to_string()});
        } catch (const std::exception& e) {
            ctx_.Errors().ReportLine("[Execute EXCEPTION] " + ClassName(e) + " \u2014 " + e.what());
            return std::nullopt;
        }
    }

    void Admit(std::optional<TOriginVerdict> verdict) {
        if (!verdict) {
            Queue({TPendingMessage::TKind::Close, {}, static_cast<std::uint16_t>(websocket::close_code::internal_error)});
            return;
        }
        if (!verdict->admitted) {
            Queue({TPendingMessage::TKind::Close, {}, kCloseRefused});
            return;
        }
        dispatcher_ = std::move(verdict->dispatcher);
        if (!verdict->reply.empty()) {
            Queue({TPendingMessage::TKind::Text, std::move(verdict->reply), 0});
        }
        if (IsQueryPath(path_)) {
            Queue({TPendingMessage::TKind::Close, {}, static_cast<std::uint16_t>(websocket::close_code::normal)});
        }
    }

    // Small whole messages, and binary messages of one frame, are taken
    // straight from what the connection reads (ReadAheadStream.h); Beast reads
    // everything else, and the peer's answer to a closing handshake.
    void ReadNext() {
        if (ownFrame_.left > 0) {
            return ReadOwnFrame();
        }
        if (beastReads_) {
            return BeastReadNext();
        }
        ReadOwn();
    }

    void BeastReadNext() {
        ws_.async_read_some(readBuffer_, readBuffer_.size() > 0 ? kLargeReadChunk : kReadChunk,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
    }

    // Delivers the messages already read, as long as each is one the
    // connection takes itself, then reads the stream: one receive for each
    // wait, no operation of Beast's around it.
    void ReadOwn() {
        auto& stream = ws_.next_layer();
        TReadAhead& readAhead = stream.ReadAhead();
        while (!readAhead.Empty() && beast::get_lowest_layer(ws_).is_open()) {
            if (auto message = TakeSmallMessage(readAhead.Bytes(), MessageLimit())) {
                readAhead.Consume(message->frameSize);
                NoteReceiving(message->text);
                Deliver(message->text, std::move(message->payload));
            } else if (const auto frame = OwnBinaryFrame(readAhead.Bytes(), MessageLimit())) {
                BeginOwnFrame(*frame);
            } else {
                beastReads_ = true;
                return BeastReadNext();
            }
            if (!MayReadOn()) {
                return;
            }
            if (ownFrame_.left > 0) {
                return ReadOwnFrame();
            }
            if (beastReads_) {
                return BeastReadNext();  // the request began the closing handshake: Beast reads the answer
            }
        }
        ownReadPending_ = true;
        stream.ReadMore([self = this->shared_from_this()](beast::error_code ec) { self->OnOwnRead(ec); });
    }

    void OnOwnRead(beast::error_code ec) {
        ownReadPending_ = false;
        if (ec && !(closeWaitsForRead_ && ec == net::error::operation_aborted)) {
            return EndOnReadError(ec);
        }
        if (std::exchange(closeWaitsForRead_, false)) {
            return HandOverForClose();
        }
        ReadOwn();
    }

    // A binary message in one frame, however long: its payload goes straight
    // into the message buffer, sized once, and is unmasked there as it comes,
    // without Beast. What the read-ahead holds of it is taken first.
    void BeginOwnFrame(const TClientFrameHeader& header) {
        TReadAhead& readAhead = ws_.next_layer().ReadAhead();
        readAhead.Consume(header.headerSize);
        ownFrame_ = {header.payloadSize, 0, header.mask};
        NoteReceiving(false);
        readBuffer_.ExpectMore(header.payloadSize);
        const std::string_view here = readAhead.Bytes().substr(0, header.payloadSize);
        char* const room = static_cast<char*>(readBuffer_.prepare(here.size())[0].data());
        std::memcpy(room, here.data(), here.size());
        readAhead.Consume(here.size());
        KeepOwnFrameBytes(room, here.size());
    }

    // The rest of the frame, read from the stream below the read-ahead, never
    // past the frame's end.
    void ReadOwnFrame() {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(ownFrame_.left, kLargeReadChunk));
        const auto room = readBuffer_.prepare(chunk)[0];
        ownReadPending_ = true;
        ws_.next_layer().next_layer().async_read_some(
            room, [self = this->shared_from_this(), at = static_cast<char*>(room.data())](beast::error_code ec,
                                                                                         std::size_t read) {
                self->OnOwnFrameRead(ec, at, read);
            });
    }

    void OnOwnFrameRead(beast::error_code ec, char* at, std::size_t read) {
        ownReadPending_ = false;
        if (ec && !(closeWaitsForRead_ && ec == net::error::operation_aborted)) {
            return EndOnReadError(ec);
        }
        KeepOwnFrameBytes(at, read);
        if (std::exchange(closeWaitsForRead_, false)) {
            return HandOverForClose();
        }
        if (MayReadOn()) {
            ReadNext();
        }
    }

    // Unmasks what was read into the message buffer and keeps it; the message
    // is handed on once its last byte is here.
    void KeepOwnFrameBytes(char* at, std::size_t bytes) {
        Unmask(at, bytes, ownFrame_.mask, ownFrame_.done);
        readBuffer_.commit(bytes);
        ownFrame_.done += bytes;
        ownFrame_.left -= bytes;
        if (ownFrame_.left == 0) {
            Deliver(false, readBuffer_.Take());
        }
    }

    // The closing handshake goes first: a message the connection was reading
    // itself is given up, the rest of its frame dropped as it arrives (the
    // dispatcher could no longer answer it), and Beast reads the peer's answer.
    void GiveUpOwnFrame() {
        if (ownFrame_.left == 0) {
            return;
        }
        ws_.next_layer().ReadAhead().Skip(ownFrame_.left);
        ownFrame_ = {};
        readBuffer_.Take();
    }

    // The connection's own read has made way for the closing handshake.
    void HandOverForClose() {
        GiveUpOwnFrame();
        beastReads_ = true;
        BeastReadNext();
        WriteFront();
    }

    std::uint64_t MessageLimit() const {
        const std::size_t limit = ws_.read_message_max();
        return limit == 0 ? std::numeric_limits<std::uint64_t>::max() : limit;
    }

    void NoteReceiving(bool text) {
        if (!text && ctx_.activity != kStatusReceiving) {
            ctx_.SetActivity(kStatusReceiving);
        }
    }

    void EndOnReadError(beast::error_code ec) {
        if (ec.category() == net::error::get_ssl_category()) {
            LogTlsError(ctx_, "TLS read", ec, true, queue_.size());
        } else {
            ctx_.Errors().Report("WebSocket read", ec);
        }
        Finish();
    }

    void OnRead(beast::error_code ec) {
        if (ec) {
            return EndOnReadError(ec);
        }
        NoteReceiving(ws_.got_text());
        if (ws_.is_message_done()) {
            Deliver(ws_.got_text(), readBuffer_.Take());
            // Beast was given whole frames only: the next message may be one
            // the connection takes itself, unless a closing handshake is on its way.
            beastReads_ = closeQueued_ || !ws_.next_layer().ReadAhead().AtFrameBoundary();
        } else {
            // Beast knows how much of the current frame is still to come.
            readBuffer_.ExpectMore(ws_.read_size_hint(kReadChunk));
        }
        if (MayReadOn()) {
            ReadNext();
        }
    }

    // A page that does not read its replies gets no more of its requests
    // read, as a blocking send would stop it: the replies cannot pile up.
    // Nor while written frames wait for room: Beast, reading, could answer
    // a ping in between.
    bool MayReadOn() {
        if (ended_) {
            return false;
        }
        if (OutboxOver(1) || flushing_) {
            readPaused_ = true;
            return false;
        }
        return true;
    }

    // Whether the queue holds more than 1/divisor of its byte or message limit.
    bool OutboxOver(std::size_t divisor) const {
        const TServerSettings& settings = ctx_.shared->settings;
        return queuedBytes_ > settings.outboxLimitBytes / divisor ||
               queue_.size() > settings.outboxLimitMessages / divisor;
    }

    // Reading goes on once the queue has drained to half its limits.
    void ResumeReadingWhenDrained() {
        if (readPaused_ && !OutboxOver(2) && !flushing_ && !ended_) {
            readPaused_ = false;
            ReadNext();
        }
    }

    // A whole message, however many frames it came in: a small one the
    // connection took itself, or one from the message buffer.
    void Deliver(bool text, std::string message) {
        if (text) {
            return PassToDispatcher(message.empty(), [&] { dispatcher_->HandleTextMessage(message); });
        }
        Deliver(false, TSharedBytes(std::make_shared<const std::string>(std::move(message))));
    }
    void Deliver(bool text, TSharedBytes message) {
        if (text) {
            return PassToDispatcher(message.empty(), [&] { dispatcher_->HandleTextMessage(message.View()); });
        }
        ctx_.SetActivity(kStatusListening);
        PassToDispatcher(message.empty(), [&] { dispatcher_->HandleBinaryMessage(std::move(message)); });
    }

    // Hands a message to the dispatcher (handle calls it) and sends what the
    // dispatcher sent meanwhile.
    template <class Handle>
    void PassToDispatcher(bool empty, Handle handle) {
        if (!dispatcher_ || empty) {
            return;
        }
        link_->BeginDelivery();
        try {
            handle();
        } catch (const std::exception& e) {
            ctx_.Errors().ReportLine("[Execute EXCEPTION] " + ClassName(e) + " \u2014 " + e.what());
            link_->EndDelivery(delivered_);
            QueueAll(delivered_);
            Queue({TPendingMessage::TKind::Close, {}, static_cast<std::uint16_t>(websocket::close_code::internal_error)});
            return;
        }
        link_->EndDelivery(delivered_);
        SendOrQueue(delivered_);
    }

    // What a request sent, when nothing else is on its way out, is framed here
    // and leaves in one non-blocking send (one TLS write on wss): no
    // asynchronous operation at all when the socket takes it, as it nearly
    // always does. The rest (the closing handshake, large messages, anything
    // behind a write under way) goes through the queue and Beast.
    void SendOrQueue(std::vector<TPendingMessage>& messages) {
        if (!CanSendAtOnce(messages)) {
            return QueueAll(messages);
        }
        frames_.clear();
        for (const TPendingMessage& message : messages) {
            AppendServerFrame(frames_, message.kind == TPendingMessage::TKind::Text, message.data);
        }
        messages.clear();
        auto& socket = beast::get_lowest_layer(ws_);
        beast::error_code ec;
        net::write(ws_.next_layer(), net::buffer(frames_), ec);  // collected by the socket, not yet sent
        const bool left = !ec && socket.SendCollected(ec);
        if (ec) {
            // The stream is broken (on wss perhaps mid-record): the read that
            // follows sees the closed socket and ends the session.
            ctx_.Errors().Report("WebSocket write", ec);
            CloseSocket(ctx_, ws_);
            return;
        }
        if (left) {
            flushing_ = true;
            queue_.push_back({TPendingMessage::TKind::Sent, {}, 0});
            WriteFront();
        }
    }

    bool CanSendAtOnce(const std::vector<TPendingMessage>& messages) const {
        if (messages.empty() || !queue_.empty() || closeQueued_ || ended_ || !ws_.is_open() ||
            !beast::get_lowest_layer(ws_).HoldsNothing()) {
            return false;
        }
        std::size_t bytes = 0;
        for (const TPendingMessage& message : messages) {
            if (message.kind != TPendingMessage::TKind::Text && message.kind != TPendingMessage::TKind::Binary) {
                return false;
            }
            bytes += message.data.size();
        }
        return bytes <= kHeldBackBytes;
    }

    // Whether the message after the front is small enough, with the front,
    // to be held back for.
    bool MoreFollowsFront() const {
        return queue_.size() > 1 && queue_[1].kind != TPendingMessage::TKind::Close &&
               queue_[0].data.size() + queue_[1].data.size() <= kHeldBackBytes;
    }

    void WriteFront() {
        auto& message = queue_.front();
        auto self = this->shared_from_this();
        if (message.kind == TPendingMessage::TKind::Sent) {
            beast::get_lowest_layer(ws_).FlushCollected([self](beast::error_code ec) { self->OnWrite(ec); });
            return;
        }
        beast::get_lowest_layer(ws_).SetMoreFollows(message.kind != TPendingMessage::TKind::Close && MoreFollowsFront());
        if (message.kind == TPendingMessage::TKind::Close) {
            if (ownReadPending_) {
                // Beast reads the peer's answer: the connection's own read
                // makes way first, and OnOwnRead comes back here.
                closeWaitsForRead_ = true;
                beast::error_code ec;
                beast::get_lowest_layer(ws_).cancel(ec);
                ctx_.Errors().Report("WebSocket read cancel", ec);
                return;
            }
            GiveUpOwnFrame();  // its reading was paused
            beastReads_ = true;
            websocket::close_reason reason;
            reason.code = message.code;
            reason.reason = message.data;
            ws_.async_close(reason, [self](beast::error_code ec) {
                self->ctx_.Errors().Report("WebSocket close", ec);
                self->ClearQueue();
            });
            return;
        }
        ws_.text(message.kind == TPendingMessage::TKind::Text);
        ws_.async_write(net::buffer(message.data), [self](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
    }

    void OnWrite(beast::error_code ec) {
        if (ec) {
            ctx_.Errors().Report("WebSocket write", ec);
            // The read side sees the same failure and ends the session; a
            // paused one reads again to see it.
            ClearQueue();
            if (readPaused_ && !ended_) {
                readPaused_ = false;
                ReadNext();
            }
            return;
        }
        queuedBytes_ -= queue_.front().data.size();
        publishedQueued_->store(queuedBytes_, std::memory_order_relaxed);
        if (queue_.front().kind == TPendingMessage::TKind::Sent) {
            flushing_ = false;
        }
        queue_.pop_front();
        if (!queue_.empty()) {
            WriteFront();
        }
        ResumeReadingWhenDrained();
    }

    void ClearQueue() {
        queue_.clear();
        queuedBytes_ = 0;
        publishedQueued_->store(0, std::memory_order_relaxed);
        flushing_ = false;
    }

    // Closing handshake with 1001; a peer that stops reading cannot hold the
    // connection open past the graceful-close time.
    void Terminate() {
        Queue({TPendingMessage::TKind::Close, {}, static_cast<std::uint16_t>(websocket::close_code::going_away)});
        forceClose_.expires_after(kGracefulCloseTimeout);
        forceClose_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (!ec) {
                CloseSocket(self->ctx_, self->ws_);
            } else {
                self->ctx_.Errors().Report("Closing handshake timer", ec);
            }
        });
    }

    void Finish() {
        if (ended_) {
            return;
        }
        ended_ = true;
        forceClose_.cancel();
        if (link_) {
            link_->Shut();
        }
        if (auto dispatcher = std::move(dispatcher_)) {
            try {
                dispatcher->ConnectionClosed();
            } catch (const std::exception& e) {
                ctx_.Errors().Report("OnClose failed", e.what(), TErrorWeight::Serious);
            }
        }
    }

    TConnectionContext& ctx_;
    websocket::stream<TReadAheadStream<Stream>> ws_;
    net::steady_timer forceClose_;
    http::request<http::string_body> request_;
    std::string origin_;
    std::string path_;
    std::shared_ptr<TConnectionLink> link_;
    std::shared_ptr<IMessageHandler> dispatcher_;
    TMessageBuffer readBuffer_;
    std::vector<TPendingMessage> delivered_;  // what one request sent, on its way into queue_
    std::string frames_;                      // what one request sent, framed: kept for its room
    std::deque<TPendingMessage> queue_;
    std::size_t queuedBytes_ = 0;  // of the messages in queue_
    // The same, for other threads: producers that can wait hold back while it is large.
    std::shared_ptr<std::atomic<std::size_t>> publishedQueued_ = std::make_shared<std::atomic<std::size_t>>(0);
    bool readPaused_ = false;      // the queue is over its limit, or frames wait for room: no read is pending
    bool beastReads_ = false;           // else the connection reads small whole messages, and ownFrame_, itself
    bool ownReadPending_ = false;       // the connection's own read of its stream
    bool closeWaitsForRead_ = false;    // a closing handshake waits for that read to be cancelled
    // The binary message the connection is reading itself, while left > 0.
    struct TOwnFrame {
        std::uint64_t left = 0;  // payload bytes still to come
        std::uint64_t done = 0;  // payload bytes received
        std::array<char, 4> mask{};
    } ownFrame_;
    bool flushing_ = false;        // frames written below wait for room in the socket (queue_ front: Sent)
    bool closeQueued_ = false;
    bool ended_ = false;
};

// Second phase: TLS handshake (when on) and the upgrade request, under the
// handshake watchdog. Hands the stream to the WebSocket session.
template <class Stream>
class THandshakePhase final : public std::enable_shared_from_this<THandshakePhase<Stream>> {
public:
    THandshakePhase(TConnectionContext& ctx, Stream&& stream)
        : ctx_(ctx), stream_(std::move(stream)), watchdog_(ctx.ioc) {}

    void Run() {
        auto self = this->shared_from_this();
        ctx_.OnTerminate([weak = this->weak_from_this()] {
            if (auto phase = weak.lock()) {
                CloseSocket(phase->ctx_, phase->stream_);
            }
        });
        watchdog_.expires_after(kHandshakeTimeout);
        watchdog_.async_wait([self](beast::error_code ec) { self->OnWatchdog(ec); });
        if constexpr (kIsTls<Stream>) {
            stream_.async_handshake(net::ssl::stream_base::server,
                                    [self](beast::error_code ec) { self->OnTlsHandshake(ec); });
        } else {
            ReadRequest();
        }
    }

private:
    void OnWatchdog(beast::error_code ec) {
        if (ec) {
            ctx_.Errors().Report("Handshake watchdog", ec);  // cancelled: the request came in time
            return;
        }
        watchdogFired_ = true;
        ctx_.Errors().ReportLine(std::string(kLogHandshakeStalledPrefix) + std::to_string(kHandshakeTimeoutSeconds) +
                                 " s (incomplete handshake): connection closed.");
        CloseSocket(ctx_, stream_);
    }

    void OnTlsHandshake(beast::error_code ec) {
        if (ec) {
            if (!watchdogFired_ && ec != net::error::operation_aborted) {
                LogTlsError(ctx_, "TLS handshake", ec, false, 0);
            }
            watchdog_.cancel();
            CloseSocket(ctx_, stream_);
            return;
        }
        ReadRequest();
    }


    void ReadRequest() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(ctx_.shared->settings.maxHeaderSize));
        parser_->body_limit(kMaxUpgradeBody);
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnRequest(ec); });
    }

    void OnRequest(beast::error_code ec) {
        watchdog_.cancel();
        if (ec) {
            // After the watchdog, its own line has said why.
            if (!watchdogFired_) {
                ctx_.Errors().Report("Upgrade request read", ec);
            }
            CloseSocket(ctx_, stream_);
            return;
        }
        auto request = parser_->release();
        std::string path = GetRequestPath(request.target());
        request.target(path);
        // The first Origin field, its name compared without regard to case; the
        // parser has already trimmed the value.
        const auto originField = request.find(http::field::origin);
        std::string origin = originField == request.end() ? std::string() : std::string(originField->value());
        if (origin.empty()) {
            return Refuse(http::status::forbidden);
        }
        if (!websocket::is_upgrade(request)) {
            return Refuse(http::status::bad_request);
        }
        std::make_shared<TWebSocketSession<Stream>>(ctx_, std::move(stream_), std::move(request), std::move(origin),
                                                    std::move(path))
            ->Run();
    }

    void Refuse(http::status status) {
        response_.result(status);
        response_.version(11);
        response_.keep_alive(false);
        response_.prepare_payload();
        http::async_write(stream_, response_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            self->ctx_.Errors().Report("Refusal write", ec);
            beast::get_lowest_layer(self->stream_).shutdown(tcp::socket::shutdown_send, ec);
            self->ctx_.Errors().Report("Refusal shutdown", ec);
            CloseSocket(self->ctx_, self->stream_);
        });
    }

    TConnectionContext& ctx_;
    Stream stream_;
    net::steady_timer watchdog_;
    bool watchdogFired_ = false;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
};

// First phase: wait for the first byte, look at it without taking it, and
// choose TLS, plain HTTP or the instance protocol.
class TFirstByteSniffer final : public std::enable_shared_from_this<TFirstByteSniffer> {
public:
    TFirstByteSniffer(TConnectionContext& ctx, tcp::socket socket, bool mainPort)
        : ctx_(ctx), socket_(std::move(socket)), timer_(ctx.ioc), mainPort_(mainPort) {}

    void Run() {
        auto self = shared_from_this();
        ctx_.OnTerminate([weak = weak_from_this()] {
            if (auto sniffer = weak.lock()) {
                CloseSocket(sniffer->ctx_, sniffer->socket_);
            }
        });
        // Nothing within the time: closed without a log line.
        timer_.expires_after(kFirstByteTimeout);
        timer_.async_wait([self](beast::error_code ec) {
            if (!ec) {
                CloseSocket(self->ctx_, self->socket_);
            } else {
                self->ctx_.Errors().Report("First byte timer", ec);
            }
        });
        socket_.async_wait(tcp::socket::wait_read, [self](beast::error_code ec) { self->OnReadable(ec); });
    }

private:
    void OnReadable(beast::error_code ec) {
        timer_.cancel();
        if (ec) {
            ctx_.Errors().Report("First byte wait", ec);
            return;
        }
        std::uint8_t firstByte = 0;
        // Peeked, so the TLS or HTTP layer still reads it. A peer that hung up
        // before sending anything has nothing to peek (end of file).
        if (socket_.receive(net::buffer(&firstByte, 1), tcp::socket::message_peek, ec) != 1 || ec) {
            ctx_.Errors().Report("First byte read", ec);
            CloseSocket(ctx_, socket_);
            return;
        }
        const bool useTls = ctx_.shared->settings.useTls;
        switch (mainPort_ ? ClassifyMainPortFirstByte(firstByte) : ClassifyWorkerFirstByte(firstByte, useTls)) {
            case TConnectionKind::Tls:
                if (!ctx_.shared->tls) {
                    CloseSocket(ctx_, socket_);
                    return;
                }
                std::make_shared<THandshakePhase<TTlsStream>>(ctx_, MakeTlsStream(std::move(socket_), *ctx_.shared->tls))
                    ->Run();
                return;
            case TConnectionKind::PlainHttp:
                std::make_shared<THandshakePhase<TPlainStream>>(ctx_, TSocket(std::move(socket_)))->Run();
                return;
            case TConnectionKind::InstanceProtocol:
                if (const auto& handler = ctx_.shared->events.OnInstanceConnection) {
                    handler(socket_.release());
                } else {
                    CloseSocket(ctx_, socket_);
                }
                return;
            case TConnectionKind::TlsWithoutTls:
                ctx_.Errors().ReportLine(std::string(kLogTlsWithoutTls));
                CloseSocket(ctx_, socket_);
                return;
            case TConnectionKind::Refused:
                CloseSocket(ctx_, socket_);
                return;
        }
    }

    TConnectionContext& ctx_;
    tcp::socket socket_;
    net::steady_timer timer_;
    bool mainPort_;
};

// One accepted connection: its own thread running its own io_context, from
// the first byte to the close.
class THTTPSServerThread final : public std::enable_shared_from_this<THTTPSServerThread> {
public:
    THTTPSServerThread(std::shared_ptr<const TConnectionShared> shared, std::shared_ptr<TSessionRegistry> registry,
                       int socketFd, bool mainPort)
        : registry_(std::move(registry)), socket_(ctx_.ioc), mainPort_(mainPort) {
        ctx_.shared = std::move(shared);
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        beast::error_code ec;
        if (::getsockname(socketFd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            ec.assign(errno, boost::system::system_category());
        } else {
            socket_.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), socketFd, ec);
        }
        if (ec) {
            // Not served: Start() sees the closed socket and starts no thread.
            ctx_.Errors().Report("Connection socket", ec, TErrorWeight::Serious);
            ::close(socketFd);
            return;
        }
        // A reply and its closing message leave as two small writes; with Nagle's
        // algorithm the second waits for the peer's delayed ACK (about 40 ms).
        socket_.set_option(tcp::no_delay(true), ec);
        ctx_.Errors().Report("TCP_NODELAY", ec);
    }

    // Starts the thread, which owns itself until the connection ends; a
    // registry that is closing refuses it and the socket is closed here.
    // Returns why the thread could not be started, if it could not.
    static std::optional<std::string> Start(std::shared_ptr<THTTPSServerThread> thread) {
        if (!thread->socket_.is_open() || !thread->registry_->Add(thread)) {
            return std::nullopt;
        }
        try {
            std::thread([thread] { thread->Run(); }).detach();
        } catch (const std::system_error& e) {
            thread->registry_->Remove(thread.get());
            return std::string("no thread for the connection: ") + e.what();
        }
        return std::nullopt;
    }

    // Any thread.
    void Terminate() {
        net::post(ctx_.ioc, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->ctx_.Terminate();
            }
        });
    }

private:
    void Run() {
        std::make_shared<TFirstByteSniffer>(ctx_, std::move(socket_), mainPort_)->Run();
        for (;;) {
            try {
                ctx_.ioc.run();
                break;
            } catch (const std::exception& e) {
                ctx_.Errors().ReportLine("[Execute EXCEPTION] " + ClassName(e) + " \u2014 " + e.what());
                ctx_.Terminate();
            }
        }
        ctx_.ForgetPhase();
        registry_->Remove(this);
    }

    std::shared_ptr<TSessionRegistry> registry_;
    TConnectionContext ctx_;
    tcp::socket socket_;
    bool mainPort_;
};

void TSessionRegistry::TerminateAll() {
    std::vector<std::shared_ptr<THTTPSServerThread>> threads;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        threads = threads_;
    }
    for (const auto& thread : threads) {
        thread->Terminate();
    }
}

}  // namespace

struct THTTPSServerListeningThread::TImpl {
    std::uint16_t mainPort;
    std::shared_ptr<TConnectionShared> shared;
    std::shared_ptr<TSessionRegistry> registry = std::make_shared<TSessionRegistry>();
    net::io_context ioc{1};
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    net::steady_timer bindRetry{ioc};
    std::thread thread;
    std::atomic<std::uint16_t> workerPort{0};
    std::mutex stopMutex;
    std::optional<bool> stopResult;
    std::mutex refusalMutex;
    TLogRateLimit refusalLog;

    const TErrorReporter& Errors() const { return shared->errors; }
    void Status(std::uint8_t status) const {
        if (shared->events.OnListening) {
            shared->events.OnListening(status);
        }
    }

    void Run() {
        Status(kStatusWaitingForPort);
        BindLoop();
        ioc.run();
    }

    void BindLoop() {
        std::random_device random;
        const TPortRange range = shared->settings.workerRange;
        if (BindWorkerPortInRange(range, mainPort, random(), [this](std::uint16_t port) { return BindLoopback(port); })) {
            return Listen();
        }
        Errors().ReportLine("WorkerPort: range " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                            " exhausted or invalid, falling back to OS allocation");
        if (BindLoopback(0)) {
            if (workerPort != mainPort) {
                return Listen();
            }
            acceptors.clear();
            workerPort = 0;
            return BindLoop();
        }
        bindRetry.expires_after(kBindRetryDelay);
        bindRetry.async_wait([this](beast::error_code ec) {
            if (!ec) {
                BindLoop();
            } else {
                Errors().Report("Bind retry timer", ec);
            }
        });
    }

    // 127.0.0.1 and, where the machine has IPv6, ::1 on the same port; port 0
    // lets the system choose.
    bool BindLoopback(std::uint16_t port) {
        beast::error_code ec;
        auto v4 = std::make_unique<tcp::acceptor>(ioc);
        v4->open(tcp::v4(), ec);
        if (!ec) v4->set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) v4->bind({net::ip::address_v4::loopback(), port}, ec);
        if (!ec) v4->listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            // A port in use is what the search expects; any other failure is worth a line.
            if (ec != boost::system::errc::address_in_use) {
                Errors().Report("Listen on 127.0.0.1:" + std::to_string(port), ec);
            }
            return false;
        }
        const std::uint16_t bound = v4->local_endpoint(ec).port();
        std::vector<std::unique_ptr<tcp::acceptor>> made;
        made.push_back(std::move(v4));

        auto v6 = std::make_unique<tcp::acceptor>(ioc);
        v6->open(tcp::v6(), ec);
        if (!ec) v6->set_option(net::ip::v6_only(true), ec);
        if (!ec) v6->set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) v6->bind({net::ip::address_v6::loopback(), bound}, ec);
        if (!ec) v6->listen(net::socket_base::max_listen_connections, ec);
        if (!ec) {
            made.push_back(std::move(v6));
        } else if (ec != boost::system::errc::address_family_not_supported &&
                   ec != boost::system::errc::address_not_available) {
            if (ec != boost::system::errc::address_in_use) {
                Errors().Report("Listen on [::1]:" + std::to_string(bound), ec);
            }
            return false;  // the port is not ours on ::1
        }
        acceptors = std::move(made);
        workerPort = bound;
        return true;
    }

    void Listen() {
        Status(kStatusListening);
        for (auto& acceptor : acceptors) {
            Accept(*acceptor);
        }
    }

    void Accept(tcp::acceptor& acceptor) {
        acceptor.async_accept([this, &acceptor](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !acceptor.is_open()) {
                return;
            }
            if (!ec) {
                StartConnection(socket.release(), false);
                return Accept(acceptor);
            }
            // Out of descriptors: the waiting connection is refused rather than
            // left in the backlog. Either way, try again shortly instead of spinning.
            if (ec == boost::system::errc::too_many_files_open ||
                ec == boost::system::errc::too_many_files_open_in_system) {
                if (RefuseWaitingConnection(acceptor.native_handle())) {
                    LogRefused(ec.message());
                }
            } else {
                Errors().Report("Accept", ec);
            }
            auto delay = std::make_shared<net::steady_timer>(ioc, kAcceptRetryDelay);
            delay->async_wait([this, &acceptor, delay](beast::error_code waitEc) {
                if (!waitEc && acceptor.is_open()) {
                    Accept(acceptor);
                } else {
                    Errors().Report("Accept retry timer", waitEc);
                }
            });
        });
    }

    // A connection that cannot be served is closed with a log line; the
    // listener and every other connection go on.
    void StartConnection(int socketFd, bool mainPortConnection) {
        if (IsNearDescriptorLimit(socketFd)) {
            ::close(socketFd);
            return LogRefused("fewer than " + std::to_string(kDescriptorHeadroom) +
                              " descriptors left under the limit of " + std::to_string(DescriptorLimit()));
        }
        std::shared_ptr<THTTPSServerThread> connection;
        try {
            connection = std::make_shared<THTTPSServerThread>(shared, registry, socketFd, mainPortConnection);
        } catch (const std::exception& e) {
            // Its event loop could not be made (epoll, eventfd, timerfd), so
            // it never took the socket.
            ::close(socketFd);
            return LogRefused(e.what());
        }
        if (const auto failure = THTTPSServerThread::Start(std::move(connection))) {
            LogRefused(*failure);
        }
    }

    void LogRefused(const std::string& reason) {
        std::optional<std::size_t> heldBack;
        {
            std::lock_guard lock(refusalMutex);
            heldBack = refusalLog.Pass(TLogRateLimit::TClock::now());
        }
        if (!heldBack) {
            return;
        }
        std::string line = std::string(kLogConnectionRefusedPrefix) + reason;
        if (*heldBack > 0) {
            line += " (" + std::to_string(*heldBack) + " more refused since the last line)";
        }
        Errors().ReportLine(line);
    }
};

THTTPSServerListeningThread::THTTPSServerListeningThread(std::uint16_t mainPort, TServerSettings settings,
                                                         TServerEvents events)
    : impl_(std::make_unique<TImpl>()) {
    impl_->mainPort = mainPort;
    impl_->shared = std::make_shared<TConnectionShared>();
    impl_->shared->settings = std::move(settings);
    impl_->shared->events = std::move(events);
    impl_->shared->errors = TErrorReporter(impl_->shared->events.OnLog);
    const TServerSettings& s = impl_->shared->settings;
    // Main-port connections may ask for TLS even when UseSSL is off, so a
    // given certificate is always made ready.
    if (s.useTls || !s.tls.certificatePem.empty()) {
        auto tls = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
        ConfigureServerTls(tls->native_handle(), s.tls,
                           [this](const std::string& line) { impl_->Errors().ReportLine(line); });
        impl_->shared->tls = std::move(tls);
    }
}

THTTPSServerListeningThread::~THTTPSServerListeningThread() { Stop(); }

void THTTPSServerListeningThread::Start() {
    if (!impl_->thread.joinable()) {
        RaiseDescriptorLimit();
        ReserveDescriptorForRefusals();
        impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
    }
}

bool THTTPSServerListeningThread::Stop(const std::function<void()>& pumpWhileWaiting) {
    std::lock_guard lock(impl_->stopMutex);
    if (impl_->stopResult) {
        return *impl_->stopResult;
    }
    net::post(impl_->ioc, [impl = impl_.get()] {
        impl->bindRetry.cancel();
        for (auto& acceptor : impl->acceptors) {
            beast::error_code ec;
            acceptor->close(ec);
            impl->Errors().Report("Listener close", ec);
        }
    });
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
    impl_->acceptors.clear();
    impl_->workerPort = 0;

    impl_->registry->TerminateAll();
    bool ended = false;
    if (pumpWhileWaiting) {
        const auto deadline = std::chrono::steady_clock::now() + kStopWait;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            pumpWhileWaiting();
            ended = impl_->registry->WaitEmpty(kStopPumpStep);
        }
    } else {
        ended = impl_->registry->WaitEmpty(kStopWait);
    }
    impl_->stopResult = ended;
    return ended;
}

std::uint16_t THTTPSServerListeningThread::WorkerPort() const { return impl_->workerPort; }

void THTTPSServerListeningThread::HandleMasterConnection(int socketFd) { impl_->StartConnection(socketFd, true); }

std::size_t THTTPSServerListeningThread::ConnectionCount() const { return impl_->registry->Count(); }

}  // namespace kalv::server
