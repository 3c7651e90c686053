/*
 * Decides whether a WebSocket connection is let in and what it is told first. OnServerRequest
 * tries the query paths before it looks at the origin, so a query is answered whatever its origin;
 * any other path must pass IsSiteAdmitted. A dispatcher is made only on that second route.
 */
#include "server/OriginCheck.h"

#include <boost/json.hpp>

#include "core/AppUtils.h"

namespace kalv::server {

std::optional<std::string_view> FindQueryPath(std::string_view path) {
    for (const auto name : {kPathClientAppInfo, kPathInstances, kPathWorkerInstance}) {
        // The name may stand anywhere in the path, and list order decides, not position:
        // "/getInstances/getClientAppInfo" gives getClientAppInfo.
        if (path.find(name) != std::string_view::npos) {
            // The view is of the constant, not of path, so it stays valid after path is gone.
            return name;
        }
    }
    return std::nullopt;
}

std::string MakeConnectedReply() {
    boost::json::object reply;
    reply[kMemberVersion] = GetAppVersion();
    reply[kMemberConnection] = kConnectionConnected;
    return boost::json::serialize(reply);
}

TOriginCheck::TOriginCheck(TOriginCheckServices services) : services_(std::move(services)) {}

TOriginVerdict TOriginCheck::OnServerRequest(const TOriginRequest& request) {
    TOriginVerdict verdict;
    if (const auto name = FindQueryPath(request.path)) {
        verdict.admitted = true;
        verdict.reply = AnswerQueryPath(*name, request);
        return verdict;
    }
    if (!IsSiteAdmitted(request.origin)) {
        return verdict;
    }
    verdict.admitted = true;
    verdict.reply = MakeConnectedReply();
    // Without a factory the connection is still admitted and greeted, but its messages are dropped
    // for want of a dispatcher.
    if (services_.dispatcherFactory) {
        verdict.dispatcher = services_.dispatcherFactory(request.connection);
    }
    return verdict;
}

std::string TOriginCheck::AnswerQueryPath(std::string_view name, const TOriginRequest& request) const {
    if (name == kPathClientAppInfo) {
        return boost::json::serialize(GetClientAppInfo());
    }
    if (name == kPathInstances) {
        return services_.instancesJson ? services_.instancesJson() : std::string();
    }
    // FindQueryPath yields three names, so this is kPathWorkerInstance. An empty string means that
    // no text is sent before the close.
    return services_.workerInstanceJson ? services_.workerInstanceJson(request) : std::string();
}

bool TOriginCheck::IsSiteAdmitted(const std::string& origin) {
    const auto check = [this, &origin] { return services_.checkSite ? services_.checkSite(origin) : CheckSite(origin); };
    int site = check();
    if (site != kSiteUnknown) {
        return site == kSiteAllowed;
    }
    if (!services_.prompt) {
        return false;
    }
    // One prompt at a time. A prompt that was open while this connection
    // waited may have stored the answer for this very site.
    std::lock_guard lock(promptMutex_);
    site = check();
    if (site != kSiteUnknown) {
        return site == kSiteAllowed;
    }
    return services_.prompt->Ask(origin);
}

}  // namespace kalv::server
