// WebSocket frames as a server writes them (RFC 6455, section 5.2): whole
// messages, unmasked, no extension bits.
#pragma once

#include <string>
#include <string_view>

namespace kalv::server {

// Appends one final text or binary frame carrying payload.
void AppendServerFrame(std::string& out, bool text, std::string_view payload);

}  // namespace kalv::server
