// The printer object every printer query, printer list and print path goes
// through: the installed printers, the selected one, its papers, trays, media
// types and duplex, and the document cycle with its drawing canvas. Everything
// that touches the print system is a pure virtual operation (a query, Write or
// a protected Do... operation) that the back end (TCupsPrinter) implements.
#pragma once

#include "printer/PageGeometry.h"
#include "printer/PrinterCanvas.h"
#include "printer/PrintDocumentWriter.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kalv {

inline constexpr std::string_view kPrinterIsPrinting = "Printer is printing";
inline constexpr std::string_view kPrinterIsNotPrinting = "Printer is not printing";
inline constexpr std::string_view kPrinterIsInRawMode = "Printer is in Raw Mode";
inline constexpr std::string_view kPrinterIsNotInRawMode = "Printer is not in Raw Mode";
inline constexpr std::string_view kCanvasNotAllowedInRawMode = "Canvas not allowed in Raw Mode";
inline constexpr std::string_view kNoPrintersDefined = "No printers defined!";
inline constexpr std::string_view kPrinterIndexOutOfRange = "Printer index out of range!";
inline constexpr std::string_view kNoPrintersFound = "No printers found.";
inline constexpr std::string_view kUnableToSetDefaultPrinter = "Unable to set default printer!";
inline constexpr std::string_view kPrinterDoesNotExist = "Printer \"%s\" doesn't exist.";
inline constexpr std::string_view kPaperNotSupported = "Paper \"%s\" not supported!";
inline constexpr std::string_view kPaperHasNoRectangle = "The paper \"%s\" has no defined rectangle!";
inline constexpr std::string_view kBinNotAllowed = "Warning: bin %s is not allowed";
inline constexpr std::string_view kMediaTypeNotAllowed = "Warning: media type %s is not allowed";
// Raised by the back end; the print system's own words follow the prefixes.
inline constexpr std::string_view kPrinterHandleNotDefined = "Printer handle not defined";
inline constexpr std::string_view kOpenPrinterFailed = "OpenPrinter exception : ";
inline constexpr std::string_view kUnableToStartJob = "Unable to start the print job: ";

// A printer error; carries the message only.
class EPrinter : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How a NUL in a value shows in a message: as its JSON escape.
inline constexpr std::string_view kNulShownAs = "\\u0000";

// `text` with its first "%s" replaced by `value`, each NUL of it shown as kNulShownAs.
std::string FormatPrinterMessage(std::string_view text, std::string_view value);

// The numbers are the ones pages and stored settings use.
enum class TDuplexOption : int { doDefault = 0, doSimplex = 1, doDuplexLongEdge = 2, doDuplexShortEdge = 3 };

enum class TPrinterState : int { Undefined = 0, Ready = 1, Printing = 2, Stopped = 3 };
enum class TPrinterType : int { Local = 0, Network = 1 };

// A paper known without asking the printer.
struct TPaperItem {
    std::string name;
    TRect physicalRect;
    TRect workRect;
};

// One entry of a name list: the name shown to pages, our numeric code for it,
// and the print system's own keyword (PPD choice or IPP keyword), empty where
// there is none.
struct TNamedCode {
    std::string name;
    std::int32_t code = 0;
    std::string keyword;
};

// A tray (by its name in a printer's bin list) and the size of the paper it
// holds, in hundredths of a millimetre.
struct TBinPaper {
    std::string bin;
    std::int32_t width = 0, length = 0;
};

// Names with codes; look-ups by name ignore ASCII letter case.
class TNameList {
public:
    void Clear() { entries_.clear(); }
    void Add(std::string name, std::int32_t code = 0, std::string keyword = {});
    int IndexOf(std::string_view name) const;
    int IndexOfCode(std::int32_t code) const;
    std::size_t Count() const { return entries_.size(); }
    bool Empty() const { return entries_.empty(); }
    const TNamedCode& operator[](std::size_t i) const { return entries_[i]; }
    std::vector<std::string> Names() const;
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::vector<TNamedCode> entries_;
};

// ASCII letters compared without regard to case.
bool SameTextIgnoringCase(std::string_view a, std::string_view b);

class TPrinter;

// The papers of a printer and their geometry. Without back-end papers it falls
// back to three built-in ones: "Letter", "A4" and "Legal".
class TPaperSize {
public:
    explicit TPaperSize(TPrinter* owner);

