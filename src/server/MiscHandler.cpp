/*
 * Answers one-shot requests from a table that pairs each operation code with a reply builder. A
 * builder gets a TMiscRequest, hands what it needs to a function in misc and returns the JSON
 * reply; it reports failure by throwing. TMiscHandler::Process runs the builder and sends either
 * its reply or the exception's text, so the builders need no error replies of their own. A handler
 * finds its builder in this table or is given one, as happens for rows added through
 * RegisterOneShotRequests.
 */
#include "server/MiscHandler.h"

#include "core/AppUtils.h"
#include "core/SiteLists.h"
#include "server/OpenSslUtils.h"
#include "server/SubscriberManager.h"

#include <fontconfig/fontconfig.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace kalv::server {

namespace misc {

namespace {

inline constexpr std::string_view kRsaPublicKeyBegin = "-----BEGIN RSA PUBLIC KEY-----";
inline constexpr std::string_view kRsaPublicKeyEnd = "-----END RSA PUBLIC KEY-----";
inline constexpr std::string_view kPemLineBreak = "\r\n";
inline constexpr std::size_t kPemLineLength = 64;

// OPENSSL_free is a macro, so it can't serve as a deleter directly and needs this wrapper.
struct TOpenSslFree {
    void operator()(unsigned char* bytes) const { OPENSSL_free(bytes); }
};

// One deleter serves the three fontconfig types: the overload is chosen by the pointer type that
// the unique_ptr holds.
struct TFcDeleter {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
    void operator()(FcObjectSet* s) const { FcObjectSetDestroy(s); }
    void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};

// Encodes without line breaks; the caller splits the text. Each started group of 3 bytes gives 4
// characters, and EVP_EncodeBlock writes a NUL after them, hence the extra byte: 4 input bytes
// make 2 groups, so 9 bytes are reserved and 8 remain.
std::string Base64(const unsigned char* bytes, int size) {
    std::string text(static_cast<std::size_t>(4 * ((size + 2) / 3)) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, size);
    // The returned length leaves out the NUL, so this resize cuts it off.
    text.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return text;
}

}  // namespace

// The result points into `data` and is valid only while that object lives unchanged.
const boost::json::string* FindString(const boost::json::object& data, std::string_view name) {
    const boost::json::value* member = data.if_contains(name);
    return member ? member->if_string() : nullptr;
}

boost::json::object BuildResultReply(boost::json::value result) {
    boost::json::object reply;
    reply[kMemberResult] = std::move(result);
    return reply;
}

boost::json::object BuildNameListReply(const std::vector<std::string>& names) {
    boost::json::array list;
    list.reserve(names.size());
    for (const std::string& name : names) {
        list.emplace_back(name);
    }
    return BuildResultReply(std::move(list));
}

boost::json::object BuildAboutReply(std::string_view version) {
    return BuildResultReply(boost::json::string(version));
}

boost::json::object BuildUpdateReply() {
    return BuildResultReply(boost::json::string(kNotImplementedYet));
}

// The storage has to be given when the object is constructed, because a Boost.JSON container keeps
// its memory resource for life and passes it on to its members.
boost::json::object BuildPingReply(boost::json::storage_ptr storage) {
    boost::json::object reply(std::move(storage));
    reply[kMemberPong] = nullptr;
    return reply;
}

// Looks up the effective user, whose rights the process acts with. sysconf may return -1 when it
// knows no limit; 16384 bytes are used then. A missing entry is reported as success with `found`
// left null, so both are tested. A lookup error gives an empty name too.
std::string CurrentUserName() {
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name) {
        // pw_name points into `buffer`, so it must be copied into the returned string before the
        // buffer goes away.
        return found->pw_name;
    }
    return {};
}

// The byte-order tie-break puts identical names next to each other, which std::unique relies on.
// For example, "arial", "Arial", "arial" sorts to "Arial", "arial", "arial" and ends as "Arial",
// "arial"; by strcasecmp alone the three would be equal and the duplicates could stay apart.
std::vector<std::string> SortFontFamilies(std::vector<std::string> families) {
    std::sort(families.begin(), families.end(), [](const std::string& a, const std::string& b) {
        const int byName = strcasecmp(a.c_str(), b.c_str());
        return byName != 0 ? byName < 0 : a < b;
    });
    families.erase(std::unique(families.begin(), families.end()), families.end());
    return families;
}

