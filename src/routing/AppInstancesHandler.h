// The one-shot request "get_app_instances": the instances the routing service
// of this process knows, answered by the one-shot handler (server/MiscHandler.h).
#pragma once

#include "server/Subscriber.h"

namespace kalv::server {

// Adds the row of "get_app_instances".
void RegisterAppInstancesHandler(THandlerRegistry& registry);

}  // namespace kalv::server
