// The floor for the WebSocket figures: the least work a Beast server does to
// answer the load client exactly as kalv does. run-ws-bench.sh measures both
// in the same run and prints kalv's figures as ratios to this one's.
//
//   kalv_ws_floor --port N
//
// Like kalv: one loopback port for ws and wss, told apart by the first byte
// (0x16 opens a TLS handshake); one thread per connection; an upgrade request
// without Origin is closed; the first message is kalv's "CONNECTED" message.
// Per text message, the ping's reply and its closing message leave in one write;
// a binary message is received whole, in a buffer sized once from its frame
// header, and answered as kalv answers one that is not a print job.
//
// Left out on purpose, as the costs the figures are to show: a full JSON parse
// (the id is found by a scan), dispatch, queues between threads, and a send per
// message.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/BuildInfo.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// As kalv reads: in pieces of this size until the frame header tells the rest.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxMessageSize = std::size_t{512} * 1024 * 1024;
constexpr std::uint8_t kTlsHandshakeByte = 0x16;

// What kalv answers, byte for byte (kalv_ws_load --show prints both servers').
std::string HelloMessage() {
    return std::string("{\"version\":\"") + kalv::build::kVersion + "\",\"connection\":\"CONNECTED\"}";
}
std::string PingReply(std::string_view id) {
    return "{\"id\":\"" + std::string(id) + "\",\"type\":\"message\",\"data\":{\"pong\":null}}";
}
std::string ClosingMessage(std::string_view id) {
    return "{\"id\":\"" + std::string(id) + "\",\"type\":\"message\",\"last\":true}";
}

// A binary message's id is its last 8 bytes; here every byte outside printable
// ASCII is escaped, where kalv decodes UTF-8 first (the same for the load client's
// zeros, and a few bytes apart for random ones).
std::string BinaryErrorReply(std::string_view message) {
    constexpr std::size_t kIdSize = 8;
    std::string id;
    for (const char c : message.substr(message.size() - std::min(message.size(), kIdSize))) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
            id += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            id += escaped;
        }
    }
    return "{\"id\":\"" + id +
           "\",\"type\":\"error\",\"data\":\"Error: Malformed message. Operation not supported or invalid message\"}";
}

// The text of the request's "id" member; the load client always sends it first.
std::string_view RequestId(std::string_view request) {
    constexpr std::string_view kKey = "\"id\":\"";
    const auto begin = request.find(kKey);
    if (begin == std::string_view::npos) return {};
    const auto first = begin + kKey.size();
    const auto end = request.find('"', first);
    return end == std::string_view::npos ? std::string_view() : request.substr(first, end - first);
}

// Appends one unmasked, unfragmented text frame, as a server sends it.
void AppendTextFrame(std::string& out, std::string_view payload) {
    out += static_cast<char>(0x81);  // FIN, text
    const std::uint64_t size = payload.size();
    if (size < 126) {
        out += static_cast<char>(size);
    } else if (size <= 0xffff) {
        out += static_cast<char>(126);
        for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
    }
    out += payload;
}

// Writes whole messages to the layer under the WebSocket in one write: one
// TLS record and one send for all of them. Beast would send each on its own.
template <class NextLayer>
void WriteTogether(NextLayer& next, std::initializer_list<std::string_view> messages) {
    std::string frames;
    for (std::string_view message : messages) AppendTextFrame(frames, message);
    asio::write(next, asio::buffer(frames));
}

// One whole message into buffer; after the first piece, the rest of the frame
// is made room for at once.
template <class WebSocket>
void ReadMessage(WebSocket& ws, beast::flat_buffer& buffer) {
    do {
        ws.read_some(buffer, kReadChunk);
        if (!ws.is_message_done()) buffer.reserve(buffer.size() + ws.read_size_hint(kReadChunk));
    } while (!ws.is_message_done());
}

template <class Stream>
void ServeWebSocket(Stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request);
    if (request[http::field::origin].empty() || !websocket::is_upgrade(request)) return;

    websocket::stream<Stream> ws(std::move(stream));
    ws.read_message_max(kMaxMessageSize);
    ws.accept(request);
    WriteTogether(ws.next_layer(), {HelloMessage()});
    for (;;) {
        beast::flat_buffer message;  // as kalv hands each message on and frees it
        ReadMessage(ws, message);
        const std::string_view text(static_cast<const char*>(message.data().data()), message.size());
        if (ws.got_text()) {
            const std::string_view id = RequestId(text);
            WriteTogether(ws.next_layer(), {PingReply(id), ClosingMessage(id)});
        } else {
            WriteTogether(ws.next_layer(), {BinaryErrorReply(text)});
        }
    }
}

void ServeConnection(tcp::socket socket, asio::ssl::context& tls) {
    try {
        socket.set_option(tcp::no_delay(true));
        std::uint8_t first = 0;
        socket.receive(asio::buffer(&first, 1), tcp::socket::message_peek);
        if (first == kTlsHandshakeByte) {
            beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
            stream.handshake(asio::ssl::stream_base::server);
            ServeWebSocket(std::move(stream));
        } else {
            ServeWebSocket(std::move(socket));
        }
    } catch (const std::exception&) {
        // The peer closed or broke the connection: nothing to report.
    }
}

// A throwaway self-signed RSA 2048 certificate, the key kind of kalv's own.
void UseNewCertificate(asio::ssl::context& tls) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) throw std::runtime_error("cannot make a certificate");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    const auto* commonName = reinterpret_cast<const unsigned char*>("localhost");
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, commonName, -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0 ||
        SSL_CTX_use_certificate(tls.native_handle(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(tls.native_handle(), key.get()) != 1) {
        throw std::runtime_error("cannot use the certificate");
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc != 3 || std::string_view(argv[1]) != "--port") {
            throw std::runtime_error("usage: kalv_ws_floor --port N");
        }
        const auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));
        asio::io_context ioc;
        asio::ssl::context tls(asio::ssl::context::tls_server);
        UseNewCertificate(tls);
        tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), port});
        for (;;) std::thread(ServeConnection, acceptor.accept(), std::ref(tls)).detach();
    } catch (const std::exception& e) {
        std::cerr << "kalv_ws_floor: " << e.what() << "\n";
        return 1;
    }
}
