// The scanners a page may use, and its scans: every SANE call of the service
// runs on the watcher's worker (ScanWorker.h), so a connection thread never
// waits for device discovery or a transfer. Answers come back through the
// callbacks, on the worker's thread. The service makes the watcher at start
// and stops it at stop; a request that still holds it keeps it alive.
#pragma once

#include <boost/json/array.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scanning/ScanJob.h"
#include "scanning/ScanOutput.h"
#include "scanning/ScanWorker.h"

namespace kalv::scanning {

inline constexpr std::string_view kScannersBusy = "The scanners are busy with other requests. Try again later.";
inline constexpr std::string_view kScannerDriverStuck =
    "The scanner driver is not responding, and scanners cannot be used until it recovers. Restart the service if "
    "this lasts.";
inline constexpr std::string_view kScannerNameDoesNotExist = "The scanner name `%s` does not exist.";

struct TScanTimings {
    // A transfer (or its start) that delivers nothing this long is cancelled.
    std::chrono::milliseconds inactivityLimit{60000};
    // A driver that has not returned this long after a cancel counts as stuck.
    std::chrono::milliseconds cancelGrace{TScanWorker::kCancelGrace};
};

// The setting that overrides the inactivity limit, in milliseconds.
inline constexpr std::string_view kScanInactivityLimitKey = "ScanInactivityLimitMs";
// The timings from the settings file.
TScanTimings ScanTimingsFromConfig();

// A result, or the text that explains why there is none.
template <class T>
using TOutcome = std::variant<T, std::string>;

class TScannersWatcher {
public:
    explicit TScannersWatcher(TScanTimings timings = {});
    ~TScannersWatcher();
    TScannersWatcher(const TScannersWatcher&) = delete;
    TScannersWatcher& operator=(const TScannersWatcher&) = delete;

    // The names a scan job takes, as the backends list them.
    void GetScanners(std::function<void(TOutcome<std::vector<std::string>>)> done);
    // A description of every scanner, or of the one named (letter case ignored).
    void GetScannersInfo(const std::string& name, std::function<void(TOutcome<boost::json::array>)> done);
    // The job's pages, read and converted. Returns the number CancelScan
    // takes; 0 when the scan was refused (and `done` already told why).
    TScanWorker::TTaskId Scan(const TScanJob& job, std::function<void(TOutcome<TScanResult>)> done);
    // Ends a scan whose page has gone, so that the scanner is free for others:
    // a waiting one is dropped, a running one cancelled; neither is answered.
    void CancelScan(TScanWorker::TTaskId scan);

    // Cancels the running scan; requests still waiting get an error. Idempotent.
    void Stop();
    bool RunsOnOwnThread() const { return worker_.RunsOnOwnThread(); }

private:
    template <class T>
    TScanWorker::TTaskId Post(std::function<void(TOutcome<T>)> done, std::function<T(TScanControl&)> work);

    TScanWorker worker_;
};

// The text a request reads when the worker answers it without running it.
std::string_view GiveUpText(TGiveUpReason reason);

// One entry of the description: name, manufacturer, XDPI, YDPI, duplex,
// feeder, controlledByUI and status; or name, error and twain_cc when the
// scanner would not open.
boost::json::object DescribeScanner(const std::string& name, const std::string& vendor);

}  // namespace kalv::scanning
