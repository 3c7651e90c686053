// A deliberately small WebSocket client for the server tests, written against
// the wire format rather than a library, so frames can be cut and sent exactly
// as a test needs (fragments, missing headers, stalls). Optional TLS through
// OpenSSL. Every read gives up after a receive timeout.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <openssl/ssl.h>

namespace kalv::test {

// The values are the low four bits of a frame's first byte. ReadFrame casts whatever arrives, so a
// TFrame can also hold a value not named here.
enum class TOpcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

struct TFrame {
    TOpcode opcode = TOpcode::Text;
    bool fin = true;
    std::string payload;

    // The code is the first two payload bytes, high byte first: 0x03 0xe8 gives 3 * 256 + 232 =
    // 1000. A payload too short to hold one gives 0.
    std::uint16_t CloseCode() const {
        return payload.size() >= 2 ? static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                                 static_cast<std::uint8_t>(payload[1]))
                                   : 0;
    }
};

// A frame as a browser sends it: masked, with the shortest length form.
inline std::string MaskedFrame(TOpcode opcode, const std::string& payload, bool fin = true) {
    std::string frame;
    frame += static_cast<char>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(opcode));
    // The second byte carries the mask bit and either the size itself or a marker for the longer
    // forms. A payload of 300 bytes gives 0xfe (0x80 | 126), then 0x01 0x2c, so the header is 8
    // bytes with the mask.
    const std::uint64_t size = payload.size();
    if (size < 126) {
        frame += static_cast<char>(0x80 | size);
    } else if (size < 65536) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(size >> 8);
        frame += static_cast<char>(size & 0xff);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xff);
    }
    // A fixed mask makes the same payload give the same bytes each time, so tests can compare and
    // cut frames by position.
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

