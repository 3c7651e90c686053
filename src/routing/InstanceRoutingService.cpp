/*
 * Binds one shared router to a server through callbacks and runs the thread that elects or finds a
 * master. The service owns the router; the callbacks and the process-wide entry hold it weakly, so
 * after destruction they close the descriptor or give an empty answer. WireInto comes before the
 * server is built, Start after it runs, and Stop is final.
 */
#include "routing/InstanceRoutingService.h"

#include <unistd.h>

#include <mutex>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

namespace kalv::server {

namespace {

// One server per process, as there is one per session on the desktop.
std::mutex processRouterLock;
// The service constructed last sets this entry, even while an earlier one still lives.
std::weak_ptr<TInstanceRouter> processRouter;

}  // namespace

boost::json::object GetProcessInstancesJSON() {
    // The copy keeps the router alive while it builds its list outside the lock.
    std::shared_ptr<TInstanceRouter> router;
    {
        std::lock_guard lock(processRouterLock);
        router = processRouter.lock();
    }
    return router ? router->GetInstancesJSON() : boost::json::object{{"instances", boost::json::array{}}};
}

TInstanceRoutingService::TInstanceRoutingService(TInstanceRouterSettings settings)
    : router_(std::make_shared<TInstanceRouter>(std::move(settings))) {
    std::lock_guard lock(processRouterLock);
    processRouter = router_;
}

TInstanceRoutingService::~TInstanceRoutingService() { Stop(); }

void TInstanceRoutingService::WireInto(TServerEvents& events, TOriginCheckServices& services) {
    // Connection threads may still hold a connection when the service is gone:
    // they reach the router through a weak reference.
    std::weak_ptr<TInstanceRouter> weak = router_;
    events.OnInstanceConnection = [weak](int fd) {
        if (auto router = weak.lock()) {
            router->ServeInstanceConnection(fd);
        } else {
            ::close(fd);
        }
    };
    // The previous handler is captured before the assignment replaces it, and it receives every
    // status, even once the router is gone.
    events.OnListening = [weak, serverSlot = server_, next = events.OnListening](std::uint8_t status) {
        auto router = weak.lock();
        if (auto* server = serverSlot->load(); router && server && status == kStatusListening) {
            router->SetWorkerPort(server->WorkerPort());
        }
        if (next) {
            next(status);
        }
    };
    services.instancesJson = [weak] {
        auto router = weak.lock();
        return router ? boost::json::serialize(router->GetInstancesJSON()) : std::string();
    };
    services.workerInstanceJson = [weak](const TOriginRequest& request) {
        auto router = weak.lock();
        if (!router) {
            return std::string();
        }
        // Without a usable address pair, the lookup falls back to the browser's port alone.
        const auto connection = MakeTcpConnection(request.localAddress, request.localPort, request.remoteAddress,
                                                  request.remotePort);
        return boost::json::serialize(connection ? router->GetWorkerInstanceJSON(*connection)
                                                 : router->GetWorkerInstanceJSON(request.remotePort));
    };
}

void TInstanceRoutingService::Start(THTTPSServerListeningThread& server) {
    // A second Start, or one after Stop, does nothing.
    if (thread_ || stopped_) {
        return;
    }
    *server_ = &server;
    // The listening thread may have bound its port before server_ was set.
    if (server.WorkerPort() != 0) {
        router_->SetWorkerPort(server.WorkerPort());
    }
    thread_ = std::make_unique<TMasterSatelliteThread>(*router_, [&server](int fd) { server.HandleMasterConnection(fd); });
    thread_->Start();
}

void TInstanceRoutingService::Stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    // Joining comes first because the master thread uses the registration connection that the next
    // calls tear down. Without a prior Start there is no thread, but the router is still stopped.
    if (thread_) {
        thread_->Stop();
    }
    router_->DropRegistration();
    router_->UnregisterFromMaster();
    router_->Stop();
    *server_ = nullptr;
}

}  // namespace kalv::server