// An empty pattern matches every font, and the object set limits the answer to family names. Fonts
// that share a first family name yield it repeatedly; SortFontFamilies removes the repeats. A
// fontconfig failure gives an empty list, not an error.
std::vector<std::string> ListFontFamilies() {
    std::unique_ptr<FcPattern, TFcDeleter> pattern(FcPatternCreate());
    std::unique_ptr<FcObjectSet, TFcDeleter> objects(FcObjectSetBuild(FC_FAMILY, nullptr));
    if (!pattern || !objects) {
        return {};
    }
    // A null configuration is fontconfig's current one, loaded on first use.
    std::unique_ptr<FcFontSet, TFcDeleter> fonts(
        FcFontList(nullptr, pattern.get(), objects.get()));
    std::vector<std::string> families;
    if (!fonts) {
        return families;
    }
    families.reserve(static_cast<std::size_t>(fonts->nfont));
    for (int i = 0; i < fonts->nfont; ++i) {
        // A font may carry its family name in several languages; the first is
        // the name the font is known by.
        FcChar8* family = nullptr;
        // The string belongs to the font's pattern, so it is copied into the list while `fonts`
        // still owns that pattern.
        if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch &&
            family) {
            families.emplace_back(reinterpret_cast<const char*>(family));
        }
    }
    return SortFontFamilies(std::move(families));
}

// The key is only borrowed. Its type is checked first because i2d_PublicKey encodes other key
// types in other forms, which would not fit the RSA markers.
std::string FormatRsaPublicKeyPem(EVP_PKEY* key) {
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        throw std::runtime_error(std::string(kSessionKeyNotRsa));
    }
    // For an RSA key this is the PKCS #1 RSAPublicKey structure.
    unsigned char* der = nullptr;
    // With `der` null, the library allocates the output itself and the caller has to free it.
    const int size = i2d_PublicKey(key, &der);
    if (size <= 0) {
        ThrowOpenSslError("i2d_PublicKey");
    }
    const std::unique_ptr<unsigned char, TOpenSslFree> derOwner(der);
    const std::string base64 = Base64(der, size);

    std::string pem(kRsaPublicKeyBegin);
    // A break goes before each line instead of after it, so a length that is an exact multiple of
    // 64 leaves no empty line. For example, 270 DER bytes give 360 characters: five lines of 64
    // and a last one of 40.
    for (std::size_t at = 0; at < base64.size(); at += kPemLineLength) {
        pem += kPemLineBreak;
        pem += base64.substr(at, kPemLineLength);
    }
    pem += kPemLineBreak;
    pem += kRsaPublicKeyEnd;
    return pem;
}

// The two PEM texts differ in their line breaks: OpenSSL writes the certificate with LF, while the
// public key gets CR LF.
boost::json::object BuildSessionCertificateReply(X509* certificate) {
    if (!certificate) {
        throw std::runtime_error(std::string(kNoSessionCertificate));
    }
    // X509_get0_pubkey: the key stays the certificate's.
    boost::json::object result;
    result[kMemberCertificate] = CertificateToPem(*certificate);
    result[kMemberPublicKey] = FormatRsaPublicKeyPem(X509_get0_pubkey(certificate));
    return BuildResultReply(std::move(result));
}

std::string OriginNotTrustedMessage(std::string_view origin) {
    return "The origin " + std::string(origin) + " is not trusted.";
}

// The site is checked first, so a request that lacks both members gets the error about the site.
// The action is compared exactly: "Allow" with a capital yields allowed = false.
TSiteDecision ReadSiteDecision(const boost::json::object& data) {
    const boost::json::string* site = FindString(data, kMemberSite);
    if (!site) {
        throw std::runtime_error(std::string(kSiteNotSpecified));
    }
    const boost::json::string* action = FindString(data, kMemberAction);
    if (!action) {
        throw std::runtime_error(std::string(kSitesActionNotSpecified));
    }
    return TSiteDecision{std::string(*site), *action == kActionAllow};
}

// The request is read before the origin is checked, so a malformed one gets its own error text
// whatever the origin. AddSite is reached only after both steps pass, and the log line only when
// AddSite did not throw.
void ManageSites(const boost::json::object& data, std::string_view origin) {
    const TSiteDecision decision = ReadSiteDecision(data);
    if (CheckSite(origin) != kSiteAllowed) {
        throw std::runtime_error(OriginNotTrustedMessage(origin));
    }
    AddSite(decision.site, decision.allowed);
    spdlog::info("Sites manager: {} added to the {} list at the request of {}", decision.site,
                 decision.allowed ? kAllowListFile : kBlockListFile, origin);
}

}  // namespace misc

