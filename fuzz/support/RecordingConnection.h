// The connection a fuzzed dispatcher talks to: it keeps what is sent and
// checks each message as a browser would take it. A text message must be
// UTF-8 (a browser drops the socket otherwise) and a JSON object with a text
// "id" and "type" "message" or "error"; a binary reply ends with its id.
#pragma once

#include "support/FuzzSupport.h"

#include "server/ServerConnection.h"

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

namespace kalv::fuzz {

class TRecordingConnection : public server::IConnection {
public:
    void SendText(std::string text) override {
        if (!IsValidUtf8(text)) Fail("a text message is not UTF-8: " + text);
        boost::system::error_code error;
        const boost::json::value message = boost::json::parse(text, error);
        const auto* object = message.if_object();
        const auto* id = object ? object->if_contains("id") : nullptr;
        const auto* type = object ? object->if_contains("type") : nullptr;
        if (error || !id || !id->is_string()) Fail("a text message has no text id: " + text);
        if (!type || !type->is_string() || (type->get_string() != "message" && type->get_string() != "error")) {
            Fail("a text message has no known type: " + text);
        }
        ids.emplace_back(id->get_string());
    }
    void SendBinary(std::string bytes) override { binaryReplies.push_back(std::move(bytes)); }
    void Close(std::uint16_t, std::string) override { closed = true; }
    bool IsSecure() const override { return false; }

    // The id of every text message, in order.
    std::vector<std::string> ids;
    std::vector<std::string> binaryReplies;
    bool closed = false;
};

}  // namespace kalv::fuzz
