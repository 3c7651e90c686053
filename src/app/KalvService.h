// The running service, assembled in one place: the handler registry with
// every request kind the program ships, the printer and print-job watchers,
// the certificates, the origin check with its dispatcher factory, the
// listening thread and instance routing. The desktop program owns one and
// only shows its status; whatever else starts a server builds it here too,
// so nothing can serve a page with fewer handlers than the program does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "core/CallbackList.h"
#include "jobs/UserSelectedPrinter.h"
#include "server/LocalCertificates.h"
#include "server/OriginCheck.h"
#include "server/Subscriber.h"
#include "server/SubscriptionBase.h"

namespace kalv {
class TPrintJobsWatcher;
class TPrintersWatcher;
}  // namespace kalv

namespace kalv::server {
class THTTPSServerListeningThread;
class TInstanceRoutingService;
}  // namespace kalv::server

namespace kalv::app {

// Every request kind the program serves, one row each.
std::shared_ptr<const server::THandlerRegistry> ShippedHandlers();

// The operation codes whose handlers are not built yet: pages get the
// unsupported-operation error for them. Every other code has a row in
// ShippedHandlers().
const std::vector<server::TOperationCode>& OperationsNotYetBuilt();

struct TServiceSetup {
    std::uint16_t port = 0;  // the main port
    // Null: spdlog's default logger.
    std::shared_ptr<spdlog::logger> log;
    // Message boxes for handlers; null: none can be shown.
    server::IOwnerForm* ownerForm = nullptr;
    // Asks the user about an unknown site; null: unknown sites are refused.
    std::shared_ptr<server::ISitePrompt> prompt;
    // Where the vault and the certificate copies are; unset: this user's.
    std::function<server::TCertificateOptions()> certificateOptions;
    // Makes sure the authority is in the trust stores; called at every start
    // with whether the authority was just made. Unset: this user's stores,
    // installed where the authority is missing.
    std::function<void(const server::TCertificateWithKey& authority, bool isNew)> installAuthority;
    // The print dialog of jobs for a printer the user picks; unset: such
    // jobs answer that the dialog is not available.
    TPrintDialogRunner printDialog;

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
    // thread and routing. Raises when the server cannot start; whatever had
    // started is stopped again.
    void Start();
    // Stops routing and the server (waiting for its connection threads,
    // running pumpWhileWaiting meanwhile), then the watchers. Idempotent.
    void Stop(const std::function<void()>& pumpWhileWaiting = {});

    bool IsRunning() const { return server_ != nullptr; }
    std::uint16_t MainPort() const { return setup_.port; }
    // 0 until the worker port listens.
    std::uint16_t WorkerPort() const;
    server::THTTPSServerListeningThread* ServerThread() const { return server_.get(); }

    // Replaces the print-jobs watcher with a fresh one for new connections;
    // connections open meanwhile keep the old one for their jobs.
    void ResetPrintJobsWatcher();

private:
    void StartWatchers();
    void Log(int level, const std::string& text) const;

    TServiceSetup setup_;
    // Shared with the dispatchers, which may end a moment after the server.
    std::shared_ptr<server::TCertificateWithKey> authority_;
    std::unique_ptr<server::TInstanceRoutingService> routing_;
    std::unique_ptr<server::THTTPSServerListeningThread> server_;
    // Shared with the dispatchers: a replaced watcher lives on for their jobs,
    // and connection threads that outlive Stop still reach live watchers.
    // Guarded by watchersLock_: the dispatcher factory runs on other threads.
    mutable std::mutex watchersLock_;
    std::shared_ptr<TPrintJobsWatcher> printJobsWatcher_;
    std::shared_ptr<TPrintersWatcher> printersWatcher_;
    // Keeps the printers watcher's list current while no page listens.
    TCallbackSubscription ownPrinterEvents_;
};

}  // namespace kalv::app
