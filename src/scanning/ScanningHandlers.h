// The requests of the scanning room: "scanner_list",
// "scanners_complete_list" and "video_input_list" (one answer each) and
// "scan_job" (a start message, then the barcodes and the images). A scanner's
// job is handed to the scanners watcher and answered from the watcher's
// thread, so the connection goes on serving the page's other requests
// meanwhile; a camera's job waits for its camera window on the connection
// thread, as a print dialog does.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "scanning/ScanJob.h"
#include "scanning/ScannersWatcher.h"
#include "server/Subscriber.h"

namespace kalv::scanning {

inline constexpr std::string_view kParsingOkStartingScanning = "Parsing OK. Starting scanning";
inline constexpr std::string_view kNoScannerConnection =
    "Could not establish a connection with scanner. Check if TWAIN is installed";
inline constexpr std::string_view kVideoDeviceNotAllowed =
    "Cannot perform video scan job because the device name `%s` is not in the allow list.";
inline constexpr std::string_view kSiblingModeNotSupported = "Feature not supported by Harnwick";

class TScannerListHandler : public server::TSubscriber {
public:
    TScannerListHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher, server::TOperationCode code,
                        std::string id, boost::json::value data, const std::weak_ptr<TScannersWatcher>& watcher);

    void Process() override;

private:
    void Answer(TOutcome<boost::json::array> outcome);

    std::weak_ptr<TScannersWatcher> watcher_;
};

class TScanJobHandler : public server::TSubscriber {
public:
    TScanJobHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher, server::TOperationCode code,
                    std::string id, boost::json::value data, const std::weak_ptr<TScannersWatcher>& watcher);
    // The handler goes when its page has: a scan still running or waiting is cancelled.
    ~TScanJobHandler() override;

    void Process() override;

private:
    void RunVideoJob(const TScanJob& job);
    void ScanEnded(TOutcome<TScanResult> outcome);
    void SendResults(const TScanResult& result);

    std::weak_ptr<TScannersWatcher> watcher_;
    std::atomic<TScanWorker::TTaskId> scan_{0};  // 0: no scanner's scan was posted
};

// "video_input_list": the names of the video input devices.
class TVideoInputListHandler : public server::TSubscriber {
public:
    TVideoInputListHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher, server::TOperationCode code,
                           std::string id, boost::json::value data);

    void Process() override;
};

// The rows of the four requests, served by `watcher`, which the rows do not keep alive.
void RegisterScanningHandlers(server::THandlerRegistry& registry, const std::weak_ptr<TScannersWatcher>& watcher);

}  // namespace kalv::scanning
