/*
 * Carries a print request from its payload to its closing message. Process parses and answers,
 * then StartPrinting moves the work to a job thread, where PrintFiles sends each file to the
 * target and JobCreated subscribes to every new spooler job. The watcher's callbacks lead through
 * JobStatusChanged to JobEnded, and SendJobDone closes the request once all files are submitted
 * and no watched job is left. Callbacks can come while files are still being submitted, so lock_
 * guards the job lists and the two closing flags.
 */
#include "jobs/PrintJobHandler.h"

#include "core/AppIdentity.h"
#include "core/AppUtils.h"
#include "core/ConfigManager.h"
#include "core/SessionUtils.h"
#include "jobs/FileRAW.h"
#include "jobs/JobThreads.h"
#include "jobs/PrintJobGroupHandler.h"
#include "jobs/RenderedPrint.h"
#include "jobs/UserSelectedPrinter.h"
#include "printer/OSPrinters.h"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <utility>

namespace kalv {

std::optional<std::string_view> OutcomeErrorDescription(const TPrintJobStatus& status) {
    // A status without an outcome, or with one not named here, gives none, and JobEnded then sends
    // no error. The views point at constants, so they stay valid after the status is gone.
    if (!status.outcome.HasValue()) return std::nullopt;
    const std::string& outcome = status.outcome.GetValue();
    if (outcome == kOutcomeFailed) return kOutcomeFailedDescription;
    if (outcome == kOutcomeUnconfirmed && !IsUserHiveLoaded()) return kOutcomeUnconfirmedDescription;
    return std::nullopt;
}

std::string DuplexPromptText(const std::string& message) {
    if (!message.empty()) return message;
    return std::string(kDuplexPromptFirstLine) + "\r\n" + std::string(kDuplexPromptSecondLine);
}

std::chrono::milliseconds DeviceStallLimitSetting() {
    const int seconds = TConfigManager::GetInt(config_key::kDeviceWriteTimeout, 0);
    // A setting of 30 gives 30000 ms, while 0 or -5 gives the default. The constructor reads it
    // once, so a change reaches only later requests.
    if (seconds <= 0) return kDefaultDeviceStallLimit;
    return std::chrono::seconds(seconds);
}

TCallbackSubscription SubscribePrintJob(TPrintJobsWatcher* watcher, std::uint32_t jobId, const std::string& printerName,
                                        TPrintJobCallback callback) {
    if (!watcher) return {};
    try {
        return watcher->SubscribeJob(jobId, printerName, std::move(callback));
    } catch (const std::exception&) {
        // A refused subscription must not stop the printing: the empty result makes JobCreated
        // tell the page instead.
        return {};
    }
}

void ReportPrintJobBytes(TPrintJobsWatcher* watcher, std::uint32_t jobId, std::uint64_t bytes) {
    if (watcher) watcher->ReportBytesSent(jobId, bytes);
}

// --- TJobFilePrintTarget ---

void TJobFilePrintTarget::SetCustomPaperSize(std::optional<TCustomPaperSize> size) {
    fileInfo_.SetCustomPaperSize(size ? std::make_unique<TCustomPaperSize>(std::move(*size)) : nullptr);
}

void TJobFilePrintTarget::SetPageTrays(const std::vector<TRequestedPageTray>& trays) {
    TPageTrayArray items;
    items.reserve(trays.size());
    for (const TRequestedPageTray& tray : trays) items.push_back({tray.page, tray.trayIndex, tray.trayName});
    fileInfo_.SetPageTrays(std::move(items));
}

void TJobFilePrintTarget::PrintOn(TPrinter& printer) {
    // A page's file is never parsed here: the renderer draws it in a process of its own.
    if (auto* cups = dynamic_cast<TCupsPrinter*>(&printer); cups && DrawsInRenderer(fileInfo_))
        return PrintThroughRenderer(fileInfo_, *cups);
    // Printers other than TCupsPrinter, and files the renderer does not draw, are printed here in
    // the process.
    std::unique_ptr<TFileBase> printFile = fileInfo_.CreatePrintFile(printer);
    PrintPageRanges(*printFile);
}

// --- TPrintJobHandlerBase ---

TPrintJobHandlerBase::TPrintJobHandlerBase(const std::shared_ptr<server::SubscriberManager>& dispatcher,
                                           server::TOperationCode code, std::string id, server::TPayload payload,
                                           const TPrintJobsWatcherSource& watcherSource, std::string_view doneResult,
                                           bool reportsClientJobIndex)
    : TSubscriber(dispatcher, code, std::move(id), std::move(payload)),
      printJobsWatcher_(watcherSource ? watcherSource() : nullptr),
      doneResult_(doneResult),
      reportsClientJobIndex_(reportsClientJobIndex),
      deviceControl_(std::make_shared<TDeviceJobControl>(DeviceStallLimitSetting())) {}

void TPrintJobHandlerBase::StartPrinting(std::function<void()> print) {
    // The job holds the dispatcher until its very end, so that the
    // dispatcher cannot end (and free this handler) while the job still runs.
    printing_ = TJobThreads::Start([this, print = std::move(print), dispatcher = Dispatcher()]() mutable {
        try {
            print();
        } catch (const std::exception& error) {
            FailRequest(MessageForPage(error));
        } catch (...) {
            FailRequest("Unknown error");
        }
        // When this is the dispatcher's last reference, the dispatcher and
        // this handler end here, on the job's thread: nothing of either is used after.
        dispatcher.reset();
    });
}

void TPrintJobHandlerBase::StopPrinting() {
    // The order matters. The flag comes first, so that callbacks and SendJobDone fall silent; the
    // cancel must precede the wait, which could otherwise last as long as a stalled device.
    destroying_ = true;
    deviceControl_->Cancel();
    // On the job's own thread (it dropped the last reference, see
    // StartPrinting) this returns at once; the job ends right after.
    if (printing_) printing_->Wait();
    std::vector<TCallbackSubscription> subscriptions;
    {
        std::lock_guard guard(lock_);
        subscriptions.swap(jobSubscriptions_);
    }
    // Outside the lock: a running callback takes it before it returns.
    subscriptions.clear();
    ClearCurrentFile();
}

void TPrintJobHandlerBase::ThrowIfCancelled() const {
    if (deviceControl_->IsCancelled()) throw EPrinterTarget(std::string(kDeviceJobCancelled));
}

void TPrintJobHandlerBase::ClearCurrentFile() {
    // Both point at objects the job's parser gives out, so they are cleared before that parser is
    // freed.
    currentTarget_ = nullptr;
    currentFile_ = nullptr;
}

void TPrintJobHandlerBase::FailRequest(const std::string& message) {
    {
        // Set before the error is sent, so that a job ending meanwhile cannot add a second closing
        // message. A FinishSubmitting that follows a failure finds the flag and sends nothing.
        std::lock_guard guard(lock_);
        doneSent_ = true;
    }
    SendError(message, server::kErrorLevelWarning, true);
}

void TPrintJobHandlerBase::FinishSubmitting() {
    {
        std::lock_guard guard(lock_);
        allSubmitted_ = true;
    }
    // Needed here as well as in JobEnded: the watched jobs may all have ended already, or there
    // were none, and then no callback would come to close the request.
    SendJobDone();
}

void TPrintJobHandlerBase::PrintFiles(TClientPrintJobParser& parser, TClientPrintPrinterParser& target,
                                      bool rawModeOnPortTargets) {
    if (auto* device = dynamic_cast<TDeviceTarget*>(&target)) device->SetJobControl(deviceControl_);
    if (auto* picked = dynamic_cast<TUserSelectedPrinter*>(&target)) picked->SetOwnerForm(&OwnerForm());
    // A page that goes ends its job's downloads too.
    parser.SetCancelCheck([control = deviceControl_] { return control->IsCancelled(); });
    for (const auto& file : parser.Files()) {
        ThrowIfCancelled();
        TCupsPrinter printer;
        // Set before the file is prepared, so that an error in PrepareJobFile is reported under
        // this file's name. JobCreated also takes the name and folder from here.
        currentFile_ = file.get();
        file->OnJobCreated = [this](std::uint32_t jobId) { JobCreated(jobId); };
        file->OnDecryptPassword = [this](const std::string& envelope) { return DecryptForFile(envelope); };
        file->OnDuplexPrompt = [this](const std::string& message) { ManualDuplexPrompt(message); };
        file->SetFolder(parser.PrepareJobFile(file->FileName(), file->ContentType()));
        // The target serves all files of the job, so each file sets its own copies over those of
        // the one before.
        target.SetCopies(file->Copies());
        // With the flag false and a port target, the new printer keeps its default mode; in the
        // other cases it is raw exactly when the job's type is ftRaw.
        if (rawModeOnPortTargets || !target.IsPortTarget()) printer.SetRawMode(parser.FileType() == TFileType::ftRaw);
        currentTarget_ = &target;
        // The cast turns a job id of -1 into 0xFFFFFFFF, which IsUnknownJobId recognises.
        const auto jobStarted = [this](std::int32_t jobId) { JobCreated(static_cast<std::uint32_t>(jobId)); };
        printer.SetOnJobStarted(jobStarted);
        target.SetOnJobStarted(jobStarted);
        printer.SetOnJobSent([this](std::int32_t jobId, std::uint64_t bytes) {
            ReportPrintJobBytes(PrintJobsWatcher(), static_cast<std::uint32_t>(jobId), bytes);
        });
        TJobFilePrintTarget printTarget(*file);
        target.Print(printTarget, printer);
    }
}

std::string PageFileName(const TJobFileInfo& file) {
    if (dynamic_cast<const TJobFileRAW*>(&file) == nullptr) return file.FileName();
    return file.DocName().empty() ? std::string(kRawDataName) : file.DocName();
}

std::string TextForPage(std::string text, const TJobFileInfo& file) {
    const std::string shown = PageFileName(file);
    // The longer name first: the path holds the file name.
    for (const std::string& internal : {file.Path(), file.FileName()}) {
        // For raw data named "Label" at "/tmp/j/x.bin", "cannot open /tmp/j/x.bin" becomes "cannot
        // open Label"; replacing "x.bin" first would leave "/tmp/j/Label". An empty name would
        // match everywhere.
        if (internal.empty() || internal == shown) continue;
        // The search goes on behind the inserted name, so a shown name that contains the internal
        // one is not replaced again without end.
        for (std::size_t at = text.find(internal); at != std::string::npos; at = text.find(internal, at + shown.size()))
            text.replace(at, internal.size(), shown);
    }
    return text;
}

std::string TPrintJobHandlerBase::CancelledMessage(const std::exception& error) const {
    // Call this while currentFile_ is still set: after ClearCurrentFile the message has an empty
    // file name and the reason keeps its internal names.
    boost::json::object cancelled = JobMessage(CurrentFileName(), -1, clientJobIndex_);
    const std::string reason = MessageForPage(error);
    cancelled[kMemberDescription] =
        std::string(kJobCancelled) + (currentFile_ ? TextForPage(reason, *currentFile_) : reason);
    return boost::json::serialize(cancelled);
}

boost::json::object TPrintJobHandlerBase::JobMessage(const std::string& fileName, boost::json::value jobId,
                                                     std::int32_t clientJobIndex) const {
    boost::json::object message{{kMemberFile, fileName}, {kMemberJobId, std::move(jobId)}};
    if (reportsClientJobIndex_) message[kMemberClientJobIndex] = clientJobIndex;
    return message;
}

std::string TPrintJobHandlerBase::CurrentFileName() const {
    return currentFile_ ? PageFileName(*currentFile_) : std::string();
}

std::string TPrintJobHandlerBase::GetTargetPrinterName() const {
    return currentTarget_ ? currentTarget_->Name() : std::string();
}

void TPrintJobHandlerBase::JobCreated(std::uint32_t jobId) {
    if (!IsUnknownJobId(jobId)) {
        {
            std::lock_guard guard(lock_);
            // The printer's document start and the page-range driver may both
            // report the same job: it is watched once.
            if (std::find(reportedIds_.begin(), reportedIds_.end(), jobId) != reportedIds_.end()) return;
            // Entered before subscribing, because a status may arrive before SubscribePrintJob
            // returns. reportedIds_ keeps the id after the job has ended, so a late second report
            // does not watch it again.
            reportedIds_.push_back(jobId);
            jobIds_.try_emplace(jobId, TPrintJobIDData{clientJobIndex_, currentFile_ ? currentFile_->Folder() : "",
                                                       CurrentFileName()});
        }
        // Done without the lock: a callback takes it in WatchedJob and JobEnded, and the mutex is
        // not recursive.
        TCallbackSubscription subscription =
            SubscribePrintJob(PrintJobsWatcher(), jobId, GetTargetPrinterName(),
                              BindWeak(WeakSelf<TPrintJobHandlerBase>(), &TPrintJobHandlerBase::JobStatusChanged));
        std::lock_guard guard(lock_);
        if (subscription) {
            jobSubscriptions_.push_back(std::move(subscription));
            return;
        }
        // Left in the map, an unwatched job would hold back the closing message for good, as no
        // last status would come to remove it.
        jobIds_.erase(jobId);
    }
    boost::json::object notWatched = JobMessage(CurrentFileName(), -1, clientJobIndex_);
    notWatched[kMemberDescription] = kJobNotWatched;
    Send(notWatched, false);
}

std::optional<TPrintJobIDData> TPrintJobHandlerBase::WatchedJob(std::uint32_t jobId) const {
    // Returns a copy, since the entry may be erased as soon as the lock is released.
    std::lock_guard guard(lock_);
    if (auto it = jobIds_.find(jobId); it != jobIds_.end()) return it->second;
    return std::nullopt;
}

void TPrintJobHandlerBase::JobEnded(std::uint32_t jobId, const TPrintJobStatus& status) {
    // The error goes out before the id is erased: the map still holds the file's name, and while
    // the id is there no other thread can send the closing message ahead of the error.
    if (const auto description = OutcomeErrorDescription(status)) {
        const TPrintJobIDData job = WatchedJob(jobId).value_or(TPrintJobIDData{});
        boost::json::object error = JobMessage(job.fileName, jobId, job.clientJobIndex);
        error[kMemberOutcome] = status.outcome.GetValue();
        error[kMemberDescription] = *description;
        if (auto dispatcher = Dispatcher()) dispatcher->SendErrorReply(Id(), boost::json::serialize(error));
    }
    {
        std::lock_guard guard(lock_);
        jobIds_.erase(jobId);
    }
    SendJobDone();
}

void TPrintJobHandlerBase::SendJobDone() {
    {
        // Test and set share one lock, so of two threads arriving together only one sends. If two
        // of three jobs end during submission, FinishSubmitting finds one id left and returns;
        // that job's JobEnded then sends the message.
        std::lock_guard guard(lock_);
        if (doneSent_ || !allSubmitted_ || !jobIds_.empty()) return;
        doneSent_ = true;
    }
    if (!Dispatcher() || destroying_) return;
    Send(boost::json::object{{kMemberResult, doneResult_}}, true);
}

void TPrintJobHandlerBase::ManualDuplexPrompt(const std::string& message) {
    // The job's thread waits here for the answer, and anything but None lets the second side go
    // on.
    const server::TModalResult answer = OwnerForm().ShowMessageDlg(
        ProductName(), DuplexPromptText(message), server::TMsgDlgType::Information, server::kMbOk);
    // Without a window nobody turned the sheets: printing the second side at
    // once would put it on the paper tray, not on the back of the first.
    if (answer == server::TModalResult::None) throw EJobFile(std::string(kDuplexNeedsDesktop));
}

// --- TPrintJobHandler ---

TPrintJobHandler::TPrintJobHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher,
                                   server::TOperationCode code, std::string id, server::TPayload payload,
                                   const TPrintJobsWatcherSource& watcherSource)
    : TPrintJobHandlerBase(dispatcher, code, std::move(id), std::move(payload), watcherSource, kPrintJobDone, false) {}

