// How a CUPS printer's state and its facts read in the spooler's terms pages
// know: one mapping for the printer object, every printer list and detail
// level, and the printer events, so a printer never reads one way in one
// answer and another way in the next.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kalv {

// Printer status bits (the spooler's PRINTER_STATUS_ values).
inline constexpr std::uint32_t kPrinterStatusPaused = 0x1;
inline constexpr std::uint32_t kPrinterStatusError = 0x2;
inline constexpr std::uint32_t kPrinterStatusPendingDeletion = 0x4;
inline constexpr std::uint32_t kPrinterStatusPaperJam = 0x8;
inline constexpr std::uint32_t kPrinterStatusPaperOut = 0x10;
inline constexpr std::uint32_t kPrinterStatusManualFeed = 0x20;
inline constexpr std::uint32_t kPrinterStatusPaperProblem = 0x40;
inline constexpr std::uint32_t kPrinterStatusOffline = 0x80;
inline constexpr std::uint32_t kPrinterStatusIoActive = 0x100;
inline constexpr std::uint32_t kPrinterStatusBusy = 0x200;
inline constexpr std::uint32_t kPrinterStatusPrinting = 0x400;
inline constexpr std::uint32_t kPrinterStatusOutputBinFull = 0x800;
inline constexpr std::uint32_t kPrinterStatusNotAvailable = 0x1000;
inline constexpr std::uint32_t kPrinterStatusWaiting = 0x2000;
inline constexpr std::uint32_t kPrinterStatusProcessing = 0x4000;
inline constexpr std::uint32_t kPrinterStatusInitializing = 0x8000;
inline constexpr std::uint32_t kPrinterStatusWarmingUp = 0x10000;
inline constexpr std::uint32_t kPrinterStatusTonerLow = 0x20000;
inline constexpr std::uint32_t kPrinterStatusNoToner = 0x40000;
inline constexpr std::uint32_t kPrinterStatusPagePunt = 0x80000;
inline constexpr std::uint32_t kPrinterStatusUserIntervention = 0x100000;
inline constexpr std::uint32_t kPrinterStatusOutOfMemory = 0x200000;
inline constexpr std::uint32_t kPrinterStatusDoorOpen = 0x400000;
inline constexpr std::uint32_t kPrinterStatusServerUnknown = 0x800000;
inline constexpr std::uint32_t kPrinterStatusPowerSave = 0x1000000;

// The status bits that mean the printer cannot be reached.
inline constexpr std::uint32_t kPrinterStatusUnreachable =
    kPrinterStatusOffline | kPrinterStatusNotAvailable | kPrinterStatusServerUnknown;

// The status bits of a CUPS printer-state (3 idle, 4 processing, 5 stopped)
// and its printer-state-reasons (with or without their -error, -warning or
// -report severity). A reason without a bit of its own sets ERROR when its
// severity is -error.
std::uint32_t PrinterStatusFromCups(int printerState, const std::vector<std::string>& reasons);

// The names of the set status bits, in alphabetical order; unknown bits are ignored.
std::vector<std::string> PrinterStatusNames(std::uint32_t status);

// Those names joined by "," without blanks; no bit gives "".
std::string PrinterStatusText(std::uint32_t status);

// The printer can be reached: none of kPrinterStatusUnreachable is set.
bool IsPrinterConnected(std::uint32_t status);

// The device is one whose CUPS back end reads status back from the printer.
bool IsBidirectionalDevice(std::string_view deviceUri);

// A fax: CUPS says so (CUPS_PRINTER_FAX), its driver (make and model) is a fax
// driver, or it is the spooler's shared-fax port.
bool IsFaxPrinter(std::uint32_t cupsType, std::string_view makeAndModel, std::string_view deviceUri);

// What `lpadmin -m raw` makes: a queue that passes every job on unfiltered.
bool IsRawQueue(std::string_view makeAndModel);

}  // namespace kalv
