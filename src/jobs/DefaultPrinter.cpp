/*
 * Prints a file on the default printer, choosing the printer first because the paper, tray and
 * name are then read from it. Raw mode skips the paper, tray and duplex settings but still gets
 * copies and a title. Failing to find a default paper or tray does not stop the job.
 */
#include "jobs/DefaultPrinter.h"

#include "printer/OSPrinters.h"

#include <exception>

namespace kalv {

void TDefaultPrinter::Create(const boost::json::object& /*header*/) {}

void TDefaultPrinter::Print(TPrintTargetFile& file, TPrinter& printer) {
    printer.ThrowIfListFailed({});
    printer.SetPrinterIndex(-1);
    SetName(printer.PrinterName());
    if (!printer.RawMode()) {
        SelectDefaultPaper(printer);
        SelectDefaultBin(printer);
        printer.SetDuplex(TDuplexOption::doDefault);
    }
    printer.SetCopies(Copies());
    printer.SetTitle(file.FileName());
    SetJobId(PrintFileOnPrinter(file, printer));
}

void SelectDefaultPaper(TPrinter& printer) {
    try {
        const std::string name = printer.PaperSize().DefaultPaperName();
        // An empty name is thrown so that it takes the same fallback as a failed query: the first
        // supported paper, or "A4" when the list is empty.
        if (name.empty()) throw EPrinter("no default paper");
        printer.PaperSize().SetPaperName(name);
    } catch (const std::exception&) {
        try {
            const TNameList& papers = printer.PaperSize().SupportedPapers();
            printer.PaperSize().SetPaperName(papers.Empty() ? std::string("A4") : papers[0].name);
        } catch (const std::exception&) {
            // The paper the printer already has is as good as any.
        }
    }
}

void SelectDefaultBin(TPrinter& printer) {
    try {
        const std::string name = printer.DefaultBinName();
        if (name.empty()) throw EPrinter("no default bin");
        printer.SetBinName(name);
    } catch (const std::exception&) {
        try {
            const TNameList& bins = printer.GetBins();
            // Unlike paper, an empty list sets nothing, as there is no tray name to assume.
            if (!bins.Empty()) printer.SetBinName(bins[0].name);
        } catch (const std::exception&) {
            // The tray the printer already has is as good as any.
        }
    }
}

std::int32_t PrintFileOnPrinter(TPrintTargetFile& file, TPrinter& printer) {
    auto* cups = dynamic_cast<TCupsPrinter*>(&printer);
    const std::int32_t before = cups ? cups->JobId() : 0;
    file.PrintOn(printer);
    const std::int32_t after = cups ? cups->JobId() : 0;
    // An unchanged id means that this file started no job: 41 before and 42 after gives 42, while
    // 41 both times gives 0 rather than the previous file's job.
    return after != before ? after : 0;
}

}  // namespace kalv