    const TNameList& SupportedPapers();
    std::string DefaultPaperName();
    std::string PaperName();
    // Throws EPrinter kPaperNotSupported for a name the printer does not offer.
    void SetPaperName(const std::string& name);
    TPaperRect PaperRect();
    TPaperRect PaperRectOf(const std::string& name);
    std::int32_t PhysicalWidth();
    std::int32_t PhysicalHeight();

private:
    void Refresh();
    void LoadBuiltInPapers();

    TPrinter* owner_;
    TNameList supported_;
    int printerIndex_ = -2;
    std::vector<TPaperItem> builtIn_;
    bool usingBuiltIn_ = false;
    int selectedBuiltIn_ = 0;
};

class TPrinter {
public:
    // Reports the print system's job id once a document has been started, before
    // any of its data is sent.
    using TJobStartedEvent = std::function<void(std::int32_t jobId)>;
    // Reports how many bytes of the job's document went to the print system,
    // before the document is closed (so before the job can complete).
    using TJobSentEvent = std::function<void(std::int32_t jobId, std::uint64_t bytes)>;

    virtual ~TPrinter();
    TPrinter(const TPrinter&) = delete;
    TPrinter& operator=(const TPrinter&) = delete;

    // The installed printers, the default first; enumerated once per object.
    // A list that could not be read is empty: ThrowIfListFailed tells why.
    const std::vector<std::string>& Printers();
    // Raises the reason the printer list could not be read, if it could not;
    // the print system being unreachable is raised as ESpoolerUnavailable
    // naming `printerName`, the printer that was asked for.
    void ThrowIfListFailed(const std::string& printerName);
    int PrinterIndex();
    // -1 selects the default printer.
    void SetPrinterIndex(int index);
    std::string PrinterName();
    // Selects by name (ignoring case), or the default printer with "*".
    void SetPrinter(const std::string& name);
    // Re-reads the printer list, keeping the selection by name.
    void Refresh();
    void SelectCurrentPrinterOrDefault();
    // Only this machine's own queues (no remote, discovered or temporary
    // ones): must be set before the list is first used.
    void SetLocalsOnly(bool value) { localsOnly_ = value; }
    bool LocalsOnly() const { return localsOnly_; }

    const std::string& Title() const { return title_; }
    void SetTitle(std::string value) { title_ = std::move(value); }
    const std::string& FileName() const { return fileName_; }
    void SetFileName(std::string value) { fileName_ = std::move(value); }
    void SetOnJobStarted(TJobStartedEvent callback) { onJobStarted_ = std::move(callback); }
    void SetOnJobSent(TJobSentEvent callback) { onJobSent_ = std::move(callback); }

    // The document cycle. Page state is idempotent: a page is emitted only when
    // an open page is closed, so a second BeginPage or EndPage changes nothing.
    void BeginDoc();
    void BeginPage();
    void EndPage();
    void NewPage();
    std::int32_t EndDoc();
    void Abort();
    bool Printing() const { return printing_; }
    bool Aborted() const { return aborted_; }
    bool PageOpen() const { return pageOpen_; }
    // The 1-based number of the open (or last) page of the document; 0 when idle.
    int PageNumber() const { return pageNumber_; }
    // Places a page of a PDF file on the open page (canvas mode only). Here the
    // placement's transform maps the source page onto canvas dots, as drawings
    // on the canvas are given: the back end turns it into page points.
    void PlacePdfPage(const TPdfPagePlacement& placement);
    // How the next drawn documents become bytes: a composing writer takes pages
    // of PDF files, a stored one sends a document made elsewhere. Back ends
    // without document writers ignore it.
    virtual void SetDocumentWriterFactory(TDocumentWriterFactory /*factory*/) {}

    bool RawMode() const { return rawMode_; }
    void SetRawMode(bool value);
    const std::string& RawDataType() const { return rawDataType_; }
    void SetRawDataType(std::string value) { rawDataType_ = std::move(value); }
    // What a raw document holds, as the print system is told: empty for
    // printer commands, sent as they are and once (the data holds the copies);
    // a file type ("application/pdf", or "application/octet-stream" for the
    // print system to tell) for a whole file that the print system filters for
    // the printer itself, with the job's copies, paper and sides.
    const std::string& RawDocumentFormat() const { return rawDocumentFormat_; }
    void SetRawDocumentFormat(std::string value) { rawDocumentFormat_ = std::move(value); }

