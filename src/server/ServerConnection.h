// The seam between a connection thread and the dispatcher that serves it.
//
// The connection thread owns the TLS, HTTP and WebSocket session; the dispatcher
// parses messages and runs request handlers. Neither knows the other's class:
// the connection sees an IMessageHandler, the dispatcher an IConnection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/SharedBytes.h"

namespace kalv::server {

// What the dispatcher sees of its connection. Any thread may call these: the
// message is handed to the connection thread and leaves in the order given.
class IConnection {
public:
    virtual ~IConnection() = default;

    virtual void SendText(std::string text) = 0;
    virtual void SendBinary(std::string bytes) = 0;
    // Starts the WebSocket closing handshake with this status code and reason.
    virtual void Close(std::uint16_t code, std::string reason) = 0;
    virtual bool IsSecure() const = 0;
    // The admitted page's Origin header, as the origin check saw it.
    virtual std::string Origin() const { return {}; }
    // False once the socket is gone; senders may stop producing early.
    virtual bool IsConnected() const { return true; }
    // Bytes handed over and not yet written to the socket: a page that does
    // not read lets this grow, and a producer that can wait (a device) holds
    // back while it is large.
    virtual std::size_t QueuedBytes() const { return 0; }
};

// What the connection thread sees of its dispatcher. Called on the connection
// thread only, with complete (de-fragmented) messages.
class IMessageHandler {
public:
    virtual ~IMessageHandler() = default;

    // The text lives only for the call.
    virtual void HandleTextMessage(std::string_view text) = 0;
    virtual void HandleBinaryMessage(TSharedBytes message) = 0;
    // The WebSocket is gone; no message is sent after this returns.
    virtual void ConnectionClosed() = 0;
};

// Made once a connection's origin is admitted.
using TDispatcherFactory =
    std::function<std::shared_ptr<IMessageHandler>(std::shared_ptr<IConnection> connection)>;

}  // namespace kalv::server
