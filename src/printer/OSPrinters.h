// TCupsPrinter is the printer back end on Linux: it stands where the Windows
// spooler back end was, with CUPS in place of the spooler and a cairo PDF in
// place of the GDI device context. The printer list is cupsGetDests2's local
// queues with the default first; a document is one CUPS job whose id is known
// before any data is sent; raw documents go as CUPS raw data, drawn documents as
// a PDF streamed into the job page by page. Its settings half (papers, trays,
// media types, copies, orientation, duplex) is in OSPrinterSettings.cpp.
#pragma once

#include "printer/CupsIpp.h"
#include "printer/OstPrinters.h"
#include "printer/WinUtilPrn.h"

#include <cups/cups.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kalv {

// Raised when a document's data cannot reach the scheduler; the reason follows.
inline constexpr std::string_view kUnableToSendDocument = "Unable to send the document: ";

// A paper size in tenths of a millimetre: x the width, y the length.
struct TPaperPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
};
using TPoints = std::vector<TPaperPoint>;

class TCupsPrinter : public TPrinter {
public:
    TCupsPrinter();
    ~TCupsPrinter() override;

    // The selected queue's record (capabilities, working settings); null when
    // the list is empty.
    TPrinterDevice* SelectedDevice();
    // The selected queue's working settings, which stand where the Windows
    // back end's working DEVMODE was; null when the list is empty.
    TPrintSettings* GetCurrentDevMode();
    // Uses `width` x `length` (tenths of a millimetre) with the paper of `code`
    // (normally the custom entry, kCustomPaperCode); false without a selected printer.
    bool SetCustomPaperSize(std::int32_t code, std::int32_t width, std::int32_t length);
    // The sizes of SupportedPapers, in the same order (0 x 0 for the custom entry).
    TPoints GetSupportedPaperSizes();
    // The selected queue offers two-sided printing (long or short edge).
    bool SupportsDuplex();
    // The CUPS options the next document is created with.
    std::vector<std::pair<std::string, std::string>> JobOptions();
    // How drawn documents become PDF; the default streams cairo pages.
    void SetDocumentWriterFactory(TDocumentWriterFactory factory) override { writerFactory_ = std::move(factory); }
    // The paper the next drawn page is made on, for a printer that draws the
    // same pages elsewhere: its sheet, its size in hundredths of a millimetre
    // (0 x 0 when no paper is known).
    struct TCurrentPaper {
        TSheet sheet;
        std::int32_t width = 0, length = 0;
    };
    TCurrentPaper CurrentPaperGeometry();
    // Printing on `queueName` only: the printer list is the queue cache's as
    // long as that one queue is as the cache has it (TCupsQueueCache::QueuesFor).
    // Before the list is first read.
    void ListForQueue(std::string queueName) { listedFor_ = std::move(queueName); }
    // The id of the running (or last) document's job; 0 before the first.
    std::int32_t JobId() const { return jobId_; }

    // False, with nothing written, when no raw document is open; throws EPrinter
    // with kUnableToSendDocument and the print system's reason when the bytes
    // cannot be sent.
    bool Write(const void* buffer, std::size_t count, std::size_t& written) override;

    // Asks the queue, and for an IPP printer the printer itself, what paper
    // its trays hold now.
    std::vector<TBinPaper> LoadedBinPapers() override;
    TPrinterState GetPrinterState() override;
    std::string GetPort() override;
    bool GetShared() override;
    TPrinterType GetPrinterType() override;
    bool GetCanPrint() override;
    bool GetCanRenderCopies() override { return true; }
    int GetXDPI() override;
    int GetYDPI() override;
    std::string GetManufacturer() override;
    bool GetIsFax() override;
    bool GetIsConnected() override;
    bool GetIsBidi() override;
    bool GetIsRaw() override;
    std::uint32_t GetPrinterStatus() override;

    std::string DoGetDefaultPaperName() override;
    void DoSetDuplex(TDuplexOption duplex) override;

protected:
    void DoBeginDoc() override;
    void DoBeginPage() override;
    void DoEndPage() override;
    std::int32_t DoEndDoc(bool aborted) override;
    void DoAbort() override;
    void DoPlacePdfPage(const TPdfPagePlacement& placement) override;
    void DoResetPrintersList() override;
    void DoEnumPrinters(std::vector<std::string>& list) override;
    int DoSetPrinter(const std::string& name) override;

    void DoEnumPapers(TNameList& list) override;
    void DoEnumBins(TNameList& list) override;
    void DoEnumMediaTypes(TNameList& list) override;
    int DoGetCopies() override;
    void DoSetCopies(int copies) override;
    int DoGetOrientation() override;
    void DoSetOrientation(int orientation) override;
    std::string DoGetPaperName() override;
    void DoSetPaperName(const std::string& name) override;
    std::string DoGetDefaultBinName() override;
    std::string DoGetBinName() override;
    std::string DoGetMediaTypeName() override;
    TDuplexOption DoGetDefaultDuplex() override;
    TDuplexOption DoGetDuplex() override;
    void DoSetBinName(const std::string& name) override;
    void DoSetMediaTypeName(const std::string& name) override;
    int DoGetPaperRect(const std::string& name, TPaperRect& rect) override;

private:
    const TPrinterCapabilities* SelectedCapabilities();
    // The paper the next page is printed on, and its size in hundredths of a millimetre.
    const TPaperChoice* CurrentPaper();
    void CurrentPaperSize(std::int32_t& width, std::int32_t& length);
    // The sheet the next drawn page is made on; no size when no paper is known.
    TSheet CurrentSheet();
    static TMargins MarginsOf(const TPaperChoice& paper);
    // Create-Job on the document's connection, asked again while the scheduler
    // answers busy; the job id. Throws EPrinter with the scheduler's reason.
    int CreateJob(TPrinterDevice& device, cups_dinfo_t* info);
    bool SendBytes(const unsigned char* data, std::size_t length);
    void CancelJob();
    // Cancels the job when its scope is left by an exception.
    class TCancelOnFailure;
    void EndJob();
    // Printer attributes asked fresh from the scheduler; throws EPrinter with `failure`.
    cups::TIpp QueryQueue(const std::vector<const char*>& attributes, const char* failure);
    // The selected queue's status bits, asked fresh; throws EPrinter with `failure`.
    std::uint32_t QueueStatus(const char* failure);

    std::vector<std::unique_ptr<TPrinterDevice>> devices_;
    std::string listedFor_;  // ListForQueue
    TDocumentWriterFactory writerFactory_;
    // The running document: the thread's connection taken over for it
    // (cups::TakeThreadConnection), so other CUPS calls on this thread
    // (queries, watchers) never land inside the document's stream.
    cups::TPooledConnection jobHttp_;
    TPrinterDevice* jobDevice_ = nullptr;
    std::ofstream outputFile_;  // when FileName is set: the document goes there instead
    std::unique_ptr<TPrintDocumentWriter> writer_;
    // Canvas dots to points on the open page, for pages of PDF files.
    TAffine canvasToPage_;
    std::int32_t jobId_ = 0;
    // What the scheduler has taken of the current document.
    std::uint64_t bytesSent_ = 0;
    // Why SendBytes last refused bytes, in the print system's words.
    std::string sendFailure_;
};

}  // namespace kalv
