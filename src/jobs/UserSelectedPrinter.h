// The spooler target of a printer the user picks in the print dialog, printed
// on the process-wide printer object that the dialog sets up.
#pragma once

#include "jobs/ClientPrintPrinterParser.h"

#include <functional>
#include <string_view>

namespace kalv {

inline constexpr std::string_view kUserCancelled = "User has cancelled the operation.";
inline constexpr std::string_view kPrintDialogUnavailable = "The print dialog is not available.";

// Shows the print dialog for `printer` with its copies preset to `copies` and
// waits for the user; false when the user cancels. The chosen printer and
// settings are left selected on `printer`. `printer` is the process-wide
// printer, whose lock the calling thread holds while it waits: the dialog
// works on this reference and never takes Printer() itself.
using TPrintDialogRunner = std::function<bool(TPrinter& printer, int copies)>;

// Installed by the desktop program once its GUI runs; an empty runner removes it.
void SetPrintDialogRunner(TPrintDialogRunner runner);

class TUserSelectedPrinter : public TClientPrintPrinterParser {
public:
    void Create(const boost::json::object& header) override;
    // `printer` gives only the raw mode the handler chose for the file.
    void Print(TPrintTargetFile& file, TPrinter& printer) override;
    bool IsPortTarget() const override { return false; }

    // Hooked on the process-wide printer while a file prints on it.
    void SetOnJobStarted(TPrinter::TJobStartedEvent callback) override { onJobStarted_ = std::move(callback); }

private:
    TPrinter::TJobStartedEvent onJobStarted_;
};

}  // namespace kalv
