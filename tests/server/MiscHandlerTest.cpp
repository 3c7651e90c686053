/*
 * Tests the one-shot requests from two sides: the functions that build replies and read data are
 * called directly, and whole requests are sent as JSON text through a dispatcher. In the second
 * kind the fixture's Connect makes a dispatcher over a recording connection, Request wraps a type
 * and data into a message and drains the texts that came back, and Answer or Failure spells out
 * the exact texts expected. The certificate tests make throwaway keys and self-signed certificates
 * in memory. The site list tests redirect the user's folders to a temporary one before any list is
 * written, and read the list files back after each request.
 */
#include "server/MiscHandler.h"

#include "app/KalvService.h"
#include "core/AppUtils.h"
#include "core/SiteLists.h"
#include "server/OpenSslUtils.h"
#include "server/SubscriberManager.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kalv::server {
namespace {

using namespace misc;
using boost::json::serialize;

using TKey = TEvpPkeyPtr;
using TCertificate = TX509Ptr;

// Takes any key type, since one test passes an EC key. The certificate gets its own reference to
// the key, so the caller's handle stays valid and still has to be freed by its owner.
TCertificate MakeSelfSignedCertificate(EVP_PKEY& key) {
    TCertificate certificate = NewCertificateV3();
    SetSerialNumber(*certificate, {0, 0, 0, 0, 0, 0, 0, 1});
    const std::time_t now = std::time(nullptr);
    SetValidity(*certificate, now, now + 3600);
    AddNameEntry(*X509_get_subject_name(certificate.get()), NID_commonName, "localhost");
    // Issuer equals subject, which makes it self-signed; the name is copied, so the subject entry
    // has to be added before this line.
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
    X509_set_pubkey(certificate.get(), &key);
    // Signing comes last because the signature covers the serial number, validity, names and
    // public key; a field changed afterwards would no longer match it.
    SignSha256(*certificate, key);
    return certificate;
}

// Reads a PKCS #1 public key PEM back with OpenSSL's own decoder.
TKey DecodeRsaPublicKeyPem(const std::string& pem) {
    // Filled in by the decoder. It stays null when the text can't be decoded, so the returned
    // handle is then empty and callers test for that.
    EVP_PKEY* key = nullptr;
    // For RSA, "type-specific" selects the PKCS #1 structure. A generic SubjectPublicKeyInfo block
    // holding the same key would not decode here, so success also proves the format.
    OSSL_DECODER_CTX* decoder = OSSL_DECODER_CTX_new_for_pkey(
        &key, "PEM", "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
    const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
    // The decoder advances the pointer and lowers the size as it reads, so it gets copies of both.
    std::size_t size = pem.size();
    OSSL_DECODER_from_data(decoder, &data, &size);
    OSSL_DECODER_CTX_free(decoder);
    return TKey(key);
}

// Compares serialized text, not parsed values, so a changed member name, order or type shows up.
// Name lists keep their order and duplicates at this stage; sorting is a separate step.
TEST(MiscHandlerReplies, RepliesKeepTheirWireForm) {
    struct TCase {
        const char* name;
        boost::json::object reply;
        const char* json;
    };
    const TCase cases[] = {
        {"about", BuildAboutReply("2.1.0.17"), R"({"result":"2.1.0.17"})"},
        {"result", BuildResultReply(true), R"({"result":true})"},
        {"names", BuildNameListReply({"b", "a", "b"}), R"({"result":["b","a","b"]})"},
        {"no names", BuildNameListReply({}), R"({"result":[]})"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serialize(c.reply), c.json);
    }
}

TEST(MiscHandlerReplies, CurrentUserNameIsTheAccountName) {
    const std::string name = CurrentUserName();
    EXPECT_FALSE(name.empty());
    // A slash would mean that a path, such as the home folder, came back instead of the name.
    EXPECT_EQ(name.find('/'), std::string::npos);
}

TEST(MiscHandlerFonts, SortedByNameWithoutDuplicates) {
    // The order ignores ASCII case first and breaks ties by bytes: "DejaVu Sans" precedes "DejaVu
    // sans" because 'S' is 0x53 and 's' is 0x73. Exact repeats are dropped, but names differing in
    // case both stay. "Ärial" comes last, as its first UTF-8 byte, 0xC3, is above every ASCII
    // letter.
    const std::vector<std::string> sorted =
        SortFontFamilies({"Nimbus Sans", "dejavu Serif", "DejaVu Sans", "Nimbus Sans",
                          "DejaVu Sans", "Ärial", "DejaVu sans", "Cantarell"});
    EXPECT_EQ(sorted, (std::vector<std::string>{"Cantarell", "DejaVu Sans", "DejaVu sans",
                                                "dejavu Serif", "Nimbus Sans", "Ärial"}));
}

TEST(MiscHandlerFonts, SystemListIsSortedAndUnique) {
    const std::vector<std::string> families = ListFontFamilies();
    ASSERT_FALSE(families.empty()) << "fontconfig lists no fonts on this machine";
    // Sorting again changes nothing exactly when the list is already in order and free of repeats.
    EXPECT_EQ(SortFontFamilies(families), families);
    // Needs the DejaVu fonts installed on the machine running the test.
    EXPECT_NE(std::find(families.begin(), families.end(), "DejaVu Sans"), families.end());
}

class MiscHandlerCertificate : public ::testing::Test {
protected:
    // Must be declared before the certificate: members are initialized in declaration order, and
    // the certificate is signed with this key.
    TKey key_{GenerateRsaKey(2048)};
    TCertificate certificate_{MakeSelfSignedCertificate(*key_)};
};

TEST_F(MiscHandlerCertificate, PublicKeyIsAPkcs1BlockWithCrLfLines) {
    const std::string pem = FormatRsaPublicKeyPem(key_.get());

    const std::string begin = "-----BEGIN RSA PUBLIC KEY-----\r\n";
    // The END line carries no line break after it, so the text has to stop right there.
    const std::string end = "\r\n-----END RSA PUBLIC KEY-----";
    ASSERT_EQ(pem.rfind(begin, 0), 0u);
    // Keeps the subtraction for the body length from wrapping: the two markers could share a
    // single line break and pass both marker checks in a text shorter than their sum.
    ASSERT_GE(pem.size(), begin.size() + end.size());
    ASSERT_EQ(pem.substr(pem.size() - end.size()), end);

    const std::string body = pem.substr(begin.size(), pem.size() - begin.size() - end.size());
    std::size_t at = 0;
    // Walks the base64 body line by line. With no further CRLF, lineEnd is npos and substr takes
    // the rest, which is the last line.
    while (true) {
        const std::size_t lineEnd = body.find("\r\n", at);
        const std::string line = body.substr(at, lineEnd - at);
        SCOPED_TRACE(line);
        // Finds a bare LF, which the search for CRLF would have left inside the line.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        if (lineEnd == std::string::npos) {
            // Only the last line may be shorter than 64. A 2048-bit key with exponent 65537 is 270
            // bytes, or 360 base64 characters: five full lines and one of 40.
            EXPECT_GT(line.size(), 0u);
            EXPECT_LE(line.size(), 64u);
            break;
        }
        EXPECT_EQ(line.size(), 64u);
        at = lineEnd + 2;
    }

    const TKey decoded = DecodeRsaPublicKeyPem(pem);
    ASSERT_TRUE(decoded);
    // EVP_PKEY_eq returns 1 for equal keys and zero or a negative number otherwise, so the result
    // is compared with 1 and not used as a truth value.
    EXPECT_EQ(EVP_PKEY_eq(decoded.get(), key_.get()), 1);
}

TEST_F(MiscHandlerCertificate, ReplyHoldsCertificateAndKeyInOrder) {
    const boost::json::object reply = BuildSessionCertificateReply(certificate_.get());
    ASSERT_EQ(reply.size(), 1u);
    const boost::json::object& result = reply.at("result").as_object();
    ASSERT_EQ(result.size(), 2u);
    // The JSON object iterates in insertion order, so this pins the order in which the members are
    // written on the wire.
    EXPECT_EQ(result.begin()->key(), "certificate");
    EXPECT_EQ(std::next(result.begin())->key(), "public_key");

    const std::string pem(result.at("certificate").as_string());
    const TCertificate read = CertificateFromPem(pem);
    ASSERT_TRUE(read);
    EXPECT_EQ(X509_cmp(read.get(), certificate_.get()), 0);
    EXPECT_EQ(result.at("public_key").as_string(), FormatRsaPublicKeyPem(key_.get()));
}

TEST(MiscHandlerCertificateErrors, MissingCertificateOrNonRsaKeyFails) {
    // A null certificate is reported by an exception, not by an empty reply.
    EXPECT_THROW(BuildSessionCertificateReply(nullptr), std::runtime_error);
    const TKey ecKey(EVP_EC_gen("P-256"));
    const TCertificate ecCertificate = MakeSelfSignedCertificate(*ecKey);
    try {
        BuildSessionCertificateReply(ecCertificate.get());
        // FAIL records the failure and returns; it doesn't throw, so the catch below can't swallow
        // it.
        FAIL() << "an EC certificate was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The session certificate has no RSA key.");
    }
}

