// The usual shape of a page's request, read without a JSON parser: one object
// whose members are all strings of printable ASCII with no escapes, such as
// {"id":"7","type":"ping","data":"{}"}. Those strings read the same raw as
// decoded, so their text can be taken as it stands. Anything else (numbers,
// nesting, escapes, other characters, a repeated id, type or data) is left
// to the JSON parser, which then reads the request as it always has.
#pragma once

#include <optional>
#include <string_view>

namespace kalv::server {

// Views into the text read; a member the request does not have is nullopt.
struct TFlatRequest {
    std::optional<std::string_view> id;
    std::optional<std::string_view> type;
    std::optional<std::string_view> data;
};

// The request's members when it has the usual shape; nullopt otherwise.
std::optional<TFlatRequest> ReadFlatRequest(std::string_view text);

}  // namespace kalv::server
