// A page's side of the scanning requests, over a real WebSocket to the
// program: requests go out with 8-character ids, and each request's
// messages are gathered until its closing message.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/RawWebSocketClient.h"

namespace kalv::test {

struct TScanMessage {
    bool binary = false;
    boost::json::object text;  // a text message
    std::string bytes;         // a binary message's bytes, without the id
    std::chrono::steady_clock::time_point at;
};

class TScanClient {
public:
    explicit TScanClient(std::uint16_t port, int receiveTimeoutSeconds = 60)
        : socket_(std::make_unique<TRawWebSocketClient>(port, receiveTimeoutSeconds)) {
        upgraded_ = socket_->Upgrade("/", std::string("Origin: https://page.test")).find(" 101 ") != std::string::npos;
    }
    bool Upgraded() const { return upgraded_; }

    void Request(const std::string& id, const std::string& type, const boost::json::object& data = {}) {
        // A request's data travels as JSON text inside the message.
        const boost::json::object request{{"id", id}, {"type", type}, {"data", boost::json::serialize(data)}};
        socket_->SendFrame(TOpcode::Text, boost::json::serialize(request));
    }

    // Every message of the request up to its closing one (included); what
    // came for other requests meanwhile is kept for them. Stops early when
    // the connection ends or falls silent.
    std::vector<TScanMessage> Messages(const std::string& id) {
        while (!closed_[id]) {
            std::optional<TFrame> frame = ReadMessage();
            if (!frame) break;
            TScanMessage message;
            message.at = std::chrono::steady_clock::now();
            std::string owner;
            if (frame->opcode == TOpcode::Binary) {
                message.binary = true;
                owner = frame->payload.substr(frame->payload.size() - 8);
                message.bytes = frame->payload.substr(0, frame->payload.size() - 8);
            } else if (frame->opcode == TOpcode::Text) {
                message.text = boost::json::parse(frame->payload).as_object();
                // Messages of the connection itself carry no id.
                const boost::json::value* owningId = message.text.if_contains("id");
                if (!owningId || !owningId->is_string()) continue;
                owner = std::string(owningId->get_string());
                if (message.text.contains("last")) closed_[owner] = true;
            } else {
                continue;
            }
            received_[owner].push_back(std::move(message));
        }
        return received_[id];
    }

private:
    // A whole message: large ones come in fragments.
    std::optional<TFrame> ReadMessage() {
        std::optional<TFrame> message = socket_->ReadFrame();
        while (message && !message->fin) {
            const std::optional<TFrame> next = socket_->ReadFrame();
            if (!next) return std::nullopt;
            message->payload += next->payload;
            message->fin = next->fin;
        }
        return message;
    }

    std::unique_ptr<TRawWebSocketClient> socket_;
    bool upgraded_ = false;
    std::map<std::string, std::vector<TScanMessage>> received_;
    std::map<std::string, bool> closed_;
};

// The members of the messages that carry data, in order.
inline std::vector<boost::json::value> DataOf(const std::vector<TScanMessage>& messages) {
    std::vector<boost::json::value> data;
    for (const TScanMessage& message : messages)
        if (!message.binary && message.text.contains("data")) data.push_back(message.text.at("data"));
    return data;
}

inline std::vector<std::string> BinariesOf(const std::vector<TScanMessage>& messages) {
    std::vector<std::string> images;
    for (const TScanMessage& message : messages)
        if (message.binary) images.push_back(message.bytes);
    return images;
}

}  // namespace kalv::test
