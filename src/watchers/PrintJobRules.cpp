/*
 * Translates IPP job states into status bits and judges from such bits whether a job has ended and
 * how it went. The end is decided on a single status, the outcome on the bits gathered over the
 * job's life. Merging only ever adds bits, so the outcome has to rank them. No state is kept
 * between calls.
 */
#include "watchers/PrintJobRules.h"

#include <cups/ipp.h>

#include <algorithm>
#include <limits>

namespace kalv {

namespace {

struct TChangeFlagName {
    std::uint32_t flag;
    std::string_view name;
};

// The row order is the order of the names in the text: 0x10001 gives "ADD_FORM,ADD_PRINTER"
// although ADD_PRINTER has the lower bit. Bits without a row are left out.
constexpr TChangeFlagName kChangeFlagNames[] = {
    {0x10000, "ADD_FORM"},
    {0x100, "ADD_JOB"},
    {0x100000, "ADD_PORT"},
    {0x1000000, "ADD_PRINT_PROCESSOR"},
    {0x1, "ADD_PRINTER"},
    {0x10000000, "ADD_PRINTER_DRIVER"},
    {0x200000, "CONFIGURE_PORT"},
    {0x40000, "DELETE_FORM"},
    {0x400, "DELETE_JOB"},
    {0x400000, "DELETE_PORT"},
    {0x4000000, "DELETE_PRINT_PROCESSOR"},
    {0x4, "DELETE_PRINTER"},
    {0x40000000, "DELETE_PRINTER_DRIVER"},
    {0x8, "FAILED_CONNECTION_PRINTER"},
    {0x20000, "SET_FORM"},
    {0x200, "SET_JOB"},
    {0x2, "SET_PRINTER"},
    {0x20000000, "SET_PRINTER_DRIVER"},
    {0x800, "WRITE_JOB"},
    {0x80000000, "TIMEOUT"},
    {0x8000000, "SERVER"},
};

// What a stopped job is waiting for, from its job-state-reasons.
struct TStopReason {
    std::string_view keyword;
    std::uint32_t bit;
};

constexpr TStopReason kStopReasons[] = {
    {"media-empty", kJobStatusPaperOut},
    {"media-needed", kJobStatusPaperOut},
    {"offline-report", kJobStatusOffline},
    {"connecting-to-device", kJobStatusOffline},
    {"printer-stopped", kJobStatusOffline},
};

}  // namespace

std::string ChangeFlagText(std::uint32_t flags) {
    std::string text;
    for (const auto& entry : kChangeFlagNames) {
        if (!(flags & entry.flag)) continue;
        if (!text.empty()) text += ',';
        text += entry.name;
    }
    return text;
}

// A removal ends the job even when the status carries no state. Otherwise printed or retained
// alone is not enough; a completed job sets both.
bool IsFinalStatus(std::uint32_t changeReason, const TNullable<std::uint32_t>& state) {
    if (changeReason & kPrinterChangeDeleteJob) return true;
    if (!state.HasValue()) return false;
    const std::uint32_t bits = state.GetValue();
    return (bits & kJobStatusDeleted) || ((bits & kJobStatusRetained) && (bits & kJobStatusPrinted));
}

// An error followed by completion counts as printed, an aborted job (error and deleted) as failed.
// A cancelled job has only the deleted bit and stays unconfirmed.
std::string_view JobOutcome(std::uint32_t mergedState) {
    if ((mergedState & kJobStatusError) && !(mergedState & kJobStatusPrinted)) return kOutcomeFailed;
    if (mergedState & (kJobStatusPrinted | kJobStatusComplete)) return kOutcomePrinted;
    return kOutcomeUnconfirmed;
}

std::uint32_t JobStatusFromJobState(int jobState, const std::vector<std::string>& reasons) {
    switch (jobState) {
    case IPP_JSTATE_HELD: return kJobStatusPaused;
    case IPP_JSTATE_PROCESSING: return kJobStatusPrinting;
    case IPP_JSTATE_STOPPED: {
        // The reasons add up: media-empty with printer-stopped gives printing, paper out and
        // offline. Keywords must match in full, so media-empty-error misses the table and adds
        // only the error bit. If nothing matched, the user is asked to step in.
        std::uint32_t why = 0;
        for (const auto& reason : reasons) {
            for (const auto& stop : kStopReasons)
                if (reason == stop.keyword) why |= stop.bit;
            if (reason.ends_with("-error")) why |= kJobStatusError;
        }
        return kJobStatusPrinting | (why ? why : kJobStatusUserIntervention);
    }
    case IPP_JSTATE_CANCELED: return kJobStatusDeleted;
    case IPP_JSTATE_ABORTED: return kJobStatusError | kJobStatusDeleted;
    case IPP_JSTATE_COMPLETED: return kJobStatusPrinted | kJobStatusComplete | kJobStatusRetained;
    default: return 0;  // pending, or a state IPP does not define
    }
}

void MergeState(TPrintJobStatus& status, std::uint32_t bits) {
    const std::uint32_t state = status.state.HasValue() ? status.state.GetValue() | bits : bits;
    status.state.SetValue(state);
    status.stateDescription.SetValue(JobStatusText(state));
}

void SetChangeReason(TPrintJobStatus& status, std::uint32_t flags) {
    status.changeReason.SetValue(flags);
    status.changeReasonDescription.SetValue(ChangeFlagText(flags));
}

void ApplyBytesSent(TPrintJobStatus& status, std::uint64_t bytesSent) {
    // Larger sizes are capped at 4294967295 instead of wrapping in the cast. With 46 bytes sent, a
    // total of 1024 and a printed count of 1024 both become 46, while a printed count of 20 stays.
    const auto exact =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(bytesSent, std::numeric_limits<std::uint32_t>::max()));
    if (status.totalBytes.HasValue()) status.totalBytes.SetValue(exact);
    if (status.printedBytes.HasValue() && status.printedBytes.GetValue() > exact) status.printedBytes.SetValue(exact);
}

TPrintJobStatus FinalStatus(std::uint32_t jobId, std::uint32_t bit, std::uint32_t changeFlags) {
    TPrintJobStatus status;
    status.jobId.SetValue(jobId);
    status.state.SetValue(bit);
    status.stateDescription.SetValue(JobStatusText(bit));
    status.dateCompleted.SetValue(CurrentDateTime());
    // With no flags the change reason stays unset, and the caller has to know by itself that this
    // status is the last.
    if (changeFlags != 0) SetChangeReason(status, changeFlags);
    return status;
}

}  // namespace kalv
