// The system-management look-ups the printer code needs. On Linux there is no
// management query service to ask: the two questions are put to CUPS directly
// over IPP (Get-Printer-Attributes and Get-Jobs) on the calling thread's
// scheduler connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kalv {

// The printer-make-and-model of a local queue: what CUPS knows of the queue's
// driver. Empty when no queue has that name; raises cups::ECups when the
// scheduler cannot be asked.
std::string GetPrinterMakeAndModel(const std::string& queue);

// The id of the current user's not-completed job whose job-name contains
// `name`; the last such job the scheduler lists wins. 0 when none matches, the
// name is empty or the scheduler cannot be asked: never raises.
std::int32_t FindJobIdByName(std::string_view name);

}  // namespace kalv