namespace {

using namespace misc;

boost::json::value AboutReply(const TMiscRequest&) {
    return BuildAboutReply(GetAppVersion());
}

boost::json::value UpdateReply(const TMiscRequest&) {
    return BuildUpdateReply();
}

boost::json::value PingReply(const TMiscRequest& request) {
    return BuildPingReply(request.storage);
}

// The fonts are listed anew for each request; nothing is cached here.
boost::json::value FontsListReply(const TMiscRequest&) {
    return BuildNameListReply(ListFontFamilies());
}

// The local shared_ptr keeps the certificate alive until both PEM texts are built. Without a
// dispatcher the pointer is null and the request ends with the "no session certificate" error.
boost::json::value SessionCertificateReply(const TMiscRequest& request) {
    const std::shared_ptr<X509> certificate =
        request.dispatcher ? request.dispatcher->SessionCertificate() : nullptr;
    return BuildSessionCertificateReply(certificate.get());
}

boost::json::value GetUserReply(const TMiscRequest&) {
    return BuildResultReply(boost::json::string(CurrentUserName()));
}

boost::json::value GetDeviceIdReply(const TMiscRequest&) {
    return BuildResultReply(boost::json::string(GetDeviceId()));
}

// The origin comes from the dispatcher, not from the request's data, so a page can't name a
// different one in its message. ManageSites throws on refusal, so `true` is sent only after the
// site was added.
boost::json::value SitesManagerReply(const TMiscRequest& request) {
    ManageSites(request.data, request.dispatcher ? request.dispatcher->Origin() : std::string());
    return BuildResultReply(true);
}

// Every request kind of this handler. The printer queries, the instance list,
// the device lists and the scanner and camera lists are answered by the rooms
// that know them (watchers, routing, devices, scanning).
constexpr TRequestKind kRequestKinds[] = {
    {kOpAbout, AboutReply},
    {kOpUpdate, UpdateReply},
    {kOpPing, PingReply},
    {kOpFontsList, FontsListReply},
    {kOpSessionCertificate, SessionCertificateReply},
    {kOpGetUser, GetUserReply},
    {kOpGetDeviceId, GetDeviceIdReply},
    {kOpSitesManager, SitesManagerReply},
};

// Returns the first row with this code, so a second row with the same code would never be reached.
// Null means that the table has no such row.
TReplyBuilder FindReplyBuilder(TOperationCode code) {
    for (const TRequestKind& kind : kRequestKinds) {
        if (kind.code == code) {
            return kind.build;
        }
    }
    return nullptr;
}

}  // namespace

bool IsMiscRequestAvailable(TOperationCode code) {
    return FindReplyBuilder(code) != nullptr;
}

TMiscHandler::TMiscHandler(const std::shared_ptr<SubscriberManager>& dispatcher,
                           TOperationCode code, std::string id, boost::json::value data)
    : TMiscHandler(dispatcher, code, std::move(id), std::move(data), FindReplyBuilder(code)) {}

// Takes the builder as given, without a look at this room's table, which lets other rooms' request
// kinds use the same handler.
TMiscHandler::TMiscHandler(const std::shared_ptr<SubscriberManager>& dispatcher,
                           TOperationCode code, std::string id, boost::json::value data,
                           TReplyBuilder build)
    : TSubscriber(dispatcher, code, std::move(id), std::move(data)), build_(build) {}

// BuildReply finishes before Send starts, so when a builder throws, nothing has been sent yet and
// the error reply is the only answer.
void TMiscHandler::Process() {
    try {
        Send(BuildReply(), true);
    } catch (const std::exception& error) {
        SendError(error.what(), kErrorLevelError, true);
    }
}

// `noMembers` and `dispatcher` are locals because TMiscRequest only refers to them; both must
// outlive the call of `build_`. The dispatcher may be null, which the builders that use it check
// for. Data such as [1, 2] is no object, so the builder sees no members.
boost::json::value TMiscHandler::BuildReply() {
    if (!build_) {
        spdlog::warn("One-shot request {} of kind {} has no reply yet", Id(), OperationCode());
        throw std::runtime_error(std::string(kOperationNotSupported));
    }
    // The request's "data" is meant to be an object; anything else reads as
    // an empty one, so every member counts as absent.
    const boost::json::object noMembers;
    const boost::json::value* data = Data();
    const boost::json::object* members = data ? data->if_object() : nullptr;
    const std::shared_ptr<SubscriberManager> dispatcher = Dispatcher();
    return build_(TMiscRequest{members ? *members : noMembers, dispatcher.get()});
}

// The lambda captures the builder by value, since the span's rows need not live on after this
// call. The builder is also passed by itself as the last argument, for the dispatcher's own
// answers.
void RegisterOneShotRequests(THandlerRegistry& registry, std::span<const TRequestKind> kinds) {
    for (const TRequestKind& kind : kinds) {
        if (kind.build) {
            registry.RegisterOneShot(
                kind.code,
                [build = kind.build](const std::shared_ptr<SubscriberManager>& dispatcher, TOperationCode code,
                                     std::string id, boost::json::value data) {
                    return std::make_shared<TMiscHandler>(dispatcher, code, std::move(id), std::move(data), build);
                },
                kind.build);
        }
    }
}

void RegisterMiscHandler(THandlerRegistry& registry) {
    RegisterOneShotRequests(registry, kRequestKinds);
}

}  // namespace kalv::server