class TRawWebSocketClient {
public:
    // Connects to the loopback address and throws if that fails. The timeout applies to each
    // single read on the socket, not to a whole frame, and 0 would mean waiting without limit.
    explicit TRawWebSocketClient(std::uint16_t port, int receiveTimeoutSeconds = 15) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval timeout{receiveTimeoutSeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("connect failed");
        }
    }
    ~TRawWebSocketClient() {
        // OpenSSL doesn't own the descriptor given through SSL_set_fd, so it is closed separately,
        // after the TLS objects are gone.
        if (ssl_) {
            SSL_free(ssl_);
        }
        if (ctx_) {
            SSL_CTX_free(ctx_);
        }
        ::close(fd_);
    }
    // A copy would close the same descriptor and free the same TLS objects a second time.
    TRawWebSocketClient(const TRawWebSocketClient&) = delete;
    TRawWebSocketClient& operator=(const TRawWebSocketClient&) = delete;

    // TLS handshake without certificate checks; returns false when it fails.
    bool StartTls() {
        // Call this before anything is sent. Once ssl_ is set, SendRaw and Receive go through TLS,
        // and that stays so even when the handshake fails.
        ctx_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        SSL_set_tlsext_host_name(ssl_, "localhost");
        return SSL_connect(ssl_) == 1;
    }

    void SendRaw(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // Either call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns
            // writing to a closed plain connection into an error, which is thrown below, instead
            // of a signal that would end the test process.
            const auto n = ssl_ ? SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                                : ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                throw std::runtime_error("send failed");
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    // The upgrade request; returns the response head (status line and headers).
    std::string Upgrade(const std::string& path, const std::optional<std::string>& originHeader) {
        std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        // The caller passes the whole header line without its line end, so a test can choose the
        // name as well as the value, or leave the header out with nullopt.
        if (originHeader) {
            request += *originHeader + "\r\n";
        }
        SendRaw(request + "\r\n");
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            // Reading byte by byte stops exactly after the blank line, so frames sent right behind
            // the head stay for ReadFrame. If the connection ends or stalls first, the part
            // received so far is returned.
            const int c = ReadByte();
            if (c < 0) {
                break;
            }
            head += static_cast<char>(c);
        }
        return head;
    }

    void SendFrame(TOpcode opcode, const std::string& payload, bool fin = true) {
        SendRaw(MaskedFrame(opcode, payload, fin));
    }

    // The next frame; nullopt when the connection ended or the read timed out.
    std::optional<TFrame> ReadFrame() {
        const int b0 = ReadByte();
        const int b1 = ReadByte();
        if (b0 < 0 || b1 < 0) {
            return std::nullopt;
        }
        TFrame frame;
        frame.fin = (b0 & 0x80) != 0;
        frame.opcode = static_cast<TOpcode>(b0 & 0x0f);
        // The mask bit is dropped and no mask key is read, because a server sends its frames
        // unmasked.
        std::uint64_t size = b1 & 0x7f;
        const int extra = size == 126 ? 2 : size == 127 ? 8 : 0;
        if (extra) {
            // The 126 or 127 was only a marker, so the size starts over and is built high byte
            // first: 0x01 0x2c gives 1, then 256 + 44 = 300.
            size = 0;
            for (int i = 0; i < extra; ++i) {
                const int b = ReadByte();
                if (b < 0) {
                    return std::nullopt;
                }
                size = (size << 8) | static_cast<std::uint64_t>(b);
            }
        }
        frame.payload.resize(size);
        for (std::uint64_t got = 0; got < size;) {
            // Pieces of at most 1 MiB keep the cast to int in range, however large the payload is.
            constexpr std::uint64_t kPiece = 1 << 20;
            const long n = Receive(frame.payload.data() + got, static_cast<int>(std::min(size - got, kPiece)));
            if (n <= 0) {
                return std::nullopt;
            }
            got += static_cast<std::uint64_t>(n);
        }
        return frame;
    }

    // True when the server closes the connection (rather than the read timing out).
    bool WaitForEnd() {
        for (;;) {
            char c;
            // Bytes still arriving are thrown away. Each one starts a new timeout, so this returns
            // only once the server closes or falls silent.
            const auto n = Receive(&c, 1);
            if (n == 0) {
                return true;
            }
            if (n < 0) {
                // On a plain socket an expired receive timeout shows up as EAGAIN or EWOULDBLOCK;
                // other errors, such as a reset, count as closed.
                return !(errno == EAGAIN || errno == EWOULDBLOCK);
            }
        }
    }

    // Closes only the sending half: the server sees the end of the stream while replies can still
    // be read. Over TLS no close alert is sent first.
    void ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

    // What one read gives, at most `size` bytes: the bytes that arrived together.
    std::string ReceiveOnce(int size = 64 * 1024) {
        std::string bytes(static_cast<std::size_t>(size), '\0');
        const long n = Receive(bytes.data(), size);
        // An empty result stands for the end, an error and a timeout alike; use WaitForEnd to tell
        // them apart.
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return bytes;
    }

private:
    int ReadByte() {
        // Unsigned, so that a byte of 0xff is returned as 255 and can't be mistaken for the -1 of
        // a failed read.
        unsigned char c;
        return Receive(reinterpret_cast<char*>(&c), 1) == 1 ? c : -1;
    }

    // Gives the TLS and plain paths one meaning: a positive count of bytes, 0 for the end of the
    // connection, negative for an error or timeout. Every read after the handshake passes through
    // here.
    long Receive(char* buffer, int size) {
        if (ssl_) {
            const int n = SSL_read(ssl_, buffer, size);
            if (n > 0) {
                return n;
            }
            // OpenSSL's own return value doesn't separate these cases. A close alert from the
            // server becomes 0, as does a system-call error with errno left at 0; all else becomes
            // -1.
            const int error = SSL_get_error(ssl_, n);
            return error == SSL_ERROR_ZERO_RETURN ? 0 : (error == SSL_ERROR_SYSCALL && errno == 0 ? 0 : -1);
        }
        return ::recv(fd_, buffer, static_cast<std::size_t>(size), 0);
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

}  // namespace kalv::test
