// A runnable server for end-to-end tests: the listening thread with the real
// origin check and dispatcher, over the site lists and certificates of a
// given data folder.
//
//   kalv_test_server --data-home DIR [--port N] [--main-port N] [--ws | --wss]
//                    [--cert FILE --key FILE]
//
// DIR stands in for $XDG_DATA_HOME: the site lists and the certificate vault
// live in DIR + the product's data sub-folder. --port binds exactly that port
// (0 or none: a port of the worker range). --wss uses a fresh server
// certificate from the vault in DIR unless --cert and --key name a PEM pair.
// Prints "SITES <folder>", "CA <file>" (wss with the vault), then
// "LISTENING <port>" once connections are accepted; runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <spdlog/spdlog.h>

#include "core/AppUtils.h"
#include "core/SiteLists.h"
#include "jobs/PrintJobHandler.h"
#include "server/LocalCertificates.h"
#include "server/MiscHandler.h"
#include "server/OriginCheck.h"
#include "server/ServerThread.h"
#include "server/SubscriberManager.h"
#include "watchers/InfoPrintersHandler.h"
#include "watchers/PrintJobsWatcher.h"
#include "watchers/PrintersWatcher.h"

namespace {

namespace fs = std::filesystem;
using namespace kalv;
using namespace kalv::server;

struct TOptions {
    std::string dataHome;
    std::uint16_t port = 0;
    std::uint16_t mainPort = 0;
    bool tls = false;
    std::string certFile;
    std::string keyFile;
};

[[noreturn]] void Usage(const std::string& problem) {
    std::cerr << problem << "\nusage: kalv_test_server --data-home DIR [--port N] [--main-port N] [--ws | --wss] "
                            "[--cert FILE --key FILE]\n";
    std::exit(2);
}

std::uint16_t PortArgument(const std::string& text) {
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (value > 65535) {
        Usage("not a port: " + text);
    }
    return static_cast<std::uint16_t>(value);
}

TOptions ParseOptions(int argc, char** argv) {
    TOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage(name + " needs a value");
            }
            return argv[++i];
        };
        if (name == "--data-home") options.dataHome = value();
        else if (name == "--port") options.port = PortArgument(value());
        else if (name == "--main-port") options.mainPort = PortArgument(value());
        else if (name == "--ws") options.tls = false;
        else if (name == "--wss") options.tls = true;
        else if (name == "--cert") options.certFile = value();
        else if (name == "--key") options.keyFile = value();
        else Usage("unknown option " + name);
    }
    if (options.dataHome.empty()) {
        Usage("--data-home is required");
    }
    if (options.certFile.empty() != options.keyFile.empty()) {
        Usage("--cert and --key go together");
    }
    return options;
}

std::string ReadTextFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        Usage("cannot read " + path);
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The vault and the certificate copies in the data folder, managed by this process.
TCertificateOptions TestCertificateOptions() {
    const fs::path folder = GetUserDataDir();
    TCertificateOptions options;
    options.vaultFilePath = folder / kDefaultVaultFileName;
    options.vaultPassword = GetVaultPassword();
    options.caCopyFilePath = folder / GetCAFileName();
    options.serverCertFilePath = folder / GetServerCertFileName();
    options.extraNamesFilePath = folder / kExtraNamesFileName;
    options.hasVaultRights = [] { return true; };
    options.runElevatedReinstall = [] { return false; };
    options.localIPAddresses = [] { return std::vector<std::string>{}; };
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const TOptions options = ParseOptions(argc, argv);
    fs::create_directories(options.dataHome);
    setenv("XDG_DATA_HOME", fs::absolute(options.dataHome).c_str(), 1);
    MigrateSiteLists();
    std::cout << "SITES " << GetUserDataDir() << std::endl;

    TServerSettings settings;
    settings.useTls = options.tls;
    if (options.port != 0) {
        settings.workerRange = {options.port, options.port};
    }
    // Kept alive for the dispatchers, which reach the authority through it.
    auto authority = std::make_shared<TCertificateWithKey>();
    if (options.tls && !options.certFile.empty()) {
        settings.tls.certificatePem = ReadTextFile(options.certFile);
        settings.tls.privateKeyPem = ReadTextFile(options.keyFile);
    } else if (options.tls) {
        TLocalCertificates certificates(TestCertificateOptions());
        TServerCertificates loaded = certificates.LoadOrCreate();
        settings.tls.certificatePem = loaded.CertificateChainPem();
        settings.tls.privateKeyPem = loaded.PrivateKeyPem();
        *authority = std::move(loaded.authority);
        std::cout << "CA " << certificates.Options().caCopyFilePath.string() << std::endl;
    }

    // Printer lists and printer events, against whatever cupsd CUPS_SERVER names.
    TPrintersWatcher printersWatcher(nullptr);
    printersWatcher.Start();
    TPrintJobsWatcher printJobsWatcher(nullptr);
    printJobsWatcher.Start();

    auto handlers = std::make_shared<THandlerRegistry>();
    RegisterMiscHandler(*handlers);
    RegisterInfoPrintersHandler(*handlers);
    RegisterPrintJobHandlers(*handlers);
    TOriginCheckServices services;
    services.dispatcherFactory = [handlers, authority, &printersWatcher, &printJobsWatcher](std::shared_ptr<IConnection> connection) {
        TDispatcherSetup setup;
        setup.printersWatcher = &printersWatcher;
        setup.printJobsWatcher = &printJobsWatcher;
        setup.caStorage = authority->certificate ? authority.get() : nullptr;
        setup.origin = connection->Origin();
        setup.handlers = handlers;
        return std::static_pointer_cast<IMessageHandler>(TSubscriberManager::Create(std::move(connection), setup));
    };
    auto originCheck = std::make_shared<TOriginCheck>(std::move(services));

    // Signals are taken by sigwait below, not by whichever thread they hit.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    THTTPSServerListeningThread* serverPtr = nullptr;
    TServerEvents events;
    events.OnLog = [](const std::string& line) { spdlog::info("Main Server - {}", line); };
    events.OnListening = [&serverPtr](std::uint8_t status) {
        if (status == kStatusListening && serverPtr) {
            std::cout << "LISTENING " << serverPtr->WorkerPort() << std::endl;
        }
    };
    events.OnCheckOrigin = [originCheck](const TOriginRequest& request) { return originCheck->OnServerRequest(request); };

    try {
        THTTPSServerListeningThread server(options.mainPort, settings, events);
        serverPtr = &server;
        server.Start();
        int received = 0;
        sigwait(&stopSignals, &received);
        spdlog::info("stopping on signal {}", received);
        return server.Stop() ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "cannot start the server: " << e.what() << std::endl;
        return 1;
    }
}
