/*
 * Turns page requests for scanner lists, camera lists and scan jobs into replies. Scanner work is
 * posted to the watcher and answered later through a callback, while camera work and the camera
 * list run on the thread that calls Process. Handlers hold the watcher weakly and callbacks hold
 * their handler weakly, so a late answer for a departed page is dropped. A scan job sends its
 * start message first, then both kinds of job meet in ScanEnded, which sends the results or the
 * error text.
 */
#include "scanning/ScanningHandlers.h"

#include <malloc.h>

#include <optional>

#include <boost/json/object.hpp>

#include "core/AppUtils.h"
#include "core/SiteLists.h"
#include "scanning/VideoInputs.h"
#include "scanning/VideoScanJob.h"
#include "server/SubscriberManager.h"

namespace kalv::scanning {

namespace {

// Puts the value under "result", the shape shared by the list answers and the start message; an
// empty list gives an empty array there, not an error.
boost::json::object ResultReply(boost::json::value result) {
    boost::json::object reply;
    reply["result"] = std::move(result);
    return reply;
}

boost::json::array NameArray(const std::vector<std::string>& names) {
    boost::json::array array;
    for (const std::string& name : names) array.emplace_back(name);
    return array;
}

}  // namespace

// The watcher is kept as a weak pointer, so a request that is merely waiting does not prolong its
// life.
TScannerListHandler::TScannerListHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher,
                                         server::TOperationCode code, std::string id, boost::json::value data,
                                         const std::weak_ptr<TScannersWatcher>& watcher)
    : TSubscriber(dispatcher, code, std::move(id), std::move(data)), watcher_(watcher) {}

void TScannerListHandler::Process() {
    // The strong pointer lasts for this call, so the watcher cannot be destroyed while the request
    // is being posted.
    const std::shared_ptr<TScannersWatcher> watcher = watcher_.lock();
    // Without scanning there are no scanners to list.
    if (!watcher) return Send(ResultReply(boost::json::array()), true);
    // The callback runs later on the worker's thread, when the handler may be gone; it locks this
    // pointer first and does nothing if that fails.
    const std::weak_ptr<TScannerListHandler> self = WeakSelf<TScannerListHandler>();
    if (OperationCode() == server::kOpScannerList) {
        watcher->GetScanners([self](TOutcome<std::vector<std::string>> outcome) {
            const auto handler = self.lock();
            if (!handler) return;
            if (auto* names = std::get_if<std::vector<std::string>>(&outcome)) {
                handler->Answer(NameArray(*names));
            } else {
                handler->Answer(std::get<std::string>(outcome));
            }
        });
        return;
    }
    // A missing name, or one that is not a string, is passed as an empty string, so get_string is
    // reached only for a real string.
    const boost::json::value* name = DataObject().if_contains("scanner_name");
    watcher->GetScannersInfo(name && name->is_string() ? std::string(name->get_string()) : std::string(),
                             [self](TOutcome<boost::json::array> outcome) {
                                 if (const auto handler = self.lock()) handler->Answer(std::move(outcome));
                             });
}

// The flag true marks the last message of the request. A failed listing is sent at error level,
// whereas a failed scan job is sent as a warning.
void TScannerListHandler::Answer(TOutcome<boost::json::array> outcome) {
    if (auto* list = std::get_if<boost::json::array>(&outcome)) return Send(ResultReply(std::move(*list)), true);
    SendError(std::get<std::string>(outcome), server::kErrorLevelError, true);
}

TScanJobHandler::TScanJobHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher,
                                 server::TOperationCode code, std::string id, boost::json::value data,
                                 const std::weak_ptr<TScannersWatcher>& watcher)
    : TSubscriber(dispatcher, code, std::move(id), std::move(data)), watcher_(watcher) {}

// Everything that can refuse the job comes before the start message, so a refused job gets a
// single warning and no "Parsing OK".
void TScanJobHandler::Process() {
    if (IsSiblingProductMode()) return SendError(std::string(kSiblingModeNotSupported), server::kErrorLevelWarning, true);
    TScanJob job;
    std::shared_ptr<TScannersWatcher> watcher;
    try {
        job = ParseScanJob(DataObject());
        // Camera jobs branch off before the watcher is locked, so they work even when there is no
        // watcher.
        if (job.useVideoDevice) return RunVideoJob(job);
        watcher = watcher_.lock();
        if (!watcher) throw std::runtime_error(std::string(kNoScannerConnection));
    } catch (const std::exception& error) {
        return SendError(error.what(), server::kErrorLevelWarning, true);
    }
    // This has to precede Scan: the worker may answer at once, and the results would otherwise
    // overtake the start message.
    Send(ResultReply(boost::json::string(kParsingOkStartingScanning)), false);
    const std::weak_ptr<TScanJobHandler> self = WeakSelf<TScanJobHandler>();
    // The callback can run before scan_ is assigned, even inside Scan when the job is refused; it
    // therefore does not use scan_. A refused scan leaves 0 there, which the destructor skips.
    scan_ = watcher->Scan(job, [self](TOutcome<TScanResult> outcome) {
        if (const auto handler = self.lock()) handler->ScanEnded(std::move(outcome));
    });
}

