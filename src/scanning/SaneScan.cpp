#include "scanning/SaneScan.h"

#include <sane/saneopts.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "scanning/ScanImage.h"

namespace kalv::scanning {

namespace {

// The small numbers a failed setting reports: 1 not supported, 4 no memory,
// 5 wrong state, 2 anything else.
int SettingResult(SANE_Status status) {
    switch (status) {
        case SANE_STATUS_GOOD: return 0;
        case SANE_STATUS_UNSUPPORTED: return 1;
        case SANE_STATUS_NO_MEM: return 4;
        case SANE_STATUS_DEVICE_BUSY: return 5;
        default: return 2;
    }
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool IsFeederSource(const std::string& source) {
    const std::string lower = Lower(source);
    return lower.find("feeder") != std::string::npos || lower.find("adf") != std::string::npos;
}

bool IsDuplexSource(const std::string& source) { return Lower(source).find("duplex") != std::string::npos; }

// The feeder source the job asks for: two-sided when asked and offered.
std::string FeederSource(const std::vector<std::string>& sources, bool duplex) {
    std::string chosen;
    for (const std::string& source : sources) {
        if (!IsFeederSource(source)) continue;
        if (IsDuplexSource(source) == duplex) return source;
        if (chosen.empty() || IsDuplexSource(chosen)) chosen = source;
    }
    return chosen;
}

void Optional(std::string_view step, SANE_Status status) {
    if (SettingResult(status) >= 2)
        spdlog::warn("Warning: optional capability \"{}\" returned {} — continuing.", step, SettingResult(status));
}

// The page's pixels from one line of SANE data.
void StoreLine(const SANE_Parameters& p, const std::uint8_t* line, std::uint8_t* target) {
    const int width = p.pixels_per_line;
    if (p.format == SANE_FRAME_RGB && p.depth == 8) {
        // The common case, kept to a plain loop the compiler can speed up.
        std::memcpy(target, line, static_cast<std::size_t>(width) * 3);
    } else if (p.format == SANE_FRAME_RGB) {
        const int step = p.depth == 16 ? 2 : 1;
        for (int x = 0; x < width; ++x) {
            // 16-bit samples are in the machine's byte order; the high byte is kept.
            const std::uint8_t* pixel = line + static_cast<std::ptrdiff_t>(x) * 3 * step;
            const int high = step == 2 ? 1 : 0;
            target[x * 3] = pixel[high];
            target[x * 3 + 1] = pixel[step + high];
            target[x * 3 + 2] = pixel[2 * step + high];
        }
    } else if (p.depth == 1) {
        // Line art: a set bit is black.
        for (int x = 0; x < width; ++x) target[x] = (line[x / 8] & (0x80 >> (x % 8))) ? 0 : 255;
    } else {
        const int step = p.depth == 16 ? 2 : 1;
        for (int x = 0; x < width; ++x) target[x] = line[x * step + (step - 1)];
    }
}

// "1200", "0.5": a dpi value as people write it.
std::string NumberText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The resolution the device took, read back: a backend may round the value
// asked for to one it can do (SANE_INFO_INEXACT) without failing.
std::int32_t UsedResolution(const TSaneDevice& device, const TScanJob& job) {
    const std::optional<double> used = device.GetNumber(SANE_NAME_SCAN_RESOLUTION);
    if (!used || !(*used >= 1 && *used <= std::numeric_limits<std::int32_t>::max())) return job.resolution;
    const auto resolution = static_cast<std::int32_t>(std::lround(*used));
    if (resolution != job.resolution)
        spdlog::info("Scanner \"{}\" scans at {} dpi, the nearest it offers to the {} dpi asked for.",
                     job.scannerName, resolution, job.resolution);
    return resolution;
}

[[noreturn]] void PageTooLarge() {
    throw std::runtime_error("Scan failed: the page is too large. Choose a lower resolution.");
}

void CheckFrame(const SANE_Parameters& p) {
    const bool depthOk = p.depth == 8 || p.depth == 16 || (p.depth == 1 && p.format == SANE_FRAME_GRAY);
    if ((p.format != SANE_FRAME_GRAY && p.format != SANE_FRAME_RGB) || !depthOk || p.pixels_per_line <= 0 ||
        p.bytes_per_line <= 0)
        throw std::runtime_error("Scan failed: the scanner sends pixels in a form this program does not read.");
    const std::uint64_t lines = p.lines > 0 ? static_cast<std::uint64_t>(p.lines) : 1;
    if (static_cast<std::uint64_t>(p.bytes_per_line) * lines > kMaxPageBytes) PageTooLarge();
}

// The rows of a page as they arrive, top first: straight into the bitmap when
// the device tells the page's height, gathered first when it does not
// (the bitmap is allocated whole, so needs the height before the first row).
class TPageRows {
public:
    TPageRows(const SANE_Parameters& p, TPageRecycler& recycler)
        : p_(p), channels_(p.format == SANE_FRAME_RGB ? 3 : 1),
          rowBytes_(static_cast<std::size_t>(p.pixels_per_line) * channels_) {
        if (p_.lines > 0) page_ = recycler.Take(p_.pixels_per_line, p_.lines, channels_);
    }

    void Add(const std::uint8_t* line) {
        if (page_) {
            // Lines past the announced height are dropped.
            if (count_ < p_.lines) StoreLine(p_, line, page_->Row(count_));
        } else {
            if ((gathered_.size() + 1) * static_cast<std::size_t>(p_.bytes_per_line) > kMaxPageBytes) PageTooLarge();
            gathered_.emplace_back(rowBytes_);
            StoreLine(p_, line, gathered_.back().data());
        }
        ++count_;
    }

    // The page; null when no row came.
    TBitmap Take() {
        if (count_ == 0) return nullptr;
        if (page_) {
            // A page that ended early keeps the rows it has.
            if (count_ < p_.lines) page_->KeepTopRows(count_);
            return std::move(page_);
        }
        const int height = static_cast<int>(gathered_.size());
        TBitmap page = AllocatePage(p_.pixels_per_line, height, channels_);
        for (int y = 0; y < height; ++y) {
            std::memcpy(page->Row(y), gathered_[y].data(), rowBytes_);
            std::vector<std::uint8_t>().swap(gathered_[y]);
        }
        return page;
    }

private:
    const SANE_Parameters p_;
    const int channels_;
    const std::size_t rowBytes_;
    TBitmap page_;
    std::vector<std::vector<std::uint8_t>> gathered_;
    int count_ = 0;
};

// Reads one page whose frame has begun; null when the device ends the page at once.
TBitmap ReadPage(SANE_Handle handle, const SANE_Parameters& p, TScanControl& control, TPageRecycler& recycler) {
    CheckFrame(p);
    TPageRows rows(p, recycler);
    const std::size_t lineBytes = static_cast<std::size_t>(p.bytes_per_line);
    std::vector<std::uint8_t> line(lineBytes);
    std::size_t filled = 0;
    std::vector<std::uint8_t> buffer(256 * 1024);
    for (;;) {
        SANE_Int length = 0;
        const SANE_Status status = sane_read(handle, buffer.data(), static_cast<SANE_Int>(buffer.size()), &length);
        // A cancelled transfer may end as if complete: the watchdog's word counts first.
        if (control.TimedOut()) throw std::runtime_error(std::string(kScanTimedOut));
        if (control.Cancelled() || status == SANE_STATUS_CANCELLED) throw std::runtime_error(std::string(kScanCancelled));
        if (status == SANE_STATUS_EOF) break;
        if (status != SANE_STATUS_GOOD) throw std::runtime_error(TransferErrorText(status));
        if (length > 0) control.Touch();
        for (SANE_Int at = 0; at < length;) {
            // Whole lines are stored straight from the buffer; a line split
            // between reads is put together first.
            if (filled == 0 && static_cast<std::size_t>(length - at) >= lineBytes) {
                rows.Add(buffer.data() + at);
                at += static_cast<SANE_Int>(lineBytes);
                continue;
            }
            const std::size_t take = std::min(lineBytes - filled, static_cast<std::size_t>(length - at));
            std::memcpy(line.data() + filled, buffer.data() + at, take);
            filled += take;
            at += static_cast<SANE_Int>(take);
            if (filled < lineBytes) continue;
            filled = 0;
            rows.Add(line.data());
        }
    }
    return rows.Take();
}

}  // namespace

std::string InvalidScannerNameText(const std::string& name) {
    return "The specified scanner name `" + name + "` is not valid.";
}

int OpenConditionCode(SANE_Status status) {
    switch (status) {
        case SANE_STATUS_NO_MEM: return 2;
        case SANE_STATUS_INVAL: return 3;
        case SANE_STATUS_DEVICE_BUSY: return 4;
        case SANE_STATUS_ACCESS_DENIED: return 16;
        case SANE_STATUS_IO_ERROR: return 23;
        default: return 1;
    }
}

std::string OpenErrorText(int code, const std::string& name) {
    const std::string quoted = "\"" + name + "\"";
    switch (code) {
        case 1:
            return "Scanner " + quoted +
                   " could not be opened (unknown error, TWCC_BUMMER). Check that the driver is correctly installed.";
        case 2: return "Not enough memory to open the scanner source.";
        case 3: return "Scanner " + quoted + " was not found. It may have been disconnected.";
        case 4:
            return "Scanner " + quoted +
                   " is already in use by another application. Close the other scanning application and try again.";
        case 16:
            return "Access denied opening scanner " + quoted + ". Check that you have permission to use this device.";
        case 23:
            return "Scanner " + quoted + " is offline or not responding. Check that it is powered on and connected.";
        default:
            return "Could not open scanner " + quoted + " (TWAIN condition code " + std::to_string(code) +
                   "). Check that the driver is installed and the device is connected.";
    }
}

std::string ScanOpenErrorText(SANE_Status status, const std::string& name) {
    return status == SANE_STATUS_INVAL ? InvalidScannerNameText(name) : OpenErrorText(OpenConditionCode(status), name);
}

std::string TransferErrorText(SANE_Status status) {
    switch (status) {
        case SANE_STATUS_NO_MEM: return "Scan failed: not enough memory to complete the transfer.";
        case SANE_STATUS_DEVICE_BUSY:
            return "Scan failed: scanner is already in use by another application (TWCC_MAXCONNECTIONS).";
        case SANE_STATUS_JAMMED: return "Scan failed: paper jam detected. Clear the paper jam and try again.";
        case SANE_STATUS_IO_ERROR: return "Scan failed: scanner went offline during transfer. Check the connection.";
        case SANE_STATUS_NO_DOCS: return "Scan failed: the document feeder is empty.";
        case SANE_STATUS_COVER_OPEN: return "Scan failed: the scanner cover is open.";
        default: return "Scan failed: " + StatusText(status) + ".";
    }
}

std::string ResolutionNotOfferedText(const std::string& name, std::int32_t resolution,
                                     const TNumberConstraint& offered) {
    std::string allowed;
    if (offered.values.empty()) {
        allowed = NumberText(offered.min) + " to " + NumberText(offered.max);
    } else {
        for (std::size_t i = 0; i < offered.values.size(); ++i) {
            if (i > 0) allowed += i + 1 == offered.values.size() ? " or " : ", ";
            allowed += NumberText(offered.values[i]);
        }
    }
    return "Scanner \"" + name + "\" cannot scan at " + std::to_string(resolution) + " dpi; it scans at " + allowed +
           " dpi.";
}

TAppliedSettings ApplyScanSettings(TSaneDevice& device, const TScanJob& job) {
    const std::string& name = job.scannerName;
    const std::vector<std::string> sources = device.StringChoices(SANE_NAME_SCAN_SOURCE);
    const std::string feeder = job.enableFeeder ? FeederSource(sources, job.enableDuplex) : std::string();
    if (!feeder.empty()) {
        if (device.SetString(SANE_NAME_SCAN_SOURCE, feeder) != SANE_STATUS_GOOD)
            throw std::runtime_error("Could not enable feeder/ADF on scanner \"" + name + "\".");
    } else {
        const auto flatbed = std::find_if(sources.begin(), sources.end(),
                                          [](const std::string& s) { return Lower(s).find("flatbed") != std::string::npos; });
        if (flatbed != sources.end()) Optional("SetSource(Flatbed)", device.SetString(SANE_NAME_SCAN_SOURCE, *flatbed));
    }
    Optional("SetDuplex", device.SetBool("duplex", job.enableDuplex && !feeder.empty()));

    const std::string mode = job.pixelMode == TPixelMode::Grayscale ? SANE_VALUE_SCAN_MODE_GRAY
                                                                    : SANE_VALUE_SCAN_MODE_COLOR;
    // A device without the option scans in its one mode.
    if (const SANE_Status status = device.SetString(SANE_NAME_SCAN_MODE, mode);
        status != SANE_STATUS_GOOD && status != SANE_STATUS_UNSUPPORTED)
        throw std::runtime_error("Could not set pixel type on scanner \"" + name + "\" (result " +
                                 std::to_string(SettingResult(status)) + ").");
    Optional("SetBitDepth", device.SetNumber(SANE_NAME_BIT_DEPTH, 8));
    // A backend silently takes the nearest value it can: one beyond what it
    // offers would give a page other than the one asked for.
    if (const auto offered = device.NumberConstraint(SANE_NAME_SCAN_RESOLUTION);
        offered && (job.resolution < offered->min || job.resolution > offered->max))
        throw std::runtime_error(ResolutionNotOfferedText(name, job.resolution, *offered));
    if (const SANE_Status status = device.SetNumber(SANE_NAME_SCAN_RESOLUTION, job.resolution);
        status != SANE_STATUS_GOOD)
        throw std::runtime_error("Could not set X resolution (" + std::to_string(job.resolution) +
                                 " dpi) on scanner \"" + name + "\" (result " + std::to_string(SettingResult(status)) +
                                 ").");
    // Backends with separate vertical resolutions.
    if (const SANE_Status status = device.SetNumber(SANE_NAME_SCAN_Y_RESOLUTION, job.resolution);
        status != SANE_STATUS_GOOD && status != SANE_STATUS_UNSUPPORTED)
        throw std::runtime_error("Could not set Y resolution (" + std::to_string(job.resolution) +
                                 " dpi) on scanner \"" + name + "\" (result " + std::to_string(SettingResult(status)) +
                                 ").");
    TAppliedSettings applied;
    applied.fromFeeder = !feeder.empty();
    applied.resolution = UsedResolution(device, job);
    return applied;
}

void ScanPages(TSaneDevice& device, const TScanJob& job, bool fromFeeder, TScanControl& control,
               TPageRecycler& recycler, const std::function<void(TBitmap page, int index)>& onPage) {
    const int wanted = !fromFeeder ? 1 : job.feederCount >= 1 ? job.feederCount : -1;
    // Unwatched before the device closes, also when a page fails.
    struct TWatching {
        TScanControl& control;
        ~TWatching() { control.Unwatch(); }
    } watching{control};
    control.Watch(device.Handle());
    // Every way out ends the batch with sane_cancel, a failed page too: a
    // driver may still be reading on a thread of its own, and closing the
    // device under it (which comes next) makes that thread touch freed memory.
    // A feeder keeps its remaining sheets.
    struct TBatch {
        SANE_Handle handle;
        ~TBatch() { sane_cancel(handle); }
    } batch{device.Handle()};
    for (int index = 0; wanted < 0 || index < wanted; ++index) {
        if (control.Cancelled()) throw std::runtime_error(std::string(kScanCancelled));
        control.Touch();
        const SANE_Status started = sane_start(device.Handle());
        // An empty feeder after the first page is the end of the batch.
        if (started == SANE_STATUS_NO_DOCS && index > 0) break;
        if (started != SANE_STATUS_GOOD) {
            if (control.TimedOut()) throw std::runtime_error(std::string(kScanTimedOut));
            if (started == SANE_STATUS_CANCELLED) throw std::runtime_error(std::string(kScanCancelled));
            throw std::runtime_error(TransferErrorText(started));
        }
        SANE_Parameters parameters{};
        if (const SANE_Status status = sane_get_parameters(device.Handle(), &parameters); status != SANE_STATUS_GOOD)
            throw std::runtime_error(TransferErrorText(status));
        TBitmap page = ReadPage(device.Handle(), parameters, control, recycler);
        if (!page) break;
        onPage(std::move(page), index);
    }
}

}  // namespace kalv::scanning
