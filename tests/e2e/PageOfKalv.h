// A page of an allowed origin talking to the real program over a WebSocket,
// the way a page does: JSON requests, binary print jobs, and every message of
// a request up to its closing one. With a loopback TCP printer that keeps
// what it is sent.
#pragma once

#include "server/RawWebSocketClient.h"
#include "support/KalvProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kalv::test {

inline constexpr const char* kPageOrigin = "https://page.test";

// A loopback TCP printer that keeps count of every byte and connection.
class TTcpPrinterSink {
public:
    TTcpPrinterSink() {
        fd_ = ListenOnLoopback(4, port_);
        if (fd_ < 0) return;
        thread_ = std::thread([this] {
            while (!stop_) {
                const int client = AcceptWithin(fd_, 50);
                if (client < 0) continue;
                ++connections_;
                char buffer[65536];
                for (ssize_t count; (count = read(client, buffer, sizeof buffer)) > 0;)
                    received_ += static_cast<std::uint64_t>(count);
                close(client);
                closed_ = true;
            }
        });
    }
    ~TTcpPrinterSink() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    TTcpPrinterSink(const TTcpPrinterSink&) = delete;
    TTcpPrinterSink& operator=(const TTcpPrinterSink&) = delete;

    std::uint16_t Port() const { return port_; }
    int Connections() const { return connections_; }
    std::uint64_t Received() const { return received_; }
    // What has arrived once the sender has closed, or after 10 s.
    std::uint64_t ReceivedOnceClosed() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!closed_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return received_;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<std::uint64_t> received_{0};
    std::atomic<bool> closed_{false};
    std::thread thread_;
};

// The error text of an answer, or what came instead.
inline std::string ErrorText(const boost::json::object& answer) {
    return answer.at("type") == "error" && answer.at("data").is_string()
               ? std::string(answer.at("data").as_string())
               : "(no error) " + boost::json::serialize(answer);
}

class PageOfKalv : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(UsePrivateCups()) << "the private cupsd is not running"; }

    // The program with these allowed sites, and a page of page.test admitted.
    void Start(const std::string& allowList = "page.test:*\r\n", TKalvOptions options = {}) {
        kalv_ = std::make_unique<TKalvProcess>(folder_.Path() / "kalv", std::move(options));
        ASSERT_NE(kalv_->Port(), 0) << "kalv did not start";
        WriteFile(AllowList(), allowList);
        ASSERT_NO_FATAL_FAILURE(Connect());
    }

    // A new page connection in place of the current one.
    void Connect() {
        page_ = std::make_unique<TRawWebSocketClient>(kalv_->Port(), 60);
        ASSERT_NE(page_->Upgrade("/", std::string("Origin: ") + kPageOrigin).find(" 101 "), std::string::npos);
        const auto connected = page_->ReadFrame();
        ASSERT_TRUE(connected && connected->opcode == TOpcode::Text) << "the page was not admitted";
        ASSERT_NE(connected->payload.find("CONNECTED"), std::string::npos) << connected->payload;
    }

    std::filesystem::path AllowList() const { return kalv_->SitesFolder() / "allow_list"; }

    // Every message of request `id` up to and without its closing message.
    std::vector<boost::json::object> Answers(const std::string& id) {
        std::vector<boost::json::object> answers;
        while (auto frame = page_->ReadFrame()) {
            if (frame->opcode != TOpcode::Text) continue;
            boost::json::object message = boost::json::parse(frame->payload).as_object();
            if (!message.contains("id") || message.at("id") != boost::json::value(id)) continue;
            if (message.contains("last") && message.at("last") == true) return answers;
            answers.push_back(std::move(message));
        }
        ADD_FAILURE() << "request " << id << " was not closed; the program's log:\n"
                      << (std::filesystem::exists(kalv_->LogFile()) ? ReadFile(kalv_->LogFile()) : "(none)");
        return answers;
    }

    // One JSON request; its one answer.
    boost::json::object Ask(const std::string& type, const boost::json::object& data) {
        const std::string id = type + "-" + std::to_string(++requests_);
        page_->SendFrame(TOpcode::Text, boost::json::serialize(boost::json::object{
                                            {"id", id}, {"type", type}, {"data", boost::json::serialize(data)}}));
        const std::vector<boost::json::object> answers = Answers(id);
        if (answers.size() != 1) {
            ADD_FAILURE() << answers.size() << " answers to " << type;
            return {};
        }
        return answers.front();
    }

    // A print job (or, with the magic "cpjg" 2, a group) as a page frames
    // it: magic, payload, two bytes nobody reads and an id of 8 characters.
    std::string SendPrintJob(const std::string& payload, std::string_view magic = std::string_view("cpj\x02", 4)) {
        const std::string id = "job" + std::to_string(10000 + ++requests_);
        page_->SendFrame(TOpcode::Binary, std::string(magic) + payload + std::string(2, '\0') + id);
        return id;
    }
    std::vector<boost::json::object> PrintJob(const std::string& payload,
                                              std::string_view magic = std::string_view("cpj\x02", 4)) {
        return Answers(SendPrintJob(payload, magic));
    }

    TTempDir folder_;
    std::unique_ptr<TKalvProcess> kalv_;
    std::unique_ptr<TRawWebSocketClient> page_;
    int requests_ = 0;
};

}  // namespace kalv::test
