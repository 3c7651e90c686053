#include "jobs/UserSelectedPrinter.h"

#include "jobs/DefaultPrinter.h"

#include <mutex>

namespace kalv {

namespace {

std::mutex runnerMutex;
TPrintDialogRunner dialogRunner;

TPrintDialogRunner CurrentRunner() {
    std::lock_guard lock(runnerMutex);
    return dialogRunner;
}

}  // namespace

void SetPrintDialogRunner(TPrintDialogRunner runner) {
    std::lock_guard lock(runnerMutex);
    dialogRunner = std::move(runner);
}

void TUserSelectedPrinter::Create(const boost::json::object& /*header*/) {}

void TUserSelectedPrinter::Print(TPrintTargetFile& file, TPrinter& printer) {
    const TPrintDialogRunner runner = CurrentRunner();
    if (!runner) throw EPrinter(std::string(kPrintDialogUnavailable));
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

    if (!runner(*shared, Copies())) throw EPrinter(std::string(kUserCancelled));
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