    int Copies();
    void SetCopies(int copies);
    // Drawn documents printed in shades of grey by the print system
    // (print-color-mode monochrome); set before BeginDoc.
    bool Monochrome() const { return monochrome_; }
    void SetMonochrome(bool value) { monochrome_ = value; }
    int Orientation() { return DoGetOrientation(); }
    void SetOrientation(int orientation) { DoSetOrientation(orientation); }
    TDuplexOption Duplex() { return DoGetDuplex(); }
    void SetDuplex(TDuplexOption duplex) { DoSetDuplex(duplex); }
    TDuplexOption GetDefaultDuplex() { return DoGetDefaultDuplex(); }

    // Width and height of the current paper's printable area in dots.
    std::int32_t PageWidth();
    std::int32_t PageHeight();
    TPaperSize& PaperSize();
    TPrinterCanvas& Canvas();

    std::string DefaultBinName() { return DoGetDefaultBinName(); }
    std::string BinName() { return DoGetBinName(); }
    void SetBinName(const std::string& name);
    void RestoreDefaultBin() { DoSetBinName(DoGetDefaultBinName()); }
    std::string MediaTypeName() { return DoGetMediaTypeName(); }
    void SetMediaTypeName(const std::string& name) { DoSetMediaTypeName(name); }
    // The selected printer's trays (each with its code); read again after a new selection.
    const TNameList& GetBins();
    // The selected printer's trays that are known to hold paper, each by its
    // name in GetBins with the paper's width and length (hundredths of a
    // millimetre); empty when the printer does not tell.
    virtual std::vector<TBinPaper> LoadedBinPapers() { return {}; }
    // The selected printer's media types, read on every call.
    const TNameList& GetMediaTypes();

    void CheckPrinting(bool expected) const;
    void CheckRawMode(bool expected, std::string_view message = {}) const;
    void FireJobStarted(std::int32_t jobId);
    void FireJobSent(std::int32_t jobId, std::uint64_t bytes);

    // Raw documents only: sends bytes into the open document. False, with
    // nothing written, when no raw document is open.
    virtual bool Write(const void* buffer, std::size_t count, std::size_t& written) = 0;

    // Printer queries about the selected printer.
    virtual TPrinterState GetPrinterState() = 0;
    virtual std::string GetPort() = 0;
    virtual bool GetShared() = 0;
    virtual TPrinterType GetPrinterType() = 0;
    virtual bool GetCanPrint() = 0;
    virtual bool GetCanRenderCopies() = 0;
    virtual int GetXDPI() = 0;
    virtual int GetYDPI() = 0;
    virtual std::string GetManufacturer() = 0;
    virtual bool GetIsFax() = 0;
    virtual bool GetIsConnected() = 0;
    virtual bool GetIsBidi() = 0;
    virtual bool GetIsRaw() = 0;
    virtual std::uint32_t GetPrinterStatus() = 0;

    // Selected-printer settings that the printer targets reach directly.
    virtual std::string DoGetDefaultPaperName() = 0;
    virtual void DoSetDuplex(TDuplexOption duplex) = 0;

protected:
    TPrinter() = default;

    // Aborts a running document; back ends call it first in their destructor,
    // while their own operations still dispatch.
    void AbortIfPrinting();
    bool Destroying() const { return destroying_; }
    void SetDestroying() { destroying_ = true; }
    // What a back end does with a tray or media type the printer does not offer:
    // nothing changes, and the name is logged.
    void IgnoreUnofferedBin(const std::string& name);
    void IgnoreUnofferedMediaType(const std::string& name);

    // What a back end supplies. Every operation is its own: a back end that
    // leaves one out does not compile, rather than print with a made-up answer.

    // The printer list and the selection.
    virtual void DoResetPrintersList() = 0;
    // Fills the list, or raises when the print system cannot give it.
    virtual void DoEnumPrinters(std::vector<std::string>& list) = 0;
    // The list index of the printer now selected, or -1 when there is none of that name.
    virtual int DoSetPrinter(const std::string& name) = 0;

