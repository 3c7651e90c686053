/*
 * Builds a server with everything its connections need, and takes it down again. Start makes the
 * watchers and certificates first, because the handler rows and the dispatcher factory capture
 * them; routing then wires itself into the events and origin services before these are moved into
 * the server. Stop closes the dialogs, then ends routing and the server, then the watchers, and
 * last joins the trust store thread. Event callbacks reach setup_ and server_ through `this`,
 * while the handlers, the authority, the dialog gate and the print-jobs slot are held by shared
 * pointers.
 */
#include "app/KalvService.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <exception>
#include <utility>

#include "certs/CertificateInstaller.h"
#include "certs/SessionCertificate.h"
#include "core/ConfigManager.h"
#include "devices/DeviceHandlers.h"
#include "jobs/PrintJobHandler.h"
#include "routing/AppInstancesHandler.h"
#include "routing/InstanceProtocol.h"
#include "routing/InstanceRoutingService.h"
#include "printer/CupsQueueCache.h"
#include "scanning/ScannersWatcher.h"
#include "scanning/ScanningHandlers.h"
#include "server/MiscHandler.h"
#include "server/ServerThread.h"
#include "server/SubscriberManager.h"
#include "watchers/InfoPrintersHandler.h"
#include "watchers/PrintJobsWatcher.h"
#include "watchers/PrinterQueriesHandler.h"
#include "watchers/PrintersWatcher.h"

