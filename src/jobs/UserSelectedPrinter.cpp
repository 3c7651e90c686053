#include "jobs/UserSelectedPrinter.h"

#include "jobs/DefaultPrinter.h"

namespace kalv {

void TUserSelectedPrinter::Create(const boost::json::object& /*header*/) {}

void TUserSelectedPrinter::Print(TPrintTargetFile& file, TPrinter& printer) {
    if (!ownerForm_) throw EPrinter(std::string(kPrintDialogUnavailable));
    TLockedPrinter shared = Printer();
    const bool rememberedRawMode = shared->RawMode();
    // Put back whatever happens: the next user of the shared printer expects it as it was.
    struct TRestore {
        TPrinter& printer;
        bool rawMode;
        ~TRestore() {
            printer.SetOnJobStarted(nullptr);
            try {
                if (!printer.Printing()) printer.SetRawMode(rawMode);
            } catch (...) {
                // Never from a destructor; the mode is checked before each use anyway.
            }
        }
    } restore{*shared, rememberedRawMode};

    switch (ownerForm_->ShowPrintDialog(*shared, Copies())) {
    case server::TModalResult::Ok:
        break;
    case server::TModalResult::None:
        throw EPrinter(std::string(kPrintDialogUnavailable));
    default:
        throw EPrinter(std::string(kUserCancelled));
    }
    SetName(shared->PrinterName());
    // The shared printer may still carry an earlier job's title.
    shared->SetTitle(file.FileName());
    // The handler chose raw or drawn printing on the printer it gave us; the
    // file is printed here, so the choice must hold here too.
    shared->SetRawMode(printer.RawMode());
    shared->SetOnJobStarted(onJobStarted_);
    SetJobId(PrintFileOnPrinter(file, *shared));
}

}  // namespace kalv
