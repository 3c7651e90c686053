#include "server/FlatRequest.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kalv::server {
namespace {

using TMember = std::optional<std::string_view>;

// What the JSON parser reads as the member, when it is a string.
TMember ParsedString(const boost::json::object& request, std::string_view name) {
    const auto* value = request.if_contains(name);
    return value && value->is_string() ? TMember(std::string_view(value->get_string())) : std::nullopt;
}

TEST(FlatRequestTest, ReadsTheUsualShapeAsTheJsonParserDoes) {
    struct TCase {
        const char* text;
        TMember id, type, data;
    };
    const TCase cases[] = {
        {R"({"id":"7","type":"ping","data":"{}"})", "7", "ping", "{}"},
        {R"({"type":"ping","data":"","id":"x y"})", "x y", "ping", ""},
        {" \t\r\n{ \"id\" : \"a\" ,\n\"type\":\"about\" } \n", "a", "about", std::nullopt},
        {R"({"id":"a","extra":"x","other":"y","extra":"z"})", "a", std::nullopt, std::nullopt},
        {R"({"id":""})", "", std::nullopt, std::nullopt},
        {R"({"type":"ping"})", std::nullopt, "ping", std::nullopt},
        {"{}", std::nullopt, std::nullopt, std::nullopt},
        {R"({"id":"~ !#$%&'()*+,-./:;<=>?@[]^_`{|}"})", "~ !#$%&'()*+,-./:;<=>?@[]^_`{|}", std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto flat = ReadFlatRequest(c.text);
        ASSERT_TRUE(flat);
        EXPECT_EQ(flat->id, c.id);
        EXPECT_EQ(flat->type, c.type);
        EXPECT_EQ(flat->data, c.data);
        // The parser's reading of the same text agrees, member by member.
        const boost::json::object parsed = boost::json::parse(c.text).as_object();
        EXPECT_EQ(flat->id, ParsedString(parsed, "id"));
        EXPECT_EQ(flat->type, ParsedString(parsed, "type"));
        EXPECT_EQ(flat->data, ParsedString(parsed, "data"));
    }
}

// Everything else is the parser's: valid JSON it reads its own way, and text
// it refuses.
TEST(FlatRequestTest, LeavesEveryOtherTextToTheJsonParser) {
    const char* cases[] = {
        // Values that are not strings.
        R"({"id":7,"type":"ping"})",
        R"({"id":"a","type":"ping","data":{}})",
        R"({"id":"a","type":"ping","data":null})",
        R"({"id":"a","flag":true})",
        R"({"id":"a","list":["x"]})",
        // Escapes, other characters: the raw text is not the value.
        R"({"id":"q\"b","type":"ping"})",
        R"({"id":"a","type":"ping","data":"{\"x\":1}"})",
        R"({"id":"a\u0041"})",
        "{\"id\":\"\xc3\xa9\"}",
        "{\"id\":\"a\x7f\"}",
        "{\"id\":\"tab\there\"}",
        // A member the dispatcher reads, twice.
        R"({"id":"a","id":"b"})",
        R"({"id":"a","type":"ping","type":"about"})",
        R"({"id":"a","data":"{}","data":"[]"})",
        // Not an object, or not JSON at all.
        "",
        "   ",
        R"(["id","a"])",
        R"("id")",
        R"({"id":"a"} x)",
        R"({"id":"a"}{})",
        R"({"id":"a",})",
        R"({,"id":"a"})",
        R"({"id":"a" "type":"ping"})",
        R"({"id""a"})",
        R"({"id":"a")",
        R"({"id":"a)",
        R"({id:"a"})",
        "{\"id\":\"a\"}\v",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ReadFlatRequest(text));
    }
    EXPECT_FALSE(ReadFlatRequest(std::string_view("{\"id\":\"a\"}\0", 11)));
    EXPECT_FALSE(ReadFlatRequest(std::string_view("{\"id\":\"a\0b\"}", 12)));
}

}  // namespace
}  // namespace kalv::server
