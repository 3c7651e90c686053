// One scan job on an open SANE device: the job's settings as SANE options,
// then page after page (one from the flatbed, up to the count from the
// feeder), each handed over as a bitmap as soon as it is read. Failures raise
// the texts a page reads.
#pragma once

#include <sane/sane.h>

#include <cstdint>
#include <functional>
#include <string>

#include "scanning/SaneDevice.h"
#include "scanning/ScanImage.h"
#include "scanning/ScanJob.h"
#include "scanning/ScanWorker.h"

namespace kalv::scanning {

inline constexpr std::string_view kScanCancelled = "Scan job cancelled.";
inline constexpr std::string_view kScanTimedOut = "Scan timed out. Check that the scanner is connected and powered on.";

// The largest page kept in memory, in raw pixel bytes.
inline constexpr std::uint64_t kMaxPageBytes = 512ull << 20;  // an A4 page at 1200 dpi in colour fits

// "The specified scanner name `NAME` is not valid."
std::string InvalidScannerNameText(const std::string& name);
// The condition number a device that would not open reports to pages:
// 2 no memory, 3 not found, 4 in use, 16 access denied, 23 offline, 1 other.
int OpenConditionCode(SANE_Status status);
// The text for a device that would not open, by its condition number.
std::string OpenErrorText(int code, const std::string& name);
// The text for a scan whose device would not open.
std::string ScanOpenErrorText(SANE_Status status, const std::string& name);
// The text for a transfer that ended with `status`.
std::string TransferErrorText(SANE_Status status);

// What the device was set to.
struct TAppliedSettings {
    bool fromFeeder = false;  // the pages come from the feeder
    // The resolution the device scans at, in dpi: the job's, or the nearest
    // the device offers to it.
    std::int32_t resolution = 0;
};

// "Scanner "NAME" cannot scan at 2400 dpi; it scans at 1 to 1200 dpi."
std::string ResolutionNotOfferedText(const std::string& name, std::int32_t resolution,
                                     const TNumberConstraint& offered);

// Sets source, mode, depth and resolution; raises when a required one fails
// or the resolution lies outside what the device offers.
TAppliedSettings ApplyScanSettings(TSaneDevice& device, const TScanJob& job);

// Runs the job's pages on a device set up by ApplyScanSettings; `onPage`
// takes each page with its 0-based index. Pages are read into bitmaps from
// `recycler` where it has one that fits.
void ScanPages(TSaneDevice& device, const TScanJob& job, bool fromFeeder, TScanControl& control,
               TPageRecycler& recycler, const std::function<void(TBitmap page, int index)>& onPage);

}  // namespace kalv::scanning