TPrintJobHandler::~TPrintJobHandler() {
    // Comes first because the job's thread may still be printing files that parser_ owns.
    StopPrinting();
    // Freeing the parser removes the job folder with its files.
    parser_.reset();
}

void TPrintJobHandler::Process() {
    try {
        parser_ = std::make_unique<TClientPrintJobParser>(Payload());
    } catch (const std::exception& error) {
        FailRequest(MessageForPage(error));
        return;
    }
    // Sent before the thread starts, so it precedes every message about a job.
    Send(boost::json::object{{kMemberResult, kParsingOk}}, false);
    StartPrinting([this] {
        PrintJobFiles();
        // Every file has gone to the printer: the job folder goes now, not
        // when the handler is freed after the page's next message.
        ClearCurrentFile();
        // Later statuses do not need the parser: jobIds_ holds copies of the file's name and
        // folder.
        parser_.reset();
        FinishSubmitting();
    });
}

void TPrintJobHandler::PrintJobFiles() {
    TClientPrintPrinterParser& target = parser_->PrinterInfo();
    try {
        PrintFiles(*parser_, target, false);
    } catch (const std::exception& error) {
        // Caught here, while the current file is still known, so the closing error can name it.
        // The caller then still frees the parser.
        FailRequest(CancelledMessage(error));
    }
}

void TPrintJobHandler::JobStatusChanged(std::uint32_t jobId, const TPrintJobStatus& status, bool last) {
    // Nothing goes out under an id whose closing message has been sent: the
    // page may already use the id for a new request.
    auto dispatcher = Dispatcher();
    if (!dispatcher || IsStopping() || IsFinished()) return;
    dispatcher->SendReply(Id(), status.ToJSON());
    // Checked again because the handler may have begun to stop while the reply was being sent.
    if (!last || IsStopping()) return;
    JobEnded(jobId, status);
}

void RegisterPrintJobHandlers(server::THandlerRegistry& registry, const TPrintJobsWatcherSource& watcherSource) {
    // Both handlers get the source itself, which the base constructor calls once per request.
    registry.RegisterStreamHandler<TPrintJobHandler>({server::kOpPrintJob}, watcherSource);
    registry.RegisterStreamHandler<TPrintJobGroupHandler>({server::kOpPrintJobGroup}, watcherSource);
}

}  // namespace kalv
