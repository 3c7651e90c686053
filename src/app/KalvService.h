// The running service, assembled in one place: the handler registry with
// every request kind the program ships, the printer and print-job watchers,
// the certificates, the origin check with its dispatcher factory, the
// listening thread and instance routing. The desktop program owns one and
// only shows its status; whatever else starts a server builds it here too,
// so nothing can serve a page with fewer handlers than the program does.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "app/OwnerFormGate.h"
#include "certs/LocalCertificates.h"
#include "core/CallbackList.h"
#include "devices/DeviceHandlers.h"
#include "jobs/PrintJobHandler.h"
#include "server/OriginCheck.h"
#include "server/Subscriber.h"
#include "server/SubscriptionBase.h"

namespace kalv {
class TPrintJobsWatcher;
class TPrintersWatcher;
}  // namespace kalv

namespace kalv::scanning {
class TScannersWatcher;
}  // namespace kalv::scanning

namespace kalv::server {
class THTTPSServerListeningThread;
class TInstanceRoutingService;
}  // namespace kalv::server

namespace kalv::app {

// What the shipped handlers use besides their dispatcher. Each registration
// function is handed the part its handlers need.
struct THandlerServices {
    // Printer events and refreshes; the rows do not keep it alive. Expired or
    // unset: those requests fail (printer lists still answer).
    std::weak_ptr<TPrintersWatcher> printersWatcher;
    // The watcher each new print request follows its jobs on; unset: jobs print unwatched.
    TPrintJobsWatcherSource printJobsWatcher;
    // Scanner lists and scans; the rows do not keep it alive. Expired or
    // unset: lists are empty and scans fail.
    std::weak_ptr<scanning::TScannersWatcher> scannersWatcher;
    // Device connectors and enumerations; the defaults are the machine's own.
    devices::TDeviceServices devices;
};

// Every request kind the program serves, one row each, its handlers using `services`.
std::shared_ptr<const server::THandlerRegistry> ShippedHandlers(const THandlerServices& services);

// The operation codes whose handlers are not built yet: pages get the
// unsupported-operation error for them. Every other code has a row in
// ShippedHandlers().
const std::vector<server::TOperationCode>& OperationsNotYetBuilt();

struct TServiceSetup {
    std::uint16_t port = 0;  // the main port
    // Null: spdlog's default logger.
    std::shared_ptr<spdlog::logger> log;
    // Message boxes and the print dialog for handlers; null: none can be shown.
    server::IOwnerForm* ownerForm = nullptr;
    // Asks the user about an unknown site; null: unknown sites are refused.
    std::shared_ptr<server::ISitePrompt> prompt;
    // Where the vault and the certificate copies are; unset: this user's.
    std::function<server::TCertificateOptions()> certificateOptions;
    // Makes sure the authority is in the trust stores; called at every start,
    // on a thread of its own once the server listens, with whether the
    // authority was just made. Unset: this user's stores, installed where the
    // authority is missing.
    std::function<void(const server::TCertificateWithKey& authority, bool isNew)> installAuthority;

    // Any thread.
    std::function<void(std::uint8_t status)> onListening;
    std::function<void(bool isMaster)> onMasterChanged;
    std::function<void(const std::string& line)> onServerLog;
};

class TKalvService {
public:
    explicit TKalvService(TServiceSetup setup);
    // Stops whatever still runs.
    ~TKalvService();
    TKalvService(const TKalvService&) = delete;
    TKalvService& operator=(const TKalvService&) = delete;

    // Loads or makes the certificates, starts the watchers, the listening
    // thread and routing, then has the trust stores checked on a thread of
    // their own. Raises when the server cannot start; whatever had started
    // is stopped again.
    void Start();
    // Stops routing and the server (waiting for its connection threads,
    // running pumpWhileWaiting meanwhile), then the watchers. Idempotent.
    void Stop(const std::function<void()>& pumpWhileWaiting = {});

    bool IsRunning() const { return server_ != nullptr; }
    std::uint16_t MainPort() const { return setup_.port; }
    // 0 until the worker port listens.
    std::uint16_t WorkerPort() const;
    server::THTTPSServerListeningThread* ServerThread() const { return server_.get(); }

    // Replaces the print-jobs watcher with a fresh one for new print requests;
    // requests already running keep the old one until their jobs end.
    void ResetPrintJobsWatcher();

private:
    void StartWatchers();
    void CheckTrustStores(bool newAuthority);
    void Log(int level, const std::string& text) const;

    TServiceSetup setup_;
    // Shared with the dispatchers, which may end a moment after the server.
    std::shared_ptr<server::TCertificateWithKey> authority_;
    // Shared with the dispatchers; closed when the service stops.
    std::shared_ptr<TOwnerFormGate> ownerForm_;
    std::unique_ptr<server::TInstanceRoutingService> routing_;
    std::unique_ptr<server::THTTPSServerListeningThread> server_;
    // The print-jobs watcher for new requests, shared with the handler rows
    // that hand it out on connection threads while ResetPrintJobsWatcher may
    // replace it; each print request holds the one it started with.
    const std::shared_ptr<std::atomic<std::shared_ptr<TPrintJobsWatcher>>> printJobsWatcher_ =
        std::make_shared<std::atomic<std::shared_ptr<TPrintJobsWatcher>>>();
    // The handler rows only hold it weakly: it ends when the service stops it.
    std::shared_ptr<TPrintersWatcher> printersWatcher_;
    // Runs every SANE call; the handler rows only hold it weakly.
    std::shared_ptr<scanning::TScannersWatcher> scannersWatcher_;
    // Puts the authority into the trust stores that lack it; joined at Stop.
    std::jthread trustStoreCheck_;
};

}  // namespace kalv::app