// If the callback's temporary reference is the last one, this runs on the worker's thread, while
// Process wrote scan_ on another; hence the atomic.
TScanJobHandler::~TScanJobHandler() {
    // After the answer this finds nothing to cancel.
    if (const auto watcher = watcher_.lock(); watcher && scan_ != 0) watcher->CancelScan(scan_);
}

// As a scanner is, the camera is opened before "Parsing OK". The camera
// window is waited for on this request's connection thread, as a print
// dialog is; the camera slot is taken first, so a second video job, from any
// page, is refused at once.
void TScanJobHandler::RunVideoJob(const TScanJob& job) {
    // Declared outside the try so that the slot is held until the method returns, and before the
    // camera so that an early exit closes the camera first.
    std::optional<TVideoCaptureSlot> slot;
    std::unique_ptr<TVideoCapture> camera;
    try {
        if (CheckDeviceName(job.videoDeviceName) != kSiteAllowed) {
            std::string text(kVideoDeviceNotAllowed);
            text.replace(text.find("%s"), 2, job.videoDeviceName);
            throw std::runtime_error(text);
        }
        // If the slot is taken, the constructor throws and the optional stays empty, so this job's
        // exit does not free the slot of the job that holds it.
        slot.emplace();
        camera = OpenVideoCamera(job.videoDeviceName);
    } catch (const std::exception& error) {
        return SendError(error.what(), server::kErrorLevelWarning, true);
    }
    Send(ResultReply(boost::json::string(kParsingOkStartingScanning)), false);
    TOutcome<TScanResult> outcome;
    try {
        // Failures from here on, including a cancel by the user, become the text outcome and reach
        // the page through ScanEnded, as a scanner's do.
        outcome = CaptureVideoFrame(job, std::move(camera), OwnerForm());
    } catch (const std::exception& error) {
        outcome = std::string(error.what());
    }
    ScanEnded(std::move(outcome));
}

// Runs on the worker's thread for a scanner and on the connection thread for a camera.
void TScanJobHandler::ScanEnded(TOutcome<TScanResult> outcome) {
    if (auto* result = std::get_if<TScanResult>(&outcome)) {
        SendResults(*result);
    } else {
        SendError(std::get<std::string>(outcome), server::kErrorLevelWarning, true);
    }
    // The pages' memory goes back to the system, not only to the allocator.
    malloc_trim(0);
}

void TScanJobHandler::SendResults(const TScanResult& result) {
    if (result.barcodes) {
        boost::json::object barcodes;
        barcodes["barcodes"] = *result.barcodes;
        Send(barcodes, false);
    }
    // Without images an empty binary message still closes the request, since the barcodes were
    // sent as not final.
    if (result.images.empty()) return SendBinary({}, true);
    // The last image carries the final flag: with three images, i = 2 gives 3 == 3, and the
    // earlier two are sent as not final.
    for (std::size_t i = 0; i < result.images.size(); ++i) SendBinary(result.images[i], i + 1 == result.images.size());
}

TVideoInputListHandler::TVideoInputListHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher,
                                               server::TOperationCode code, std::string id, boost::json::value data)
    : TSubscriber(dispatcher, code, std::move(id), std::move(data)) {}

// Needs no watcher: the devices are listed directly on the calling thread and the answer is sent
// before this returns.
void TVideoInputListHandler::Process() {
    try {
        Send(ResultReply(NameArray(VideoInputNames(ListVideoInputs()))), true);
    } catch (const std::exception& error) {
        SendError(error.what(), server::kErrorLevelError, true);
    }
}

void RegisterScanningHandlers(server::THandlerRegistry& registry, const std::weak_ptr<TScannersWatcher>& watcher) {
    // One class serves both codes; Process tells them apart by OperationCode().
    registry.RegisterJsonHandler<TScannerListHandler>({server::kOpScannerList, server::kOpScannersCompleteList},
                                                      watcher);
    registry.RegisterJsonHandler<TScanJobHandler>({server::kOpScanJob}, watcher);
    registry.RegisterJsonHandler<TVideoInputListHandler>({server::kOpVideoInputList});
}

}  // namespace kalv::scanning
