// Small questions about one printer: the one-shot printer requests of pages
// (default paper and tray, a paper's geometry, the paper, tray and media-type
// lists, clearing the queue) and the helpers other parts of the service ask
// (two-sided printing, the driver, the custom paper code,
// the user's default printer).
//
// Every request query works on a printer object of its own, created for the
// query and freed when it ends, so requests on different connections never
// share a selection.
#pragma once

#include "printer/OstPrinters.h"
#include "printer/PrinterStatus.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kalv {

// Request members.
inline constexpr std::string_view kMemberPrinterName = "printer_name";
inline constexpr std::string_view kMemberPaperName = "paper_name";
// The exact (case-sensitive) printer name that stands for the user's default printer.
inline constexpr std::string_view kDefaultPrinterName = "default";

// Reply members.
inline constexpr std::string_view kMemberDpi = "dpi";
inline constexpr std::string_view kMemberWidth = "width";
inline constexpr std::string_view kMemberHeight = "height";
inline constexpr std::string_view kMemberPrintableArea = "printableArea";
inline constexpr std::string_view kMemberLeft = "left";
inline constexpr std::string_view kMemberTop = "top";
inline constexpr std::string_view kMemberRight = "right";
inline constexpr std::string_view kMemberBottom = "bottom";
inline constexpr std::string_view kMemberPapers = "papers";
inline constexpr std::string_view kMemberTrays = "trays";
inline constexpr std::string_view kMemberMediaTypes = "mediaTypes";

// Failures of clearing a queue; the number that follows is the CUPS (IPP)
// status code. "Could not open" is the queue or scheduler not being reachable.
inline constexpr std::string_view kCouldNotOpenPrinter = "Could not open printer name: ";
inline constexpr std::string_view kErrorCodeSeparator = " - Error code: ";
inline constexpr std::string_view kCouldNotDeletePrintJobs = "Could not delete print jobs. Error code: ";

inline constexpr std::string_view kDriverNameFailed = "Error trying to get the printer driver name. Data:\r\n\r\n";

// CUPS queues have no driver model versions; every queue takes raw data as
// the classic (version 3) drivers did.
inline constexpr int kDefaultDriverVersion = 3;

// The paper codes that stand for a size of the page's choosing.
inline constexpr std::int32_t kCustomPaperCodeAlt = 32767;

// --- Request queries: each takes the request's data object ---

// The selected printer's default paper; empty without "printer_name".
std::string GetDefaultPaperName(const boost::json::object& data);
// The selected printer's default tray; empty without "printer_name".
std::string GetDefaultTrayName(const boost::json::object& data);
// {"dpi", "width", "height", "printableArea": {"left", "top", "right", "bottom"}}
// in printer dots for "paper_name"; {} without "printer_name" or "paper_name".
// Raises the printer's error for an unknown printer or paper.
boost::json::object GetPaperInfo(const boost::json::object& data);
// {"papers": [...]}, {"trays": [...]}, {"mediaTypes": [...]} in the printer's
// order; {} without "printer_name".
boost::json::object GetPapers(const boost::json::object& data);
boost::json::object GetTrays(const boost::json::object& data);
boost::json::object GetMediaTypes(const boost::json::object& data);
// Clears the selected printer's queue: every job where the scheduler allows
// it (Purge-Jobs), else the user's own jobs (Cancel-My-Jobs). Nothing without
// "printer_name". Raises kCouldNotOpenPrinter... / kCouldNotDeletePrintJobs...;
// kCouldNotOpenPrinter... with the refusal's status also when the user may not
// administer the queue and other users' jobs remain.
void DeletePrinterJobs(const boost::json::object& data);

// --- Helpers for the rest of the service ---

// The selected printer offers two-sided printing; false without printers.
bool PrinterSupportsDuplex(TPrinter& printer);
// The queue's printer-make-and-model (what CUPS knows of its driver); empty for
// an empty or unknown name. Raises kDriverNameFailed + the cause otherwise.
std::string GetPrinterDriverName(const std::string& printerName);
// Always kDefaultDriverVersion: see there.
int GetPrinterDriverVersion(const std::string& driverName);
// The code of the first paper of the printer that stands for a size of the
// page's choosing (kCustomPaperCode or kCustomPaperCodeAlt); 0 when there is
// none or the list cannot be read.
std::int32_t FindCustomPaperCode(TPrinter& printer);
// Makes the queue the user's default printer (the user's lpoptions file, as
// `lpoptions -d` does); false, changing nothing, for a name that is not a queue.
bool SetDefaultPrinterViaIni(const std::string& printerName);

}  // namespace kalv
