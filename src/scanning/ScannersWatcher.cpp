/*
 * Answers requests to list, describe and scan with SANE scanners. Each request becomes a task that
 * Post queues on the scan worker, and its callback receives either the value or an error text. The
 * tasks open their own SANE session, so no device state is kept between requests. A scan passes
 * its pages from the device through a conveyor into a TScanOutput, whose result is the answer.
 */
#include "scanning/ScannersWatcher.h"

#include <strings.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <exception>
#include <stdexcept>

#include "core/ConfigManager.h"
#include "scanning/PageConveyor.h"
#include "scanning/SaneDevice.h"
#include "scanning/SaneScan.h"

namespace kalv::scanning {

namespace {

boost::json::array NumberArray(const std::vector<double>& values) {
    boost::json::array array;
    for (const double value : values) array.emplace_back(value);
    return array;
}

// The message must contain "%s": without it find returns npos and replace throws
// std::out_of_range.
std::string NameDoesNotExist(const std::string& name) {
    std::string text(kScannerNameDoesNotExist);
    return text.replace(text.find("%s"), 2, name);
}

// Runs a whole scan on the worker thread. The session is declared before the device, so the device
// is closed while SANE is still initialised. Errors leave as exceptions, which the task built in
// Post turns into the answer's text.
TScanResult RunScan(const TScanJob& job, TScanControl& control) {
    const TSaneSession session;
    std::unique_ptr<TSaneDevice> device;
    try {
        device = std::make_unique<TSaneDevice>(job.scannerName);
    } catch (const ESane& error) {
        throw std::runtime_error(ScanOpenErrorText(error.Status(), job.scannerName));
    }
    const TAppliedSettings applied = ApplyScanSettings(*device, job);
    // A PDF measures its pages at the resolution the device scanned at.
    TScanJob scanned = job;
    scanned.resolution = applied.resolution;
    TScanOutput output(scanned);
    TPageRecycler recycler;
    {
        // The callbacks refer to `output` and `recycler`, so both are declared first and outlive
        // the conveyor. The block ends the conveyor before output.Finish moves the result out.
        TPageConveyor conveyor([&output](TPageImage* page, int index) { output.AddPage(page, index); },
                               [&recycler](TBitmap page) { recycler.Give(std::move(page)); });
        ScanPages(*device, job, applied.fromFeeder, control, recycler,
                  [&conveyor](TBitmap page, int index) { conveyor.Push(std::move(page), index); });
        conveyor.Finish();
    }
    return output.Finish();
}

}  // namespace

TScanTimings ScanTimingsFromConfig() {
    TScanTimings timings;
    const int limit = TConfigManager::GetInt(kScanInactivityLimitKey, static_cast<int>(timings.inactivityLimit.count()));
    // Zero or a negative setting keeps the built-in limit.
    if (limit > 0) timings.inactivityLimit = std::chrono::milliseconds(limit);
    return timings;
}

// Needs a TSaneSession held by the caller. A scanner that cannot be opened still gives an entry,
// with its name, error text and code but no capabilities, so the others in a list are still
// described.
boost::json::object DescribeScanner(const std::string& name, const std::string& vendor) {
    boost::json::object entry;
    entry["name"] = name;
    std::unique_ptr<TSaneDevice> device;
    try {
        device = std::make_unique<TSaneDevice>(name);
    } catch (const ESane& error) {
        const int code = OpenConditionCode(error.Status());
        entry["error"] = OpenErrorText(code, name);
        entry["twain_cc"] = code;
        return entry;
    }
    const TDeviceCapabilities capabilities = device->Capabilities();
    entry["manufacturer"] = vendor;
    entry["XDPI"] = NumberArray(capabilities.resolutions);
    entry["YDPI"] = NumberArray(capabilities.resolutions);
    entry["duplex"] = capabilities.duplex;
    entry["feeder"] = capabilities.feeder;
    // SANE drivers have no dialogs of their own.
    entry["controlledByUI"] = false;
    entry["status"] = "";
    return entry;
}

std::string_view GiveUpText(TGiveUpReason reason) {
    switch (reason) {
        case TGiveUpReason::QueueFull: return kScannersBusy;
        case TGiveUpReason::Stopped: return kScanCancelled;
        case TGiveUpReason::DriverStuck: return kScannerDriverStuck;
        case TGiveUpReason::TimedOut: return kScanTimedOut;
    }
    // Reached only by a value outside the enumeration.
    return kScannersBusy;
}

TScannersWatcher::TScannersWatcher(TScanTimings timings) : worker_(timings.inactivityLimit, timings.cancelGrace) {}

TScannersWatcher::~TScannersWatcher() { Stop(); }

void TScannersWatcher::Stop() { worker_.Stop(); }

// Wraps `work` in a task and `done` in an answer that the task and the worker's give-up callback
// share. When the worker refuses the task, `done` is called on the posting thread before Post
// returns, and the number stays 0, which Cancel ignores.
template <class T>
TScanWorker::TTaskId TScannersWatcher::Post(std::function<void(TOutcome<T>)> done,
                                            std::function<T(TScanControl&)> work) {
    // The task answers, or the worker does when it gives the task up: whichever comes first.
    auto answer = [done = std::move(done), answered = std::make_shared<std::atomic<bool>>(false)](TOutcome<T> outcome) {
        // The copies of this lambda share one flag. The first caller swaps false for true and
        // answers; a later one reads true and its outcome is dropped, as when a stuck driver
        // returns after its task was given up.
        if (answered->exchange(true)) return;
        try {
            done(std::move(outcome));
        } catch (const std::exception& error) {
            // Caught here because an exception leaving the worker thread would end the process.
            spdlog::error("Scanning: answering a request failed: {}", error.what());
        }
    };
    auto task = [answer, work = std::move(work)](TScanControl& control) {
        TOutcome<T> outcome;
        // Tasks still queued when the worker stops come through here too, and answer without
        // starting their work.
        if (control.Cancelled()) {
            outcome = std::string(kScanCancelled);
        } else {
            try {
                outcome = work(control);
            } catch (const std::exception& error) {
                outcome = std::string(error.what());
            }
        }
        answer(std::move(outcome));
    };
    TScanWorker::TTaskId id = 0;
    worker_.Post(std::move(task), [answer](TGiveUpReason reason) { answer(std::string(GiveUpText(reason))); }, &id);
    return id;
}

void TScannersWatcher::GetScanners(std::function<void(TOutcome<std::vector<std::string>>)> done) {
    Post<std::vector<std::string>>(std::move(done), [](TScanControl&) {
        const TSaneSession session;
        std::vector<std::string> names;
        for (const TSaneDeviceInfo& device : session.ListDevices()) names.push_back(device.name);
        return names;
    });
}

// An empty name describes every device, and finding none gives an empty array. A given name is
// compared without regard to case, stops at the first match, and fails the request when nothing
// matches.
void TScannersWatcher::GetScannersInfo(const std::string& name,
                                       std::function<void(TOutcome<boost::json::array>)> done) {
    Post<boost::json::array>(std::move(done), [name](TScanControl&) {
        const TSaneSession session;
        const std::vector<TSaneDeviceInfo> devices = session.ListDevices();
        boost::json::array entries;
        bool found = false;
        for (const TSaneDeviceInfo& device : devices) {
            if (!name.empty() && strcasecmp(device.name.c_str(), name.c_str()) != 0) continue;
            found = true;
            entries.push_back(DescribeScanner(device.name, device.vendor));
            if (!name.empty()) break;
        }
        if (!name.empty() && !found) throw std::runtime_error(NameDoesNotExist(name));
        return entries;
    });
}

TScanWorker::TTaskId TScannersWatcher::Scan(const TScanJob& job, std::function<void(TOutcome<TScanResult>)> done) {
    // The job is captured by copy, since the task may run after the caller's object has gone.
    return Post<TScanResult>(std::move(done), [job](TScanControl& control) { return RunScan(job, control); });
}

// A scan still waiting is dropped and its `done` is never called; a running one has its transfer
// cancelled and still answers.
void TScannersWatcher::CancelScan(TScanWorker::TTaskId scan) { worker_.Cancel(scan); }

}  // namespace kalv::scanning
