// The spooler target of the user's default printer (CUPS default
// destination), and the steps every spooler target shares.
#pragma once

#include "jobs/ClientPrintPrinterParser.h"

namespace kalv {

class TDefaultPrinter : public TClientPrintPrinterParser {
public:
    void Create(const boost::json::object& header) override;
    void Print(TPrintTargetFile& file, TPrinter& printer) override;
    bool IsPortTarget() const override { return false; }
};

// The printer's default paper; failing that its first paper, or "A4" when it
// lists none. A failure of the fallback leaves the paper as it is.
void SelectDefaultPaper(TPrinter& printer);
// The printer's default tray; failing that its first tray, failures ignored.
void SelectDefaultBin(TPrinter& printer);
// Prints the file on `printer` and answers the CUPS job it started (0 when none).
std::int32_t PrintFileOnPrinter(TPrintTargetFile& file, TPrinter& printer);

}  // namespace kalv
