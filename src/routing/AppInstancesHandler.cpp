#include "routing/AppInstancesHandler.h"

#include "routing/InstanceRoutingService.h"
#include "server/MiscHandler.h"

namespace kalv::server {

namespace {

// The instance list itself, not wrapped in "result".
boost::json::value AppInstancesReply(const TMiscRequest&) {
    return GetProcessInstancesJSON();
}

constexpr TRequestKind kInstanceQueries[] = {
    {kOpGetAppInstances, AppInstancesReply},
};

}  // namespace

void RegisterAppInstancesHandler(THandlerRegistry& registry) {
    RegisterOneShotRequests(registry, kInstanceQueries);
}

}  // namespace kalv::server