// The site is checked before the action, so data lacking both reports the site. A value of the
// wrong type counts as missing. The site's case is kept, and any action string other than exactly
// "allow", even an empty one, reads as a block.
TEST(MiscHandlerSites, DecisionReadsSiteAndAction) {
    struct TCase {
        const char* data;
        const char* error;  // null: accepted
        const char* site;
        bool allowed;
    };
    const TCase cases[] = {
        {R"({"site":"example.com","action":"allow"})", nullptr, "example.com", true},
        {R"({"site":"Example.com","action":"block"})", nullptr, "Example.com", false},
        {R"({"site":"example.com","action":"Allow"})", nullptr, "example.com", false},
        {R"({"site":"example.com","action":""})", nullptr, "example.com", false},
        {R"({"site":5,"action":"allow"})", "The site was not specified.", nullptr, false},
        {R"({"site":"example.com"})", "The sites manager action was not specified.", nullptr,
         false},
        {R"({"action":null})", "The site was not specified.", nullptr, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.data);
        const boost::json::object data = boost::json::parse(c.data).as_object();
        if (c.error) {
            try {
                ReadSiteDecision(data);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            continue;
        }
        const TSiteDecision decision = ReadSiteDecision(data);
        EXPECT_EQ(decision.site, c.site);
        EXPECT_EQ(decision.allowed, c.allowed);
    }
}

// The page's side of the WebSocket: every text the dispatcher sends.
class TRecordingConnection : public IConnection {
public:
    std::vector<std::string> texts;

    // Keeps the texts in sending order, which the tests compare along with the content.
    void SendText(std::string text) override { texts.push_back(std::move(text)); }
    void SendBinary(std::string) override {
        ADD_FAILURE() << "one-shot requests send no binary replies";
    }
    void Close(std::uint16_t, std::string) override {}
    bool IsSecure() const override { return true; }
};

// Requests go through a real dispatcher that knows only this handler's rows.
class MiscHandlerRequests : public ::testing::Test {
protected:
    MiscHandlerRequests() { Connect("https://page.example"); }

    // Replaces the dispatcher but keeps the same recording connection, so a test can change origin
    // or handlers midway and still read replies in one place.
    void Connect(std::string origin,
                 std::shared_ptr<const THandlerRegistry> handlers = app::ShippedHandlers({})) {
        TDispatcherSetup setup;
        setup.origin = std::move(origin);
        setup.handlers = std::move(handlers);
        dispatcher_ = TSubscriberManager::Create(connection_, std::move(setup));
    }

    // The texts sent in answer to one request.
    std::vector<std::string> Request(std::string_view type, std::string_view data = "{}") {
        boost::json::object request;
        request["id"] = "req-1";
        request["type"] = type;
        // The data travels as a string holding JSON text, not as a nested object, so it is escaped
        // once more when the request is serialized.
        request["data"] = data;
        dispatcher_->HandleTextMessage(serialize(request));
        // Takes the texts and leaves an empty list, so the next request sees its own replies
        // alone. Reading them right here relies on the dispatcher answering before
        // HandleTextMessage returns.
        return std::exchange(connection_->texts, {});
    }

    // A success is two texts: the reply as raw JSON under "data", then the closing message with
    // "last".
    static std::vector<std::string> Answer(const std::string& reply) {
        return {R"({"id":"req-1","type":"message","data":)" + reply + "}", kClosing};
    }
    // The message is serialized as a JSON string so that quotes and control characters in it are
    // escaped; the closing message follows here too.
    static std::vector<std::string> Failure(std::string_view message) {
        return {R"({"id":"req-1","type":"error","data":)" + serialize(boost::json::string(message)) +
                    "}",
                kClosing};
    }
    static constexpr const char* kClosing = R"({"id":"req-1","type":"message","last":true})";
    static constexpr const char* kUnsupported =
        "Error: Malformed message. Operation not supported or invalid message";

    std::shared_ptr<TRecordingConnection> connection_ = std::make_shared<TRecordingConnection>();
    std::shared_ptr<TSubscriberManager> dispatcher_;
};

TEST_F(MiscHandlerRequests, EachKindAnswersOnceThenCloses) {
    // Turns a plain value into a quoted, escaped JSON string for splicing into the expected reply.
    auto text = [](const std::string& value) { return serialize(boost::json::string(value)); };
    struct TCase {
        const char* type;
        std::string reply;
    };
    // Values that depend on the machine come from the same functions the handler's replies are
    // expected to match, so these rows check routing and shape, not the values themselves.
    const TCase cases[] = {
        {"about", R"({"result":)" + text(GetAppVersion()) + "}"},
        {"update", R"({"result":"Not implemented yet"})"},
        {"ping", R"({"pong":null})"},
        {"fonts_list", serialize(BuildNameListReply(ListFontFamilies()))},
        {"get_user", R"({"result":)" + text(CurrentUserName()) + "}"},
        {"get_device_id", R"({"result":)" + text(GetDeviceId()) + "}"},
        {"get_app_instances", R"({"instances":[]})"},  // no instance routing runs in this process
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(Request(c.type), Answer(c.reply));
    }
}

TEST_F(MiscHandlerRequests, DataThatIsNotAnObjectStillAnswers) {
    // The data parses as JSON but is an array or a number; a kind that needs no members answers as
    // usual.
    EXPECT_EQ(Request("ping", "[1,2]"), Answer(R"({"pong":null})"));
    EXPECT_EQ(Request("ping", "7"), Answer(R"({"pong":null})"));
}

TEST_F(MiscHandlerRequests, HandlerReachedForAKindNotAvailableEndsTheRequest) {
    // Built directly, past the dispatcher's own lookup, so the refusal comes from the handler and
    // is followed by the closing message.
    auto handler = std::make_shared<TMiscHandler>(dispatcher_, kOpHidDevicesList, "req-1",
                                                  boost::json::parse(R"({"printer_name":"x"})"));
    handler->Process();
    EXPECT_EQ(std::exchange(connection_->texts, {}), Failure(kUnsupported));
}

// Rooms that know more than the server (the printers, instance routing)
// answer their kinds with tables of their own, through the same handler.
TEST_F(MiscHandlerRequests, AnotherRoomsTableIsAnsweredByItsOwnBuilders) {
    // Static storage lets the rows outlast the registry, whether or not it refers back to them. A
    // null builder marks a kind that is listed but can't be answered.
    static constexpr TRequestKind kTable[] = {
        {kOpGetTrays, [](const TMiscRequest& request) -> boost::json::value {
             return misc::BuildResultReply(request.data.contains("printer_name"));
         }},
        {kOpGetPapers, nullptr},  // not available yet
    };
    auto registry = std::make_shared<THandlerRegistry>();
    RegisterOneShotRequests(*registry, kTable);
    Connect("https://page.example", registry);

    EXPECT_EQ(Request("get_trays", R"({"printer_name":"x"})"), Answer(R"({"result":true})"));
    // Request's default data is an empty object, so "printer_name" is absent and the builder
    // returns false.
    EXPECT_EQ(Request("get_trays"), Answer(R"({"result":false})"));
    // Refused by the dispatcher, these kinds get the error text alone, without the closing
    // message, hence just the first element. A row with a null builder and a kind with no row look
    // the same to the page.
    const std::vector<std::string> unsupported = {Failure(kUnsupported).front()};
    EXPECT_EQ(Request("get_papers"), unsupported);
    EXPECT_EQ(Request("ping"), unsupported);  // the server's own table was not registered
}

TEST_F(MiscHandlerRequests, SessionCertificateNeedsOne) {
    EXPECT_EQ(Request("session_certificate"), Failure("No session certificate is available."));

    TKey key = GenerateRsaKey(2048);
    TCertificate certificate = MakeSelfSignedCertificate(*key);
    // Kept because release() below empties the smart pointer. The raw pointer is for comparing
    // only; the session certificate adopted by the dispatcher owns it from then on.
    X509* held = certificate.get();
    dispatcher_->SetSessionCertificate(
        TSessionCertificate::Adopt(certificate.release(), key.release()));
    EXPECT_EQ(Request("session_certificate"),
              Answer(serialize(BuildSessionCertificateReply(held))));
}

TEST_F(MiscHandlerRequests, GoneConnectionSendsNothing) {
    auto handler = std::make_shared<TMiscHandler>(dispatcher_, kOpPing, "req-1",
                                                  boost::json::object());
    // The handler is still alive when the fixture lets go of its dispatcher; processing then has
    // to end quietly, with neither an exception nor a text.
    dispatcher_.reset();
    EXPECT_NO_THROW(handler->Process());
    EXPECT_TRUE(connection_->texts.empty());
}

// A private data folder with one trusted and one blocked origin in the lists.
class MiscHandlerSitesManager : public MiscHandlerRequests {
protected:
    // The origin carries a scheme while the list entry is the bare host, so trusting it depends on
    // matching the host part.
    static constexpr const char* kTrusted = "https://trusted.example";
    static constexpr const char* kInitialAllow = "trusted.example\r\n";
    static constexpr const char* kInitialBlock = "blocked.example\r\n";

    MiscHandlerSitesManager() {
        std::filesystem::create_directories(dataDir_);
        test::WriteFile(dataDir_ / kAllowListFile, kInitialAllow);
        test::WriteFile(dataDir_ / kBlockListFile, kInitialBlock);
    }

    std::string AllowList() const { return test::ReadFile(dataDir_ / kAllowListFile); }
    std::string BlockList() const { return test::ReadFile(dataDir_ / kBlockListFile); }

    // Order matters for these four: the folder exists first, the guards then point HOME and
    // XDG_DATA_HOME into it, and GetUserDataDir runs last so that it resolves inside it. Moved up,
    // it would name the real user's folder, and the constructor would overwrite the lists there.
    test::TTempDir home_;
    test::TEnvGuard homeGuard_{"HOME", home_.Path().string()};
    test::TEnvGuard dataGuard_{"XDG_DATA_HOME", (home_ / "data").string()};
    std::filesystem::path dataDir_{GetUserDataDir()};
};

TEST_F(MiscHandlerSitesManager, AddsToTheListTheActionNames) {
    struct TCase {
        const char* data;
        std::string allowList;
        std::string blockList;
    };
    const std::string allow = kInitialAllow;
    const std::string block = kInitialBlock;
    const TCase cases[] = {
        {R"({"site":"Printer.example:9100","action":"allow"})",
         allow + "Printer.example:9100\r\n", block},
        {R"({"site":"printer.example","action":"block"})", allow,
         block + "printer.example\r\n"},
        // Only the exact action "allow" allows.
        {R"({"site":"printer.example","action":"Allow"})", allow,
         block + "printer.example\r\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.data);
        // Both lists are reset for each case, so entries added by an earlier row don't pile up.
        test::WriteFile(dataDir_ / kAllowListFile, allow);
        test::WriteFile(dataDir_ / kBlockListFile, block);
        // Connects anew once the lists are in place, as the base constructor connected before the
        // folders were redirected.
        Connect(kTrusted);
        EXPECT_EQ(Request("sites_manager", c.data), Answer(R"({"result":true})"));
        // Both files are checked, so an entry that lands in the wrong list, or in both, fails.
        // Blocking printer.example leaves the allow list as it was and appends one CRLF-ended line
        // to the other.
        EXPECT_EQ(AllowList(), c.allowList);
        EXPECT_EQ(BlockList(), c.blockList);
    }
}

// An origin in neither list is refused just like a blocked one, and so is an empty origin, which
// leaves two spaces in the message. The remaining rows come from the trusted origin, so they reach
// the checks on the data itself.
TEST_F(MiscHandlerSitesManager, RefusalsLeaveTheListsAlone) {
    struct TCase {
        const char* origin;
        std::string data;
        const char* error;
    };
    const TCase cases[] = {
        {"https://blocked.example", R"({"site":"a.example","action":"allow"})",
         "The origin https://blocked.example is not trusted."},
        {"https://unknown.example", R"({"site":"a.example","action":"allow"})",
         "The origin https://unknown.example is not trusted."},
        {"", R"({"site":"a.example","action":"allow"})", "The origin  is not trusted."},
        {kTrusted, R"({"action":"allow"})", "The site was not specified."},
        {kTrusted, R"({"site":"a.example","action":1})",
         "The sites manager action was not specified."},
        // A line break would smuggle a second entry into the list.
        {kTrusted, R"({"site":"a.example\r\nevil.example","action":"allow"})",
         "The site text contains a control character"},
        {kTrusted, R"({"site":"","action":"allow"})", "The site text is empty"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.data);
        Connect(c.origin);
        EXPECT_EQ(Request("sites_manager", c.data), Failure(c.error));
        // The lists aren't rewritten between cases: each refusal has to leave them byte for byte
        // as the fixture wrote them.
        EXPECT_EQ(AllowList(), kInitialAllow);
        EXPECT_EQ(BlockList(), kInitialBlock);
    }
}

}  // namespace
}  // namespace kalv::server
