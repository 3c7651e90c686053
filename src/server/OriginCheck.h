// The admission of a WebSocket connection: the one-shot query paths, the site
// check against the allow and block lists, the prompt for unknown sites, the
// first message of an admitted connection and the creation of its dispatcher.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/SiteLists.h"
#include "server/ServerConnection.h"
#include "server/ServerThread.h"

namespace kalv::server {

// Paths answered without an origin check, tested in this order.
inline constexpr std::string_view kPathClientAppInfo = "getClientAppInfo";
inline constexpr std::string_view kPathInstances = "getInstances";
inline constexpr std::string_view kPathWorkerInstance = "getWorkerInstance";

inline constexpr std::string_view kMemberVersion = "version";
inline constexpr std::string_view kMemberConnection = "connection";
inline constexpr std::string_view kConnectionConnected = "CONNECTED";

// The first query-path name the path contains (case-sensitive), if any.
std::optional<std::string_view> FindQueryPath(std::string_view path);
inline bool IsQueryPath(std::string_view path) { return FindQueryPath(path).has_value(); }

// {"version": GetAppVersion(), "connection": "CONNECTED"}
std::string MakeConnectedReply();

// Asks the user about a site that is on neither list; true allows it. Storing
// the answer ("don't ask again") is the prompt's business.
class ISitePrompt {
public:
    virtual ~ISitePrompt() = default;
    virtual bool Ask(const std::string& origin) = 0;
};

struct TOriginCheckServices {
    // kSiteUnknown, kSiteAllowed or kSiteBlocked; unset: CheckSite over the user's lists.
    std::function<int(const std::string& origin)> checkSite;
    std::shared_ptr<ISitePrompt> prompt;  // none: unknown sites are refused
    // The instance directory of this server; unset: the query gets no reply.
    std::function<std::string()> instancesJson;
    std::function<std::string(const TOriginRequest& request)> workerInstanceJson;
    TDispatcherFactory dispatcherFactory;
};

class TOriginCheck {
public:
    explicit TOriginCheck(TOriginCheckServices services);

    // The connection thread's OnCheckOrigin. Thread-safe; prompts never stack.
    TOriginVerdict OnServerRequest(const TOriginRequest& request);

private:
    std::string AnswerQueryPath(std::string_view name, const TOriginRequest& request) const;
    bool IsSiteAdmitted(const std::string& origin);

    TOriginCheckServices services_;
    std::mutex promptMutex_;
};

}  // namespace kalv::server