namespace kalv::app {

namespace {

// Start must call this while `certificates` is still complete, before it moves the authority out.
// TLS is on unless the configuration turns it off.
server::TServerSettings ServerSettingsFromConfig(const server::TServerCertificates& certificates) {
    server::TServerSettings settings;
    settings.useTls = TConfigManager::GetBool(config_key::kUseSSL, true);
    const std::string versions = TConfigManager::GetString(config_key::kSslTlsVersions, "");
    // An empty setting leaves the default versions of TServerSettings in place instead of parsing
    // an empty list.
    if (!versions.empty()) settings.tls.versions = server::ParseSslTlsVersions(versions);
    settings.tls.cipherSuites = TConfigManager::GetString(config_key::kCipherSuites, "");
    settings.tls.certificatePem = certificates.CertificateChainPem();
    settings.tls.privateKeyPem = certificates.PrivateKeyPem();
    return settings;
}

}  // namespace

// The registry is filled here and then handed out as const, so one instance can be shared by the
// dispatchers of all connections without changing under them.
std::shared_ptr<const server::THandlerRegistry> ShippedHandlers(const THandlerServices& services) {
    auto registry = std::make_shared<server::THandlerRegistry>();
    server::RegisterMiscHandler(*registry);
    server::RegisterAppInstancesHandler(*registry);
    RegisterInfoPrintersHandler(*registry, services.printersWatcher);
    RegisterPrinterQueriesHandler(*registry);
    RegisterPrintJobHandlers(*registry, services.printJobsWatcher);
    devices::RegisterDeviceHandlers(*registry, services.devices);
    scanning::RegisterScanningHandlers(*registry, services.scannersWatcher);
    return registry;
}

const std::vector<server::TOperationCode>& OperationsNotYetBuilt() {
    using namespace server;
    static const std::vector<TOperationCode> codes;  // every known code is served
    return codes;
}

TKalvService::TKalvService(TServiceSetup setup) : setup_(std::move(setup)) {
    // This default has to be set before the next one, whose lambda copies certificateOptions. The
    // copy is a function, called anew at each installation, so the CA copy path is the one valid
    // at that time.
    if (!setup_.certificateOptions) setup_.certificateOptions = server::SystemCertificateOptions;
    if (!setup_.installAuthority) {
        setup_.installAuthority = [options = setup_.certificateOptions](const server::TCertificateWithKey& authority,
                                                                        bool /*isNew*/) {
            server::EnsureCAInstalled(*authority.certificate, options().caCopyFilePath, server::SystemTrustStores());
        };
    }
}

// No pump runs here. A dialog that needs the destroying thread to keep answering must already have
// been ended by a Stop call with a pump.
TKalvService::~TKalvService() { Stop(); }

void TKalvService::Start() {
    // Makes a second Start a restart: the old server, watchers and trust store thread are gone
    // before their members are assigned again.
    Stop();
    try {
        // The watcher is only created here; StartWatchers starts it once the server and routing
        // have started.
        printJobsWatcher_->store(MakeSharedThreadOwner<TPrintJobsWatcher>(setup_.log));
        printersWatcher_ = MakeSharedThreadOwner<TPrintersWatcher>(
            setup_.log, TPrintersWatcherTimings{}, &TCupsQueueCache::Instance());
        ownerForm_ = std::make_shared<TOwnerFormGate>(setup_.ownerForm);
        scannersWatcher_ = MakeSharedThreadOwner<scanning::TScannersWatcher>(scanning::ScanTimingsFromConfig());

        server::TLocalCertificates certificates(setup_.certificateOptions());
        server::TServerCertificates loaded = certificates.LoadOrCreate();
        const bool newAuthority = loaded.newAuthority;
        server::TServerSettings settings = ServerSettingsFromConfig(loaded);
        authority_ = std::make_shared<server::TCertificateWithKey>(std::move(loaded.authority));

        THandlerServices handlerServices;
        handlerServices.printersWatcher = printersWatcher_;
        // Captures the shared slot, not the watcher in it, so a request made after
        // ResetPrintJobsWatcher gets the new watcher. The slot outlives the service if a handler
        // row still holds it; after Stop it yields null.
        handlerServices.printJobsWatcher = [current = printJobsWatcher_] { return current->load(); };
        handlerServices.scannersWatcher = scannersWatcher_;
        server::TOriginCheckServices services;
        services.prompt = setup_.prompt;
        // One for the run, shared by every connection; made when a page first needs it.
        auto sessionCertificates = std::make_shared<server::TSessionCertificateSource>();
        services.dispatcherFactory = [this, handlers = ShippedHandlers(handlerServices), authority = authority_,
                                      ownerForm = ownerForm_, sessionCertificates](
                                         std::shared_ptr<server::IConnection> connection) {
            server::TDispatcherSetup dispatcher;
            dispatcher.ownerForm = ownerForm;
            dispatcher.log = setup_.log;
            dispatcher.caStorage = authority.get();
            // The origin is read before `connection` is moved into the subscriber below.
            dispatcher.origin = connection->Origin();
            dispatcher.handlers = handlers;
            dispatcher.sessionCertificate = [sessionCertificates] { return sessionCertificates->Get(); };
            return std::static_pointer_cast<server::IMessageHandler>(
                server::TSubscriberManager::Create(std::move(connection), dispatcher));
        };

        server::TServerEvents events;
        events.OnLog = [this](const std::string& line) {
            if (setup_.onServerLog) setup_.onServerLog(line);
        };
        events.OnListening = [this, announced = std::make_shared<std::atomic<std::uint16_t>>(0)](std::uint8_t status) {
            // Connection threads report "listening" again after each message: say it once per port.
            const std::uint16_t port = server_ ? server_->WorkerPort() : 0;
            // exchange returns the port announced before. With port 5000 the first report gets 0
            // and logs, the next gets 5000 and stays silent; a change to 5001 logs again. The
            // counter belongs to one Start, so a restart announces its port anew. The onListening
            // callback below still gets every report.
            if (status == server::kStatusListening && port != 0 && announced->exchange(port) != port)
                Log(spdlog::level::info, "Worker port " + std::to_string(port) + " is listening");
            if (setup_.onListening) setup_.onListening(status);
        };

        server::TInstanceRouterSettings routing;
        routing.mainPort = setup_.port;
        // Read here because `settings` is moved into the server further down.
        routing.useTls = settings.useTls;
        routing.processUser = server::GetProcessUserInfo();
        routing.onMasterChanged = [this](bool isMaster) {
            if (setup_.onMasterChanged) setup_.onMasterChanged(isMaster);
        };
        routing.onLog = events.OnLog;
        routing_ = std::make_unique<server::TInstanceRoutingService>(std::move(routing));
        // Has to come before both moves below: `services` goes into the origin check and `events`
        // into the server, and wiring done later would reach neither.
        routing_->WireInto(events, services);

        auto originCheck = std::make_shared<server::TOriginCheck>(std::move(services));
        events.OnCheckOrigin = [originCheck](const server::TOriginRequest& request) {
            return originCheck->OnServerRequest(request);
        };
        server_ = std::make_unique<server::THTTPSServerListeningThread>(setup_.port, std::move(settings),
                                                                        std::move(events));
        // Routing is given the running server, so the server starts first. If this or a later step
        // raises, the catch block stops what was built.
        server_->Start();
        routing_->Start(*server_);
        StartWatchers();
        CheckTrustStores(newAuthority);
    } catch (...) {
        // Stop copes with a half-built service, as it tests the pointers that may still be null.
        // The bare throw then passes on the original exception.
        Stop();
        throw;
    }
}

// Once the server listens, on a thread of its own: certutil takes some tens
// of milliseconds per database, and a browser only asks whether it trusts the
// authority at its next handshake. The service still serves ws meanwhile and
// after a failure, and wss wherever the authority is trusted.
void TKalvService::CheckTrustStores(bool newAuthority) {
    // The thread holds its own reference to the authority, but uses setup_ and Log through `this`,
    // which is why Stop joins it. An installation error is logged and does not reach Start's
    // caller.
    trustStoreCheck_ = std::jthread([this, authority = authority_, newAuthority] {
        try {
            setup_.installAuthority(*authority, newAuthority);
            Log(spdlog::level::info, "Certificates: the trust stores hold the certificate authority");
        } catch (const std::exception& error) {
            Log(spdlog::level::err, std::string("Installing the certificate authority failed: ") + error.what());
        }
    });
}

void TKalvService::StartWatchers() {
    printJobsWatcher_->load()->Start();
    printersWatcher_->Start();
}

void TKalvService::Stop(const std::function<void()>& pumpWhileWaiting) {
    // Each step catches its own exception, so a failure in one is logged and the later ones still
    // run.
    const auto step = [this](std::string_view what, const std::function<void()>& action) {
        try {
            action();
        } catch (const std::exception& error) {
            Log(spdlog::level::err, std::string(what) + error.what());
        }
    };
    // Dialogs first: a connection the server cannot wait for must never
    // reach the window once the service has stopped.
    if (ownerForm_) ownerForm_->Close(pumpWhileWaiting);
    step("CloseThreads ServerThread: ", [&] {
        if (routing_) routing_->Stop();
        if (server_ && !server_->Stop(pumpWhileWaiting))
            Log(spdlog::level::warn, "Some connections were still running when the server stopped; they keep "
                                     "the watchers they use until they end.");
        // The server goes before routing_, which had wired itself into the server's events.
        server_.reset();
        routing_.reset();
    });
    // Connection threads the server could not wait for keep their own
    // references: a watcher ends with the last of them.
    step("CloseThreads PrintJobThread: ", [this] { printJobsWatcher_->store(nullptr); });
    step("CloseThreads PrintersThread: ", [this] { printersWatcher_.reset(); });
    // A scan still running is cancelled; requests waiting for the scanners get an error.
    step("CloseThreads ScannersThread: ", [this] { scannersWatcher_.reset(); });
    // Nothing asks the thread to end early, so Stop waits here until installAuthority returns,
    // without pumping.
    if (trustStoreCheck_.joinable()) trustStoreCheck_.join();
    authority_.reset();
}

std::uint16_t TKalvService::WorkerPort() const { return server_ ? server_->WorkerPort() : 0; }

void TKalvService::ResetPrintJobsWatcher() {
    auto fresh = MakeSharedThreadOwner<TPrintJobsWatcher>(setup_.log);
    // Started before it is put in the slot, so no request can pick up a watcher that is not
    // running. If starting raises, the current one stays in place.
    fresh->Start();
    // The old one ends here unless running requests still follow jobs on it.
    printJobsWatcher_->exchange(std::move(fresh));
}

void TKalvService::Log(int level, const std::string& text) const {
    const auto& logger = setup_.log ? setup_.log : spdlog::default_logger();
    // The text is passed as an argument, not as the format string, so braces in it, as in a JSON
    // error, are logged as they are.
    if (logger) logger->log(static_cast<spdlog::level::level_enum>(level), "{}", text);
}

}  // namespace kalv::app
