// Load client for the WebSocket server: "ping" round trips over ws or wss on one
// or more connections, and the ingest rate of one large binary message.
//
//   kalv_ws_load --port N [--tls] [--origin URL] [--connections C] [--requests R]
//                [--big-mb M [--big-frame-kb K]] [--server-pid PID] [--show]
//
// --show prints what one connection receives (the first message, every
// message of one ping, the answer to a small binary message) and the TLS
// version and cipher, so that two servers' answers can be compared byte for byte.
//
// Each connection runs on its own thread with blocking Beast calls, so the figures
// include nothing but the client's own socket work.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct TOptions {
    std::string host = "127.0.0.1";
    std::string port;
    std::string origin = "http://localhost";
    bool tls = false;
    int connections = 1;
    int requests = 20000;
    int bigMb = 0;
    int bigFrameKb = 0;  // 0: the large message in one frame
    long serverPid = 0;
    bool show = false;
};

TOptions ParseOptions(int argc, char** argv) {
    TOptions o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
            return argv[++i];
        };
        if (a == "--host") o.host = next();
        else if (a == "--port") o.port = next();
        else if (a == "--origin") o.origin = next();
        else if (a == "--tls") o.tls = true;
        else if (a == "--connections") o.connections = std::stoi(next());
        else if (a == "--requests") o.requests = std::stoi(next());
        else if (a == "--big-mb") o.bigMb = std::stoi(next());
        else if (a == "--big-frame-kb") o.bigFrameKb = std::stoi(next());
        else if (a == "--server-pid") o.serverPid = std::stol(next());
        else if (a == "--show") o.show = true;
        else throw std::runtime_error("unknown option " + a);
    }
    if (o.port.empty()) throw std::runtime_error("--port is required");
    return o;
}

// One WebSocket client connection, plain or TLS, with blocking calls.
class TClient {
public:
    TClient(const TOptions& o, asio::io_context& ioc, asio::ssl::context& ctx) {
        tcp::resolver resolver(ioc);
        auto endpoints = resolver.resolve(o.host, o.port);
        auto decorate = [origin = o.origin] {
            return websocket::stream_base::decorator(
                [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); });
        };
        if (o.tls) {
            tls_ = std::make_unique<websocket::stream<beast::ssl_stream<tcp::socket>>>(ioc, ctx);
            asio::connect(beast::get_lowest_layer(*tls_), endpoints);
            beast::get_lowest_layer(*tls_).set_option(tcp::no_delay(true));
            tls_->next_layer().handshake(asio::ssl::stream_base::client);
            tls_->set_option(decorate());
            tls_->read_message_max(0);
            tls_->handshake(o.host, "/");
        } else {
            plain_ = std::make_unique<websocket::stream<tcp::socket>>(ioc);
            asio::connect(plain_->next_layer(), endpoints);
            plain_->next_layer().set_option(tcp::no_delay(true));
            plain_->set_option(decorate());
            plain_->read_message_max(0);
            plain_->handshake(o.host, "/");
        }
        hello_ = Read();  // the first message: version and "CONNECTED"
    }

    const std::string& Hello() const { return hello_; }

    // "TLSv1.3 TLS_AES_256_GCM_SHA384", or "none".
    std::string TlsSummary() {
        if (!tls_) return "none";
        SSL* ssl = tls_->next_layer().native_handle();
        return std::string(SSL_get_version(ssl)) + " " + SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
    }

    std::string Read() {
        buffer_.clear();
        if (tls_) tls_->read(buffer_); else plain_->read(buffer_);
        return beast::buffers_to_string(buffer_.data());
    }

    void WriteText(const std::string& text) {
        if (tls_) { tls_->text(true); tls_->write(asio::buffer(text)); }
        else { plain_->text(true); plain_->write(asio::buffer(text)); }
    }

    // One frame, or frames of frameBytes each: Firefox sends a long message
    // in one frame, Chromium in many. Beast's default would cut it into 4 KB
    // frames and measure the client's own framing instead.
    void WriteBinary(const std::string& bytes, std::size_t frameBytes = 0) {
        if (tls_) WriteBinary(*tls_, bytes, frameBytes);
        else WriteBinary(*plain_, bytes, frameBytes);
    }

    // Reads until the closing message ("last": true) of a request.
    void ReadUntilLast() {
        while (Read().find("\"last\":true") == std::string::npos) {}
    }

    void Close() {
        beast::error_code ec;
        if (tls_) tls_->close(websocket::close_code::normal, ec);
        else plain_->close(websocket::close_code::normal, ec);
    }

