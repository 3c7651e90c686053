// The handler of the requests that get exactly one answer: version and user
// queries, font and device lists, the site lists and others.
//
// Each request kind is one row of a table of reply builders. The rows of this
// room are in MiscHandler.cpp; rooms that know more (the printers, instance
// routing) register their own tables with RegisterOneShotRequests. A kind whose
// row has no reply builder yet is not registered with the dispatcher, so the
// page gets the dispatcher's unsupported-operation answer for it.
#pragma once

#include "server/Subscriber.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <openssl/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kalv::server {

// The reply builders and texts of the one-shot requests, apart from the names
// other handlers use.
namespace misc {

// Reply members and fixed texts of the one-shot requests.
inline constexpr std::string_view kMemberResult = "result";
inline constexpr std::string_view kMemberPong = "pong";
inline constexpr std::string_view kMemberCertificate = "certificate";
inline constexpr std::string_view kMemberPublicKey = "public_key";
inline constexpr std::string_view kNotImplementedYet = "Not implemented yet";

// Request members read by the sites manager.
inline constexpr std::string_view kMemberSite = "site";
inline constexpr std::string_view kMemberAction = "action";
inline constexpr std::string_view kActionAllow = "allow";

inline constexpr std::string_view kSiteNotSpecified = "The site was not specified.";
inline constexpr std::string_view kSitesActionNotSpecified =
    "The sites manager action was not specified.";
inline constexpr std::string_view kNoSessionCertificate = "No session certificate is available.";
inline constexpr std::string_view kSessionKeyNotRsa = "The session certificate has no RSA key.";

// The member when it is a string. A member counts only when it has the
// expected JSON type; anything else is treated as absent.
const boost::json::string* FindString(const boost::json::object& data, std::string_view name);

// {"result": value}
boost::json::object BuildResultReply(boost::json::value result);
// {"result": [names...]}, in the order given.
boost::json::object BuildNameListReply(const std::vector<std::string>& names);

boost::json::object BuildAboutReply(std::string_view version);
boost::json::object BuildUpdateReply();
// {"pong": null}, in `storage` (the default: the heap).
boost::json::object BuildPingReply(boost::json::storage_ptr storage = {});

// The user running the service, from the password database; empty when the
// account has no entry.
std::string CurrentUserName();

// Font family names sorted by name (letter case ignored, then byte order) with
// exact duplicates removed.
std::vector<std::string> SortFontFamilies(std::vector<std::string> families);
// The family names of the fonts fontconfig knows, as SortFontFamilies orders them.
std::vector<std::string> ListFontFamilies();

// The RSA public key as a PKCS #1 "RSA PUBLIC KEY" PEM block: CR LF line breaks,
// 64-character Base64 lines, no line break after the end marker.
std::string FormatRsaPublicKeyPem(EVP_PKEY* key);
// {"result": {"certificate": PEM, "public_key": PEM}}; raises when there is no
// certificate or its key is not RSA.
boost::json::object BuildSessionCertificateReply(X509* certificate);

// "The origin <origin> is not trusted."
std::string OriginNotTrustedMessage(std::string_view origin);

// What a sites-manager request asks for.
struct TSiteDecision {
    std::string site;
    bool allowed = false;
};

// Reads "site" and "action" from the request data; raises the page's error
// texts when either is missing or not a string. Only the exact action "allow"
// allows; any other action blocks.
TSiteDecision ReadSiteDecision(const boost::json::object& data);

// Runs a sites-manager request from a page of the given origin: the origin must
// itself be allowed, and the site is appended to the allowed or blocked list.
// Raises with the page's error text on any refusal or file error; the list
// refuses texts it cannot store one a line (control characters, empty).
void ManageSites(const boost::json::object& data, std::string_view origin);

}  // namespace misc

// One request kind of a table; a null builder: not available yet.
struct TRequestKind {
    TOperationCode code;
    TReplyBuilder build;
};

// True when this room's table has a reply builder for the operation code.
bool IsMiscRequestAvailable(TOperationCode code);

class TMiscHandler : public TSubscriber {
public:
    // The reply builder of this room's table for the code.
    TMiscHandler(const std::shared_ptr<SubscriberManager>& dispatcher, TOperationCode code,
                 std::string id, boost::json::value data);
    // The given reply builder; a null one answers as unsupported.
    TMiscHandler(const std::shared_ptr<SubscriberManager>& dispatcher, TOperationCode code,
                 std::string id, boost::json::value data, TReplyBuilder build);

    // Builds the reply of the request kind and sends it as the one answer; any
    // failure becomes the request's error reply. Both end the request.
    void Process() override;

private:
    boost::json::value BuildReply();

    TReplyBuilder build_;
};

// Adds a one-shot row for every kind with a reply builder (the dispatcher
// answers those itself, as a TMiscHandler would); the dispatcher answers the
// others as unsupported.
void RegisterOneShotRequests(THandlerRegistry& registry, std::span<const TRequestKind> kinds);

// Adds a row for every request kind of this room's table.
void RegisterMiscHandler(THandlerRegistry& registry);

}  // namespace kalv::server