    // The document cycle, drawn and raw documents alike.
    virtual void DoBeginDoc() = 0;
    virtual std::int32_t DoEndDoc(bool aborted) = 0;
    virtual void DoAbort() = 0;
    // Pages, in raw documents too (where a back end may have nothing to do).
    virtual void DoBeginPage() = 0;
    virtual void DoEndPage() = 0;
    // Drawn documents only: a page of a PDF file on the open page.
    virtual void DoPlacePdfPage(const TPdfPagePlacement& placement) = 0;

    // The selected printer's offer and working settings.
    virtual void DoEnumPapers(TNameList& list) = 0;
    virtual void DoEnumBins(TNameList& list) = 0;
    virtual void DoEnumMediaTypes(TNameList& list) = 0;
    virtual int DoGetCopies() = 0;
    virtual void DoSetCopies(int copies) = 0;
    virtual int DoGetOrientation() = 0;
    virtual void DoSetOrientation(int orientation) = 0;
    virtual std::string DoGetPaperName() = 0;
    virtual void DoSetPaperName(const std::string& name) = 0;
    virtual std::string DoGetDefaultBinName() = 0;
    virtual std::string DoGetBinName() = 0;
    virtual void DoSetBinName(const std::string& name) = 0;
    virtual std::string DoGetMediaTypeName() = 0;
    virtual void DoSetMediaTypeName(const std::string& name) = 0;
    virtual TDuplexOption DoGetDefaultDuplex() = 0;
    virtual TDuplexOption DoGetDuplex() = 0;
    // Fills `rect` for the named paper; the list index, or -1 when it cannot.
    virtual int DoGetPaperRect(const std::string& name, TPaperRect& rect) = 0;

    // The raw selected index, before any enumeration.
    int SelectedIndex() const { return selectedIndex_; }
    TPrinterCanvas* ExistingCanvas() { return canvas_.get(); }

private:
    friend class TPaperSize;

    void EnsurePrintersEnumerated();
    void SelectByName(const std::string& name);

    std::unique_ptr<TPrinterCanvas> canvas_;
    std::unique_ptr<TPaperSize> paperSize_;
    std::vector<std::string> printers_;
    bool printersEnumerated_ = false;
    // Why the list is empty when it could not be read; null when it was read.
    std::exception_ptr listFailure_;
    int selectedIndex_ = -1;
    std::string title_;
    std::string fileName_;
    std::string rawDataType_;
    std::string rawDocumentFormat_;
    TNameList bins_;
    bool binsValid_ = false;
    int binsIndex_ = -2;
    TNameList mediaTypes_;
    bool localsOnly_ = false;
    bool monochrome_ = false;
    bool printing_ = false;
    bool aborted_ = false;
    bool destroying_ = false;
    bool rawMode_ = false;
    bool pageOpen_ = false;
    int pageNumber_ = 0;
    TJobStartedEvent onJobStarted_;
    TJobSentEvent onJobSent_;
};

// The process-wide printer of the print dialogs and the user-selected printer
// target. Holding the handle holds the lock, so one thread at a time uses it;
// every other print path creates its own printer object.
class TLockedPrinter {
public:
    TLockedPrinter(std::unique_lock<std::recursive_mutex> lock, TPrinter& printer)
        : lock_(std::move(lock)), printer_(&printer) {}
    TPrinter& operator*() const { return *printer_; }
    TPrinter* operator->() const { return printer_; }

private:
    std::unique_lock<std::recursive_mutex> lock_;
    TPrinter* printer_;
};

// What a back end with a document writer does for a drawn page: opens the
// page at its size and attaches the canvas with canvas dots mapped onto it;
// the canvas-to-page map, for PlaceOnPage.
TAffine BeginDrawnPage(TPrintDocumentWriter& writer, TPrinterCanvas& canvas, const TPageGeometry& page, int ydpi);
// Places a page of a PDF file given in canvas dots on the writer's open page.
void PlaceOnPage(TPrintDocumentWriter& writer, const TAffine& canvasToPage, const TPdfPagePlacement& placement);

// Created on first use by the back end (MakeSystemPrinter); freed at exit.
TLockedPrinter Printer();

// The back end's printer object; defined by the back-end unit.
std::unique_ptr<TPrinter> MakeSystemPrinter();

}  // namespace kalv