private:
    template <class Stream>
    static void WriteBinary(Stream& ws, const std::string& bytes, std::size_t frameBytes) {
        // A client masks what it sends through a buffer of this size: Beast's 4 KB
        // default would make the client's own system calls the measure.
        constexpr std::size_t kMaskBuffer = 1 << 20;
        ws.binary(true);
        ws.auto_fragment(false);
        ws.write_buffer_bytes(kMaskBuffer);
        if (frameBytes == 0) {
            ws.write(asio::buffer(bytes));
            return;
        }
        for (std::size_t at = 0; at < bytes.size(); at += frameBytes) {
            const std::size_t n = std::min(frameBytes, bytes.size() - at);
            ws.write_some(at + n == bytes.size(), asio::buffer(bytes.data() + at, n));
        }
    }

    std::unique_ptr<websocket::stream<tcp::socket>> plain_;
    std::unique_ptr<websocket::stream<beast::ssl_stream<tcp::socket>>> tls_;
    beast::flat_buffer buffer_;
    std::string hello_;
};

double Percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

long PeakMemoryKb(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// A ping as a page sends it.
std::string PingRequest(const std::string& id) { return "{\"id\":\"" + id + "\",\"type\":\"ping\",\"data\":\"{}\"}"; }

void RunPing(const TOptions& o, asio::ssl::context& ctx) {
    std::vector<double> latenciesUs;
    std::mutex mutex;
    std::vector<std::thread> threads;
    const auto started = Clock::now();
    for (int c = 0; c < o.connections; ++c) {
        threads.emplace_back([&, c] {
            asio::io_context ioc;
            TClient client(o, ioc, ctx);
            std::vector<double> mine;
            mine.reserve(static_cast<size_t>(o.requests));
            for (int i = 0; i < o.requests; ++i) {
                const std::string request = PingRequest(std::to_string(c) + "-" + std::to_string(i));
                const auto t0 = Clock::now();
                client.WriteText(request);
                client.ReadUntilLast();
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
            client.Close();
            std::lock_guard lock(mutex);
            latenciesUs.insert(latenciesUs.end(), mine.begin(), mine.end());
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const size_t count = latenciesUs.size();
    const double p50 = Percentile(latenciesUs, 0.50), p99 = Percentile(latenciesUs, 0.99);
    std::printf("ping %s connections=%d requests=%zu p50_us=%.1f p99_us=%.1f req_per_s=%.0f\n",
                o.tls ? "wss" : "ws", o.connections, count, p50, p99, static_cast<double>(count) / seconds);
}

void RunShow(const TOptions& o, asio::ssl::context& ctx) {
    asio::io_context ioc;
    TClient client(o, ioc, ctx);
    std::printf("tls: %s\nfirst: %s\n", client.TlsSummary().c_str(), client.Hello().c_str());
    client.WriteText(PingRequest("show-1"));
    std::string message;
    do std::printf("ping reply: %s\n", (message = client.Read()).c_str());
    while (message.find("\"last\":true") == std::string::npos);
    client.WriteBinary("x" + std::string(1023, '\0'));  // as the large message begins
    std::printf("binary reply: %s\n", client.Read().c_str());
    client.Close();
}

void RunBig(const TOptions& o, asio::ssl::context& ctx) {
    asio::io_context ioc;
    TClient client(o, ioc, ctx);
    std::string payload(static_cast<size_t>(o.bigMb) << 20, '\0');
    std::mt19937 random(7);
    for (auto& ch : payload) ch = static_cast<char>(random());
    payload[0] = 'x';  // not a print-job magic: the server reads it whole, then answers an error
    const auto t0 = Clock::now();
    client.WriteBinary(payload, static_cast<std::size_t>(o.bigFrameKb) * 1024);
    client.Read();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("binary %s size_mb=%d frame_kb=%d seconds=%.3f mb_per_s=%.0f", o.tls ? "wss" : "ws", o.bigMb,
                o.bigFrameKb, seconds, o.bigMb / seconds);
    if (o.serverPid) std::printf(" server_peak_rss_mb=%.1f", PeakMemoryKb(o.serverPid) / 1024.0);
    std::printf("\n");
    client.Close();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const TOptions o = ParseOptions(argc, argv);
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.set_verify_mode(asio::ssl::verify_none);  // the load client measures, it does not vet the server
        if (o.show) RunShow(o, ctx);
        else if (o.bigMb > 0) RunBig(o, ctx);
        else RunPing(o, ctx);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "kalv_ws_load: " << e.what() << "\n";
        return 1;
    }
}
