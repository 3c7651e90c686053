// What a print job's statuses mean: the scheduler's job states as status
// bits, when a status ends its job, the outcome of an ended job, and how
// statuses are merged. Pure functions, shared by the notification client and
// the watcher.
#pragma once

#include "core/OstTypes.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kalv {

inline constexpr std::string_view kOutcomePrinted = "printed";
inline constexpr std::string_view kOutcomeFailed = "failed";
inline constexpr std::string_view kOutcomeUnconfirmed = "unconfirmed";

// Change flags carried in a status's "change-reason", as pages know them.
inline constexpr std::uint32_t kPrinterChangeAddJob = 0x100;
inline constexpr std::uint32_t kPrinterChangeSetJob = 0x200;
inline constexpr std::uint32_t kPrinterChangeDeleteJob = 0x400;

// The names of the change flags, in a fixed order (not bit order), joined by ","
// without blanks; no flag set gives "".
std::string ChangeFlagText(std::uint32_t flags);

// True when the status ends its job: the change removed the job, or the state
// says deleted, or printed and retained.
bool IsFinalStatus(std::uint32_t changeReason, const TNullable<std::uint32_t>& state);

// "failed", "printed" or "unconfirmed" from every state a job reported.
// "printed" needs the scheduler to have reported the job completed: a job
// seen printing whose end nobody saw (the scheduler died, the watch failed or
// timed out, the job was cancelled) may or may not have reached paper, and
// bytes or pages processed say no more than that.
std::string_view JobOutcome(std::uint32_t mergedState);

// The job status bits of an IPP job-state (3 pending to 9 completed); a stopped
// job also gets a bit for why, read from its job-state-reasons.
std::uint32_t JobStatusFromJobState(int jobState, const std::vector<std::string>& reasons);

// Adds status bits to the status's state, and its description.
void MergeState(TPrintJobStatus& status, std::uint32_t bits);

// Sets the change reason and its description.
void SetChangeReason(TPrintJobStatus& status, std::uint32_t flags);

// The scheduler's sizes are whole kilobytes (a 46-byte job has 1024 bytes);
// the size its sender reported is exact, and no more than that is printed.
void ApplyBytesSent(TPrintJobStatus& status, std::uint64_t bytesSent);

// The status that ends a job the watcher can no longer follow: `bit` is
// WATCH_UNAVAILABLE, NOT_IN_QUEUE or SUBSCRIPTION_TIMEOUT.
TPrintJobStatus FinalStatus(std::uint32_t jobId, std::uint32_t bit, std::uint32_t changeFlags);

}  // namespace kalv
