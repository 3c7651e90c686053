// The spooler target of a printer the user picks in the print dialog, printed
// on the process-wide printer object that the dialog sets up. The dialog is
// the owner form's, which the request's handler gives the target.
#pragma once

#include "jobs/ClientPrintPrinterParser.h"
#include "server/SubscriptionBase.h"

#include <string_view>

namespace kalv {

inline constexpr std::string_view kUserCancelled = "User has cancelled the operation.";
inline constexpr std::string_view kPrintDialogUnavailable = "The print dialog is not available.";

class TUserSelectedPrinter : public TClientPrintPrinterParser {
public:
    void Create(const boost::json::object& header) override;
    // `printer` gives only the raw mode the handler chose for the file.
    void Print(TPrintTargetFile& file, TPrinter& printer) override;
    bool IsPortTarget() const override { return false; }

    // Hooked on the process-wide printer while a file prints on it.
    void SetOnJobStarted(TPrinter::TJobStartedEvent callback) override { onJobStarted_ = std::move(callback); }
    // Where the print dialog is shown; not owned. Null: the job fails as the
    // dialog not being available.
    void SetOwnerForm(server::IOwnerForm* form) { ownerForm_ = form; }

private:
    TPrinter::TJobStartedEvent onJobStarted_;
    server::IOwnerForm* ownerForm_ = nullptr;
};

}  // namespace kalv
