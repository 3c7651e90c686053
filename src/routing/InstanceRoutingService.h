// Plugs instance routing into a server: serves the instance-protocol
// connections that the listening thread's connection threads hand over,
// answers the origin check's query paths "getInstances" and
// "getWorkerInstance", and runs the master/satellite thread once the worker
// port listens, handing main-port connections back to the listening thread.
//
//   TInstanceRoutingService routing(settings);
//   routing.WireInto(events, originServices);
//   THTTPSServerListeningThread server(mainPort, serverSettings, events);
//   server.Start();
//   routing.Start(server);
//   ...
//   routing.Stop();   // before the server: it ends the instance connections
//   server.Stop();
#pragma once

#include <atomic>
#include <memory>

#include <boost/json/object.hpp>

#include "routing/InstanceRouting.h"
#include "routing/MasterSatelliteThread.h"
#include "server/OriginCheck.h"
#include "server/ServerThread.h"

namespace kalv::server {

class TInstanceRoutingService {
public:
    explicit TInstanceRoutingService(TInstanceRouterSettings settings);
    ~TInstanceRoutingService();
    TInstanceRoutingService(const TInstanceRoutingService&) = delete;
    TInstanceRoutingService& operator=(const TInstanceRoutingService&) = delete;

    // Sets OnInstanceConnection, wraps OnListening (which then also tells the
    // router the worker port) and sets the two instance answers of the origin check.
    void WireInto(TServerEvents& events, TOriginCheckServices& services);

    // After server.Start(); the server must outlive Stop().
    void Start(THTTPSServerListeningThread& server);

    // Stops the master thread, drops the registration and tells the master
    // this instance is gone, then ends the instance connections and gives the
    // main port up.
    void Stop();

    TInstanceRouter& Router() { return *router_; }

private:
    std::shared_ptr<TInstanceRouter> router_;
    // Shared with the wrapped OnListening, which may outlive this object.
    std::shared_ptr<std::atomic<THTTPSServerListeningThread*>> server_ =
        std::make_shared<std::atomic<THTTPSServerListeningThread*>>(nullptr);
    std::unique_ptr<TMasterSatelliteThread> thread_;
    bool stopped_ = false;
};

// The instance list of the routing service that runs in this process, for the
// one-shot request "get_app_instances"; {"instances":[]} when none runs.
boost::json::object GetProcessInstancesJSON();

}  // namespace kalv::server
