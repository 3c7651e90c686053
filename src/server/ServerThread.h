// The local WebSocket server: a listening thread that binds this instance's
// worker port on loopback, and one connection thread per accepted connection
// (first byte, TLS, HTTP upgrade, origin check, WebSocket messages).
//
// Nothing here exposes Asio or Beast; the shell, the origin check and tests see
// plain callbacks. Callbacks run on the thread that raises them (the listening
// thread or a connection thread); a shell that needs them on its GUI thread
// wraps them in a blocking or queued call of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/ServerConnection.h"
#include "server/SocketUtils.h"
#include "server/TlsOptions.h"

namespace kalv::server {

// The status number carried by OnListening.
inline constexpr std::uint8_t kStatusWaitingForPort = 0;
inline constexpr std::uint8_t kStatusListening = 1;
inline constexpr std::uint8_t kStatusReceiving = 2;

// A WebSocket message above this size closes the connection with 1009.
inline constexpr std::size_t kDefaultMaxMessageSize = std::size_t{512} * 1024 * 1024;
// The upgrade request's header block.
inline constexpr std::size_t kDefaultMaxHeaderSize = 64 * 1024;
// A connection whose outgoing queue holds more than this many bytes or
// messages (a page that does not read) is not read from until the queue has
// drained to half of both.
inline constexpr std::size_t kDefaultOutboxLimitBytes = std::size_t{16} * 1024 * 1024;
inline constexpr std::size_t kDefaultOutboxLimitMessages = 1024;

// What the connection asks the origin check once the upgrade is complete.
struct TOriginRequest {
    std::string origin;         // the Origin header, trimmed; never empty here
    std::string path;           // the request path, normalised
    std::uint16_t remotePort = 0;
    std::shared_ptr<IConnection> connection;
    // Both ends of the TCP connection, so that the owner of the browser's
    // socket can be looked up on the exact connection.
    std::string localAddress = {};
    std::uint16_t localPort = 0;
    std::string remoteAddress = {};
};

// The verdict. An admitted connection gets reply (when not empty) as its first
// message and feeds its messages to dispatcher (when there is one).
struct TOriginVerdict {
    bool admitted = false;
    std::string reply;
    std::shared_ptr<IMessageHandler> dispatcher;
};

using TLogEvent = std::function<void(const std::string& line)>;
using TStatusEvent = std::function<void(std::uint8_t status)>;
// Runs on the connection thread, which waits for the verdict.
using TCheckOriginEvent = std::function<TOriginVerdict(const TOriginRequest& request)>;
// A connection that speaks the instance protocol (first byte 2, still unread).
// The handler owns the socket descriptor from then on and runs on the
// connection thread; without a handler such connections are closed.
using TInstanceConnectionEvent = std::function<void(int socketFd)>;

struct TServerEvents {
    TLogEvent OnLog;
    TStatusEvent OnListening;
    TCheckOriginEvent OnCheckOrigin;
    TInstanceConnectionEvent OnInstanceConnection;
};

struct TServerSettings {
    bool useTls = true;  // UseSSL
    TTlsSettings tls;    // SslTlsVersions, CipherSuites and the server certificate
    TPortRange workerRange = kWorkerPortRange;
    std::size_t maxMessageSize = kDefaultMaxMessageSize;
    std::size_t maxHeaderSize = kDefaultMaxHeaderSize;
    std::size_t outboxLimitBytes = kDefaultOutboxLimitBytes;
    std::size_t outboxLimitMessages = kDefaultOutboxLimitMessages;
};

// Log lines of the connection threads that callers and tests may look for.
inline constexpr std::string_view kLogTlsWithoutTls =
    "[Execute] TLS ClientHello received while UseSSL=false: wss:// connection rejected. "
    "Use ws:// or enable SSL in Settings.";
inline constexpr std::string_view kLogHandshakeStalledPrefix = "[Execute] no complete HTTP request received after ";
// A connection that could not be served (no descriptor, thread or event loop
// left for it) is closed with this line; while refusals go on, at most one
// line a second says how many more there were.
inline constexpr std::string_view kLogConnectionRefusedPrefix = "[Accept] connection refused: ";

class THTTPSServerListeningThread {
public:
    // Throws ETlsSetup when TLS is on and the certificate cannot be used.
    THTTPSServerListeningThread(std::uint16_t mainPort, TServerSettings settings, TServerEvents events);
    ~THTTPSServerListeningThread();
    THTTPSServerListeningThread(const THTTPSServerListeningThread&) = delete;
    THTTPSServerListeningThread& operator=(const THTTPSServerListeningThread&) = delete;

    // Also raises the process's soft limit on open descriptors to its hard
    // limit: each connection takes four (socket, epoll, eventfd, timerfd).
    void Start();

    // Stops accepting, ends every connection (a WebSocket is closed with 1001)
    // and waits up to 15 s for the connection threads. A caller on a thread
    // that connection threads wait for (the GUI thread) passes pumpWhileWaiting,
    // which is then run every 20 ms during the wait. Returns false when some
    // connection threads were still running at the end of the wait.
    bool Stop(const std::function<void()>& pumpWhileWaiting = {});

    // The bound worker port; 0 until listening.
    std::uint16_t WorkerPort() const;

    // A connection accepted on the main port by the master; this object takes
    // the descriptor. Its first byte alone chooses TLS, plain HTTP or the
    // instance protocol.
    void HandleMasterConnection(int socketFd);

    std::size_t ConnectionCount() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
};

}  // namespace kalv::server
