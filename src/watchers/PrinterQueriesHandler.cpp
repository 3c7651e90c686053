/*
 * Answers one-shot printer requests by wrapping what the query functions return into a JSON reply,
 * and relays raw IPP messages to a device. Registration hands over a table that pairs each
 * operation with a small adapter, which takes the request's data and calls one query. The IPP
 * adapter calls SendIppMessage, which checks the request, asks the site lists, decodes the bytes,
 * posts them and encodes the answer. Nothing here keeps state between requests, and failures leave
 * as exceptions.
 */
#include "watchers/PrinterQueriesHandler.h"

#include "core/SiteLists.h"
#include "net/OstHTTP.h"
#include "printer/PrinterQueries.h"
#include "server/MiscHandler.h"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace kalv {

namespace {

using server::TMiscRequest;
using server::TRequestKind;
using server::misc::BuildResultReply;
using server::misc::FindString;

}  // namespace

boost::json::object SendIppMessage(const boost::json::object& data) {
    const boost::json::string* uri = FindString(data, kMemberDeviceUri);
    if (!uri) {
        throw std::runtime_error(std::string(kIppUriNotSpecified));
    }
    const boost::json::value* message = data.if_contains(kMemberIppMessage);
    if (!message || !message->is_object()) {
        throw std::runtime_error(std::string(kIppMessageNotSpecified));
    }
    // A message object without a "data" array is not valid, while an absent or non-object message
    // counts as not specified. An empty array passes and posts an empty body.
    const boost::json::value* elements = message->as_object().if_contains(kMemberIppData);
    if (!elements || !elements->is_array()) {
        throw std::runtime_error(std::string(kIppMessageNotValid));
    }
    // The lists are asked about the very host and port the message goes to.
    const server::TDeviceUri device = server::ParseDeviceUri(*uri);
    // This must stay ahead of PostIPP, so that a refused device gets neither the message nor the
    // user name and password.
    if (CheckSiteHost({device.host, device.namedPort}) != kSiteAllowed) {
        throw std::runtime_error(NotInAllowListMessage(*uri));
    }
    const boost::json::string* user = FindString(data, kMemberUserName);
    const boost::json::string* password = FindString(data, kMemberPassword);

    std::vector<std::uint8_t> bytes;
    bytes.reserve(elements->as_array().size());
    // Numbers wrap instead of being refused: 256 becomes 0 and -1 becomes 255. A fraction is cut
    // toward zero first, so 65.9 gives 65. One element that is not a number fails the whole
    // message before anything is sent.
    for (const boost::json::value& element : elements->as_array()) {
        std::int64_t number = 0;
        if (element.is_int64()) {
            number = element.get_int64();
        } else if (element.is_uint64()) {
            number = static_cast<std::int64_t>(element.get_uint64() & 0xFF);
        } else if (element.is_double() && std::isfinite(element.get_double()) &&
                   std::fabs(element.get_double()) < 9.2e18) {
            number = static_cast<std::int64_t>(element.get_double());
        } else {
            throw std::runtime_error(std::string(kIppMessageNotValid));
        }
        bytes.push_back(static_cast<std::uint8_t>(number & 0xFF));
    }

    const server::IPPResult answer =
        server::HTTPClient().PostIPP(device, kIppTimeoutMs, user ? std::string(*user) : std::string(),
                                     password ? std::string(*password) : std::string(), bytes);
    boost::json::array responseData;
    responseData.reserve(answer.data.size());
    for (const std::uint8_t byte : answer.data) {
        // Each answer byte becomes a JSON number from 0 to 255, the same form the request's "data"
        // uses.
        responseData.emplace_back(static_cast<std::int64_t>(byte));
    }
    boost::json::object result;
    result[kMemberResponseCode] = answer.code;
    result[kMemberResponseData] = std::move(responseData);
    return BuildResultReply(std::move(result));
}

namespace {

boost::json::value IppMessageReply(const TMiscRequest& request) {
    return SendIppMessage(request.data);
}

boost::json::value DefaultPaperNameReply(const TMiscRequest& request) {
    return BuildResultReply(boost::json::string(GetDefaultPaperName(request.data)));
}

boost::json::value DefaultTrayNameReply(const TMiscRequest& request) {
    return BuildResultReply(boost::json::string(GetDefaultTrayName(request.data)));
}

boost::json::value PaperInfoReply(const TMiscRequest& request) {
    return BuildResultReply(GetPaperInfo(request.data));
}

boost::json::value PapersReply(const TMiscRequest& request) {
    return BuildResultReply(GetPapers(request.data));
}

boost::json::value TraysReply(const TMiscRequest& request) {
    return BuildResultReply(GetTrays(request.data));
}

boost::json::value MediaTypesReply(const TMiscRequest& request) {
    return BuildResultReply(GetMediaTypes(request.data));
}

// The reply stays empty, also when no printer was named.
boost::json::value PrinterDeleteJobsReply(const TMiscRequest& request) {
    DeletePrinterJobs(request.data);
    return boost::json::object();
}

// A new query needs its adapter above and a row here.
constexpr TRequestKind kPrinterQueries[] = {
    {server::kOpGetDefaultPaperName, DefaultPaperNameReply},
    {server::kOpGetDefaultTrayName, DefaultTrayNameReply},
    {server::kOpGetPaperInfo, PaperInfoReply},
    {server::kOpGetPapers, PapersReply},
    {server::kOpGetTrays, TraysReply},
    {server::kOpGetMediaTypes, MediaTypesReply},
    {server::kOpPrinterDeleteJobs, PrinterDeleteJobsReply},
    {server::kOpIppMessage, IppMessageReply},
};

}  // namespace

void RegisterPrinterQueriesHandler(server::THandlerRegistry& registry) {
    server::RegisterOneShotRequests(registry, kPrinterQueries);
}

}  // namespace kalv
