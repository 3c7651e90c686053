/*
 * Carries a document from a queue listing to a finished or cancelled CUPS job. Listing fills
 * devices_, and selection loads one device's capabilities and resets its settings. DoBeginDoc then
 * opens either an output file or a scheduler job held by jobHttp_. Drawn pages reach SendBytes
 * through the PDF writer, raw data through Write, so both share one path out. DoEndDoc finishes
 * the document; failures and aborts go through CancelJob, and EndJob releases what is left in
 * either case.
 */
#include "printer/OSPrinters.h"

#include "printer/CupsQueueCache.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

namespace kalv {

namespace {

// libcups may have no text for its last error; the generic wording for the status code then stands
// in.
std::string LastCupsError() {
    const char* text = cupsLastErrorString();
    return text && *text ? text : ippErrorString(cupsLastError());
}

// The thread's scheduler connection for work on `printerName`; an unreachable
// scheduler is the spooler's error for that printer.
http_t* SchedulerConnection(std::string_view failure, const std::string& printerName) {
    try {
        return cups::ThreadConnection();
    } catch (const cups::ECups& e) {
        if (e.Unreachable()) cups::ThrowAsSpoolerError(e, printerName);
        throw EPrinter(std::string(failure) + e.what());
    }
}

}  // namespace

// Whatever fails mid-document, the half-sent job does not stay queued.
class TCupsPrinter::TCancelOnFailure {
public:
    // The count of exceptions in flight is noted at the start, so an object created during some
    // other unwinding is not misled. Made at count 1, it does nothing when it leaves at 1 and
    // cancels when it leaves at 2.
    explicit TCancelOnFailure(TCupsPrinter& printer) : printer_(printer), unwinding_(std::uncaught_exceptions()) {}
    ~TCancelOnFailure() {
        if (std::uncaught_exceptions() <= unwinding_) return;
        try {
            // An exception that left this destructor during unwinding would terminate the program,
            // so everything is caught.
            printer_.CancelJob();
        } catch (...) {
            // The failure that is unwinding is the one to report.
        }
    }
    TCancelOnFailure(const TCancelOnFailure&) = delete;
    TCancelOnFailure& operator=(const TCancelOnFailure&) = delete;

private:
    TCupsPrinter& printer_;
    int unwinding_;
};

std::unique_ptr<TPrinter> MakeSystemPrinter() { return std::make_unique<TCupsPrinter>(); }

// The factory is only stored here; DoBeginDoc calls it once for each document that is not raw.
TCupsPrinter::TCupsPrinter() : writerFactory_(MakeCairoPdfWriter) {}

// The destroying mark comes first, since DoSetPrinter then stops contacting the scheduler. A
// running document is aborted next, and EndJob releases whatever remains.
TCupsPrinter::~TCupsPrinter() {
    SetDestroying();
    AbortIfPrinting();
    EndJob();
}

// --- Printer list and selection ---

void TCupsPrinter::DoResetPrintersList() { devices_.clear(); }

// Adds each name and its device together, so a position in an initially empty list is also the
// position in devices_ that SelectedDevice uses. The old devices go first: if the listing fails,
// none are left.
void TCupsPrinter::DoEnumPrinters(std::vector<std::string>& list) {
    devices_.clear();
    std::shared_ptr<const TQueueList> queues;
    try {
        TCupsQueueCache& cache = TCupsQueueCache::Instance();
        queues = listedFor_.empty() ? cache.Queues() : cache.QueuesFor(listedFor_);
    } catch (const cups::ECups& e) {
        // Not "no printers": the page is told the print system is down.
        if (e.Unreachable()) cups::ThrowAsSpoolerError(e, {});
        throw EPrinter(e.what());
    }
    // The listings are shared; each printer object has its own devices, so
    // settings chosen on one connection never reach another.
    for (const auto& queue : *queues) {
        // Skipping must happen before both additions, or names and devices would fall out of step.
        if (LocalsOnly() && !IsLocalQueue(*queue)) continue;
        list.push_back(queue->name);
        devices_.push_back(std::make_unique<TPrinterDevice>(queue));
    }
}

// Returns the position of the first name that matches regardless of case, or -1. During
// destruction the position is returned without loading anything.
int TCupsPrinter::DoSetPrinter(const std::string& name) {
    int index = -1;
    for (std::size_t i = 0; i < devices_.size() && index < 0; ++i)
        if (SameTextIgnoringCase(devices_[i]->Name(), name)) index = static_cast<int>(i);
    if (index < 0 || Destroying()) return index;
    // Everything that can fail happens before anything changes: a failed
    // selection leaves the previous printer selected with its settings.
    TPrinterDevice& device = *devices_[index];
    const cups::TConnectionLease lease;
    http_t* http = SchedulerConnection(kOpenPrinterFailed, device.Name());
    // This call and the next are the ones that may throw. Settings are reset only after both, and
    // the same connection serves them.
    device.DestInfo(http);
    device.Capabilities(http);
    device.ResetSettings();
    return index;
}

// Gives null for an index of -1 and for one that no longer fits devices_, for instance after the
// list was cleared.
TPrinterDevice* TCupsPrinter::SelectedDevice() {
    const int index = PrinterIndex();
    return index >= 0 && index < static_cast<int>(devices_.size()) ? devices_[index].get() : nullptr;
}

// --- Document cycle ---

std::vector<std::pair<std::string, std::string>> TCupsPrinter::JobOptions() {
    // Builds the name and value pairs for CreateJob. Raw data without a stated format gets only a
    // copy count; raw data with a format goes on to receive the ordinary settings too.
    std::vector<std::pair<std::string, std::string>> options;
    if (RawMode() && RawDocumentFormat().empty()) {
        // The caller repeats raw data once per copy; CUPS must not repeat it again.
        options.emplace_back("copies", "1");
        return options;
    }
    // A whole PDF file prints at its own size, as the program that made it laid it out.
    if (RawMode() && RawDocumentFormat() == CUPS_FORMAT_PDF) options.emplace_back("print-scaling", "none");
    TPrinterDevice* device = SelectedDevice();
    const TPrinterCapabilities* caps = SelectedCapabilities();
    if (!device || !caps) return options;
    const TPrintSettings& settings = device->Settings();
    options.emplace_back("copies", std::to_string(std::max(settings.copies, 1)));
    // A queue described by a PPD takes the PPD's own option names, such as PageSize and InputSlot;
    // others take IPP names, such as media and media-source.
    const bool ppd = caps->fromPpd;
    if (const TPaperChoice* paper = CurrentPaper()) {
        std::int32_t width = 0, length = 0;
        CurrentPaperSize(width, length);
        const bool custom = paper->custom || (settings.customWidth > 0 && settings.customLength > 0);
        // A paper marked custom but without a usable size falls through to its keyword.
        if (custom && width > 0 && length > 0) {
            char size[64];
            // Hundredths become millimetres: 21000 by 29700 gives "210.00x297.00mm", sent as
            // "Custom.210.00x297.00mm" with a PPD and as "custom_kalv_210.00x297.00mm" without.
            std::snprintf(size, sizeof(size), "%.2fx%.2fmm", width / 100.0, length / 100.0);
            options.emplace_back(ppd ? "PageSize" : "media",
                                 ppd ? std::string("Custom.") + size : std::string("custom_kalv_") + size);
        } else {
            options.emplace_back(ppd ? "PageSize" : "media", paper->keyword);
        }
    }
    // An unset tray or media type is left out, so the queue applies its own default. Duplex
    // differs: DoGetDuplex resolves the default first, and the resulting keyword is sent.
    if (!settings.tray.empty()) options.emplace_back(ppd ? "InputSlot" : "media-source", settings.tray);
    if (!settings.mediaType.empty()) options.emplace_back(ppd ? "MediaType" : "media-type", settings.mediaType);
    const TDuplexOption duplex = DoGetDuplex();
    const std::string& sides = duplex == TDuplexOption::doDuplexLongEdge    ? caps->longEdgeKeyword
                               : duplex == TDuplexOption::doDuplexShortEdge ? caps->shortEdgeKeyword
                                                                            : caps->simplexKeyword;
    if (!caps->duplexOption.empty() && !sides.empty()) options.emplace_back(caps->duplexOption, sides);
    if (Monochrome()) options.emplace_back("print-color-mode", "monochrome");
    return options;
}

// Opens the destination, which is either the named file or a scheduler job, never both. A PDF
// writer is added on top unless the document is raw.
void TCupsPrinter::DoBeginDoc() {
    TPrinterDevice* device = SelectedDevice();
    if (!device) throw EPrinter(std::string(kPrinterHandleNotDefined));
    const bool raw = RawMode();
    jobId_ = 0;
    bytesSent_ = 0;
    if (!FileName().empty()) {
        outputFile_.open(FileName(), std::ios::binary | std::ios::trunc);
        if (!outputFile_) throw EPrinter("Unable to create \"" + FileName() + "\": " + std::strerror(errno));
    } else {
        // One connection for the lookup and the document.
        const cups::TConnectionLease lease;
        // The lookup has to precede the taking of the connection: it runs on the thread's
        // connection, which then moves into jobHttp_ and serves this document alone.
        cups_dinfo_t* info = device->DestInfo(SchedulerConnection(kUnableToStartJob, device->Name()));
        try {
            jobHttp_ = cups::TakeThreadConnection();
        } catch (const cups::ECups& e) {
            if (e.Unreachable()) cups::ThrowAsSpoolerError(e, device->Name());
            throw EPrinter(std::string(kUnableToStartJob) + e.what());
        }
        // The id and the device are stored before the guard is created because CancelJob needs
        // both to withdraw the job. If CreateJob throws, jobId_ is still 0 and there is nothing to
        // cancel.
        const int jobId = CreateJob(*device, info);
        jobId_ = jobId;
        jobDevice_ = device;
        const TCancelOnFailure cancel(*this);
        // Before any data, so a subscriber can watch the job from its first state.
        FireJobStarted(jobId_);
        const char* format = !raw                            ? CUPS_FORMAT_PDF
                             : RawDocumentFormat().empty() ? CUPS_FORMAT_RAW
                                                           : RawDocumentFormat().c_str();
        // The final 1 marks this as the job's last document, so the job holds exactly one. Only
        // the continue status means that the scheduler is ready for data.
        if (cupsStartDestDocument(jobHttp_.get(), device->Dest(), info, jobId_, Title().c_str(), format, 0, nullptr,
                                  1) != HTTP_STATUS_CONTINUE)
            throw EPrinter(std::string(kUnableToSendDocument) + cups::LastFailure(jobHttp_.get()));
    }
    if (!raw) {
        // The earlier guard ended with its block. This one also covers file output, where
        // cancelling deletes the file just created.
        const TCancelOnFailure cancel(*this);
        writer_ = writerFactory_([this](const unsigned char* data, std::size_t length) { return SendBytes(data, length); });
    }
}

// Creates the job on jobHttp_ and returns an id above zero, or throws with that connection closed.
// Only a busy scheduler is asked again, until the deadline or PauseBeforeRetry ends the attempts.
int TCupsPrinter::CreateJob(TPrinterDevice& device, cups_dinfo_t* info) {
    cups_option_t* options = nullptr;
    int count = 0;
    // cupsAddOption may move the array and returns the new count, so both are carried from call to
    // call. A repeated name replaces the earlier value.
    for (const auto& [name, value] : JobOptions()) count = cupsAddOption(name.c_str(), value.c_str(), count, &options);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(cups::kBusySchedulerPatienceMs);
    int jobId = 0;
    ipp_status_t status = IPP_STATUS_OK;
    for (int attempt = 0;; ++attempt) {
        jobId = 0;
        status = cupsCreateDestJob(jobHttp_.get(), device.Dest(), info, &jobId, Title().c_str(), count, options);
        // Busy is the scheduler's own answer that it made no job: asking again is safe.
        if (status <= IPP_STATUS_OK_CONFLICTING || !cups::SchedulerBusy(jobHttp_.get()) ||
            !cups::PauseBeforeRetry(attempt, deadline))
            break;
    }
    // Freed before the check below, so the throwing path does not leak the options.
    cupsFreeOptions(count, options);
    // A refused job is an error, never a document that silently goes nowhere.
    if (status > IPP_STATUS_OK_CONFLICTING || jobId <= 0) {
        // The reason is read while the connection still exists; the reset on the next line
        // destroys it.
        const std::string reason = cups::LastFailure(jobHttp_.get());
        jobHttp_.reset();
        throw EPrinter(std::string(kUnableToStartJob) + reason);
    }
    return jobId;
}

// Reports failure by returning false and leaving the reason in sendFailure_, because the PDF
// writer calls it as a callback. Write turns that into an exception.
bool TCupsPrinter::SendBytes(const unsigned char* data, std::size_t length) {
    if (outputFile_.is_open()) {
        outputFile_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
        if (!outputFile_) sendFailure_ = "Unable to write \"" + FileName() + "\"";
        return static_cast<bool>(outputFile_);
    }
    if (!jobHttp_) {
        sendFailure_ = std::string(kPrinterHandleNotDefined);
        return false;
    }
    const http_status_t status = cupsWriteRequestData(jobHttp_.get(), reinterpret_cast<const char*>(data), length);
    if (status == HTTP_STATUS_CONTINUE) {
        // Counts only bytes the scheduler accepted, for FireJobSent. File output returns earlier
        // and is not counted.
        bytesSent_ += length;
        return true;
    }
    // A broken connection is the socket's error; anything else is the
    // scheduler's answer, which libcups keeps as the last error.
    const int socketError = status == HTTP_STATUS_ERROR ? httpError(jobHttp_.get()) : 0;
    sendFailure_ = socketError != 0 ? std::strerror(socketError) : cups::LastFailure(jobHttp_.get());
    return false;
}

void TCupsPrinter::DoBeginPage() {
    if (RawMode() || !writer_) return;
    // Paper, orientation and resolution are read anew for each page, so a change between pages
    // shapes the next one.
    const TPageGeometry page = PageGeometry(CurrentSheet(), DoGetOrientation(), GetXDPI(), GetYDPI());
    const TCancelOnFailure cancel(*this);
    // The returned transform is kept for DoPlacePdfPage, which therefore has to come after this
    // call for the same page.
    canvasToPage_ = BeginDrawnPage(*writer_, Canvas(), page, GetYDPI());
}

void TCupsPrinter::DoEndPage() {
    if (RawMode() || !writer_) return;
    // The canvas lets go before the page is closed, so no drawing can reach a finished page.
    Canvas().Detach();
    const TCancelOnFailure cancel(*this);
    writer_->EndPage();
}

void TCupsPrinter::DoPlacePdfPage(const TPdfPagePlacement& placement) {
    // A writer exists only during a document that is not raw; at any other time this throws.
    if (!writer_) throw EPrinter(std::string(kPrinterHandleNotDefined));
    PlaceOnPage(*writer_, canvasToPage_, placement);
}

// An aborted document is cancelled, any other is completed. A failure during completion also
// cancels it, so half a document is neither printed nor left on disk.
std::int32_t TCupsPrinter::DoEndDoc(bool aborted) {
    const std::int32_t jobId = jobId_;
    if (aborted) {
        CancelJob();
        return jobId;
    }
    {
        const TCancelOnFailure cancel(*this);
        // Finishing the PDF can still push bytes through SendBytes. It must come before
        // FireJobSent, which reports the total, and before the request is closed.
        if (writer_) writer_->Finish();
        if (jobHttp_) {
            FireJobSent(jobId_, bytesSent_);
            const ipp_status_t status = cupsFinishDestDocument(jobHttp_.get(), jobDevice_->Dest(),
                                                               jobDevice_->DestInfo(jobHttp_.get()));
            if (status > IPP_STATUS_OK_CONFLICTING)
                throw EPrinter("Unable to finish the print job: " + cups::LastFailure(jobHttp_.get()));
            // Cleanly ended: the thread's next request and document go on it.
            cups::ReturnThreadConnection(std::move(jobHttp_));
        }
        if (outputFile_.is_open()) {
            // Closing flushes the last buffered bytes, so a full disk may show up only now; hence
            // the check after it.
            outputFile_.close();
            if (!outputFile_) throw EPrinter("Unable to write \"" + FileName() + "\"");
        }
    }
    EndJob();
    return jobId;
}

void TCupsPrinter::DoAbort() { CancelJob(); }

// Releases everything a document holds and may be called repeatedly. The canvas is detached before
// the writer it draws to is destroyed. Clearing jobDevice_ makes a later CancelJob leave the
// scheduler alone, even though jobId_ keeps its value.
void TCupsPrinter::EndJob() {
    if (ExistingCanvas()) ExistingCanvas()->Detach();
    writer_.reset();
    jobHttp_.reset();
    jobDevice_ = nullptr;
    if (outputFile_.is_open()) outputFile_.close();
}

void TCupsPrinter::CancelJob() {
    // Closing the stream first ends the transfer, so the scheduler keeps no
    // half-received document; then the job itself goes.
    jobHttp_.reset();
    // File output has no job id and skips this. Failures are only logged, since this often runs
    // while another error is already on its way to the caller.
    if (jobId_ > 0 && jobDevice_) {
        try {
            const cups::TConnectionLease lease;
            if (cupsCancelDestJob(cups::ThreadConnection(), jobDevice_->Dest(), jobId_) > IPP_STATUS_OK_CONFLICTING)
                spdlog::warn("Printer: unable to cancel job {}: {}", jobId_, LastCupsError());
        } catch (const std::exception& e) {
            spdlog::warn("Printer: unable to cancel job {}: {}", jobId_, e.what());
        }
    }
    // Noted now because EndJob closes the file, after which is_open would say no. The removal
    // follows the closing, and a second call finds no open file and removes nothing.
    const bool toFile = outputFile_.is_open();
    EndJob();
    if (toFile) std::remove(FileName().c_str());
}

// Sends raw bytes to the open document. It returns false when none is open and throws when sending
// fails; written is then 0, and otherwise the full count, never a part of it.
bool TCupsPrinter::Write(const void* buffer, std::size_t count, std::size_t& written) {
    CheckRawMode(true);
    written = 0;
    if (!Printing() || (!jobHttp_ && !outputFile_.is_open())) return false;
    if (!SendBytes(static_cast<const unsigned char*>(buffer), count))
        throw EPrinter(std::string(kUnableToSendDocument) + sendFailure_);
    written = count;
    return true;
}

}  // namespace kalv
