// The one-shot "ipp_message" request: what is checked before anything is
// sent, what the site lists admit, and the bytes that go and come back.
#include "watchers/PrinterQueriesHandler.h"

#include "core/SiteLists.h"
#include "net/CountingHttpListener.h"
#include "net/HttpRig.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kalv {
namespace {

using test::HttpSettingsTest;
using test::HttpTest;
using test::ParseEcho;
using test::TEcho;

// The one-shot "ipp_message" request, up to the reply object.
TEST_F(HttpSettingsTest, IppMessageRequestIsCheckedBeforeAnythingIsSent) {
    struct TCase {
        const char* data;
        std::string error;
    };
    const TCase cases[] = {
        {R"({"ipp_message":{"data":[1]}})", "The IPP Device URI was not specified."},
        {R"({"device_uri":5,"ipp_message":{"data":[1]}})", "The IPP Device URI was not specified."},
        {R"({"device_uri":"ipp://printer.example/ipp"})", "The IPP Message was not specified."},
        {R"({"device_uri":"ipp://printer.example/ipp","ipp_message":[1]})",
         "The IPP Message was not specified."},
        {R"({"device_uri":"ipp://printer.example/ipp","ipp_message":{}})", "The IPP Message is not valid."},
        {R"({"device_uri":"ipp://printer.example/ipp","ipp_message":{"data":"AQE="}})",
         "The IPP Message is not valid."},
        {R"({"device_uri":"ipp://printer.example/ipp","ipp_message":{"data":[1,2]}})",
         "Cannot connect to `ipp://printer.example/ipp` because it's not in the allow list."},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.data);
        try {
            SendIppMessage(boost::json::parse(c.data).as_object());
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
    AddSite("printer.example:*", true);
    try {
        SendIppMessage(boost::json::parse(
                                 R"({"device_uri":"ipp://printer.example/ipp","ipp_message":{"data":[1,"x"]}})")
                                 .as_object());
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The IPP Message is not valid.");
    }
}

// The lists admit localhost:8099 only. Each URI is read as that host by a
// loose reading, but leads elsewhere: the listener must never be reached.
TEST_F(HttpSettingsTest, IppMessageTricksNeverReachAHostTheListsDoNotAdmit) {
    kalv::test::TCountingHttpListener listener("secret body");
    ASSERT_NE(listener.Port(), 0);
    const std::string port = std::to_string(listener.Port());
    AddSite("localhost:8099", true);
    const std::string tricks[] = {
        "http://127.0.0.1:" + port + "?@localhost:8099/",
        "ipp://127.0.0.1:" + port + "#@localhost:8099/x",
        "HTTP://127.0.0.1:" + port + "?@localhost:8099/",
        "IPP://127.0.0.1:" + port + "#@localhost:8099/",
        "http://[::ffff:127.0.0.1]:" + port + "?@localhost:8099/",
        "http://2130706433:" + port + "?@localhost:8099/",
        "http://%31%32%37.0.0.1:" + port + "?@localhost:8099/",
        "http://127.0.0.1:" + port + "\\@localhost:8099/",
        "http://localhost:8099@127.0.0.1:" + port + "/",
        "http:/127.0.0.1:" + port + "?@localhost:8099/",
        "ipp://127.0.0.1:" + port + "/ipp",
    };
    for (const std::string& uri : tricks) {
        SCOPED_TRACE(uri);
        boost::json::object data{{"device_uri", uri}, {"ipp_message", boost::json::object{{"data", {1, 1, 0, 11}}}}};
        try {
            SendIppMessage(data);
            ADD_FAILURE() << "posted";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()).rfind("Cannot connect to `" + uri + "`", 0), 0u) << error.what();
        }
    }
    EXPECT_EQ(listener.Connections(), 0);

    // The same listener once the lists admit it: it was reachable all along.
    AddSite("127.0.0.1:" + port, true);
    boost::json::object data{{"device_uri", "ipp://127.0.0.1:" + port + "/ipp"},
                             {"ipp_message", boost::json::object{{"data", {1, 1, 0, 11}}}}};
    const boost::json::object reply = SendIppMessage(data);
    EXPECT_EQ(reply.at("result").at("responseCode").as_int64(), 200);
    EXPECT_EQ(reply.at("result").at("responseData").as_array().size(), std::string("secret body").size());
    EXPECT_EQ(listener.Connections(), 1);
}

TEST_F(HttpTest, IppMessageRequestPostsTheLowBytesAndAnswersTheResponseBytes) {
    const std::string port = rig_->Value("KALV_HTTP_PORT");
    AddSite("127.0.0.1:" + port, true);
    const std::string data = R"({"device_uri":"ipp://127.0.0.1:)" + port +
                             R"(/echo","ipp_message":{"data":[1,1,0,11,257,-1,0.5,255]},)"
                             R"("user_name":"alice","password":7})";
    const boost::json::object reply = SendIppMessage(boost::json::parse(data).as_object());

    const boost::json::object& result = reply.at("result").as_object();
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result.begin()->key(), "responseCode");
    EXPECT_EQ(result.at("responseCode").as_int64(), 200);
    std::vector<std::uint8_t> bytes;
    for (const boost::json::value& byte : result.at("responseData").as_array()) {
        ASSERT_TRUE(byte.is_int64());
        ASSERT_GE(byte.as_int64(), 0);
        ASSERT_LE(byte.as_int64(), 255);
        bytes.push_back(static_cast<std::uint8_t>(byte.as_int64()));
    }
    const TEcho echo = ParseEcho(bytes);
    EXPECT_EQ(echo.body, std::string("\x01\x01\x00\x0b\x01\xff\x00\xff", 8));
    // A password that is not a string counts as absent: no Authorization.
    EXPECT_EQ(echo.headers.count("Authorization"), 0u);
}

// A Get-Printer-Attributes request for the printer's name.
std::vector<std::uint8_t> GetPrinterAttributesRequest(const std::string& printerUri) {
    std::vector<std::uint8_t> bytes = {2, 0, 0, 0x0b, 0, 0, 0, 1, 0x01};
    auto attribute = [&bytes](std::uint8_t tag, std::string_view name, std::string_view value) {
        bytes.push_back(tag);
        bytes.push_back(static_cast<std::uint8_t>(name.size() >> 8));
        bytes.push_back(static_cast<std::uint8_t>(name.size()));
        bytes.insert(bytes.end(), name.begin(), name.end());
        bytes.push_back(static_cast<std::uint8_t>(value.size() >> 8));
        bytes.push_back(static_cast<std::uint8_t>(value.size()));
        bytes.insert(bytes.end(), value.begin(), value.end());
    };
    attribute(0x47, "attributes-charset", "utf-8");
    attribute(0x48, "attributes-natural-language", "en");
    attribute(0x45, "printer-uri", printerUri);
    attribute(0x44, "requested-attributes", "printer-name");
    bytes.push_back(0x03);
    return bytes;
}

TEST_F(HttpSettingsTest, IppMessageReachesARealPrinter) {
    if (!kalv::test::UsePrivateCups() || !std::getenv("KALV_IPP_PRINTER_PORT")) {
        GTEST_SKIP() << "needs the cups test fixture's IPP printer";
    }
    const std::string port = std::getenv("KALV_IPP_PRINTER_PORT");
    const std::string uri = "ipp://localhost:" + port + "/ipp/print";
    AddSite("localhost:" + port, true);
    boost::json::array message;
    for (const std::uint8_t byte : GetPrinterAttributesRequest(uri)) {
        message.emplace_back(byte);
    }
    boost::json::object data;
    data["device_uri"] = uri;
    data["ipp_message"] = boost::json::object{{"data", message}};
    const boost::json::object reply = SendIppMessage(data);

    const boost::json::object& result = reply.at("result").as_object();
    EXPECT_EQ(result.at("responseCode").as_int64(), 200);
    std::string response;
    for (const boost::json::value& byte : result.at("responseData").as_array()) {
        response.push_back(static_cast<char>(byte.as_int64()));
    }
    ASSERT_GE(response.size(), 9u);
    EXPECT_EQ(response.substr(0, 8), std::string("\x02\x00\x00\x00\x00\x00\x00\x01", 8))
        << "version 2.0, successful-ok, request id 1";
    EXPECT_NE(response.find("printer-name"), std::string::npos);
    EXPECT_NE(response.find("KalvIPP"), std::string::npos);
}

}  // namespace
}  // namespace kalv
