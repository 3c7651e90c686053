/*
 * Printing a drawn file is a round trip. PrintThroughRenderer records the printer's current layout
 * in a request, RunRenderer gets the pages drawn from it, and Submit replays the answer's steps on
 * the same printer. The steps run strictly in order, because a job report refers to a document
 * submitted before it. Submit changes the printer as it goes, and its guard puts the writer
 * factory and the monochrome setting back.
 */
#include "jobs/RenderedPrint.h"

#include "jobs/FileGroup.h"
#include "jobs/FileImage.h"
#include "jobs/FilePDF.h"
#include "jobs/FileWTIF.h"
#include "jobs/FileWTXT.h"
#include "jobs/RenderSandbox.h"
#include "printer/OSPrinters.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kalv {

namespace fs = std::filesystem;

namespace {

TRenderPrinterState LayoutOf(TCupsPrinter& printer) {
    TRenderPrinterState state;
    state.xdpi = printer.GetXDPI();
    state.ydpi = printer.GetYDPI();
    state.orientation = printer.Orientation();
    const TCupsPrinter::TCurrentPaper paper = printer.CurrentPaperGeometry();
    state.sheet = paper.sheet;
    state.width = paper.width;
    state.length = paper.length;
    // A queue with no paper of its own lays out on the built-in papers, as the renderer then does.
    if (paper.width > 0 && paper.length > 0) state.papers = printer.PaperSize().SupportedPapers().Names();
    state.paper = printer.PaperSize().PaperName();
    state.trays = printer.GetBins().Names();
    state.tray = printer.BinName();
    return state;
}

// An empty name stands for no custom size: a null pointer, or a width or height of zero. A size of
// 4 by 6 inches gives "Custom.4.000000000x6.000000000in".
std::string CustomPaperName(const TCustomPaperSize* size) {
    if (size == nullptr || size->Width() == 0 || size->Height() == 0) return {};
    // Converted on a copy, so the file's own size keeps its unit.
    TCustomPaperSize inches = *size;
    inches.ConvertUnit(TPaperUnit::Inches);
    char name[96];
    std::snprintf(name, sizeof(name), "Custom.%.9fx%.9fin", inches.Width(), inches.Height());
    return name;
}

// Submits the renderer's documents in order, and reports as the file would have.
void Submit(const TRenderAnswer& answer, const fs::path& folder, TJobFileInfo& info, TCupsPrinter& printer) {
    // The destructor also runs when a step throws. The factory goes back to the Cairo writer, not
    // to whatever was set before, while monochrome goes back to its value on entry.
    struct TRestore {
        TCupsPrinter& printer;
        bool monochrome;
        ~TRestore() {
            printer.SetDocumentWriterFactory(MakeCairoPdfWriter);
            printer.SetMonochrome(monochrome);
        }
    } restore{printer, printer.Monochrome()};
    std::vector<std::uint32_t> jobIds;
    for (const TRenderStep& step : answer.steps) {
        switch (step.kind) {
            case TRenderStep::TKind::Document: {
                printer.SetDocumentWriterFactory(StoredPdfWriterFactory(folder / step.document));
                if (!step.tray.empty() && !SameTextIgnoringCase(step.tray, printer.BinName()))
                    printer.SetBinName(step.tray);
                printer.SetMonochrome(step.monochrome);
                printer.BeginDoc();
                try {
                    jobIds.push_back(static_cast<std::uint32_t>(printer.EndDoc()));
                } catch (...) {
                    // EndDoc can fail with the document still open. It is aborted before the error
                    // goes on, and the remaining steps are not run.
                    if (printer.Printing()) printer.Abort();
                    throw;
                }
                break;
            }
            case TRenderStep::TKind::JobCreated: {
                // documentNumber counts from 1 over the documents submitted so far, so 2 reads
                // jobIds[1]. Zero belongs to no document and is reported as job id 0.
                const std::uint32_t jobId = step.documentNumber > 0 ? jobIds[step.documentNumber - 1] : 0;
                if (info.OnJobCreated) info.OnJobCreated(jobId);
                break;
            }
            case TRenderStep::TKind::DuplexPrompt:
                if (info.OnDuplexPrompt) info.OnDuplexPrompt(step.message);
                break;
        }
    }
}

}  // namespace

// The casts accept classes derived from these types too. An empty description rules the file out
// whatever its type.
bool DrawsInRenderer(const TJobFileInfo& info) {
    if (info.Description().empty()) return false;
    return dynamic_cast<const TJobFileImageInfo*>(&info) || dynamic_cast<const TJobFileTIFInfo*>(&info) ||
           dynamic_cast<const TJobFileTXTInfo*>(&info) || dynamic_cast<const TJobFilePDFInfo*>(&info) ||
           dynamic_cast<const TJobFileGroupInfo*>(&info);
}

void PrintThroughRenderer(TJobFileInfo& info, TCupsPrinter& printer) {
    printer.SetRawMode(false);
    TRenderRequest request;
    request.description = info.Description();
    request.folder = info.Folder();
    request.fileName = info.FileName();
    request.password = info.GetPassword();
    request.pageTrays = info.PageTrays();
    request.customPaperSize = CustomPaperName(info.CustomPaperSize());
    request.traysByPageSize = info.TraysByPageSize();
    request.printer = LayoutOf(printer);
    // The papers loaded in the trays are asked for only when trays are chosen by page size.
    if (info.TraysByPageSize()) request.printer.loadedPapers = printer.LoadedBinPapers();
    const TRenderAnswer answer =
        RunRenderer(request, info.FileName(), [&](const TRenderAnswer& drawn, const fs::path& documents) {
            // Submitting has to happen inside this callback, as the documents are deleted once
            // RunRenderer returns.
            Submit(drawn, documents, info, printer);
        });
    // An answer with an error never reached Submit, so nothing was sent to the queue by the time
    // this throws.
    if (answer.error) throw EJobFile(*answer.error);
}

}  // namespace kalv
