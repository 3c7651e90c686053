#include "jobs/PrintJobHandler.h"

#include "core/SessionUtils.h"
#include "jobs/PrintJobGroupHandler.h"
#include "printer/OSPrinters.h"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <shared_mutex>
#include <utility>

namespace kalv {

std::optional<std::string_view> OutcomeErrorDescription(const TPrintJobStatus& status) {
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

bool SubscribePrintJob(TPrintJobsWatcher* watcher, std::uint32_t jobId, const std::string& printerName,
                       TPrintJobUpdateEvent callback) {
    std::shared_lock guard(PrintJobsWatcherLock());
    if (!IsPrintJobsWatcherAlive(watcher)) return false;
    try {
        watcher->SubscribeJob(jobId, printerName, callback);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void UnsubscribePrintJobs(TPrintJobsWatcher* watcher, const void* subscriber) {
    std::shared_lock guard(PrintJobsWatcherLock());
    if (IsPrintJobsWatcherAlive(watcher)) watcher->UnsubscribeJobs(subscriber);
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
    std::unique_ptr<TFileBase> printFile = fileInfo_.CreatePrintFile(printer);
    PrintPageRanges(*printFile);
}

// --- TPrintJobHandler ---

TPrintJobHandler::TPrintJobHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher,
                                   server::TOperationCode code, std::string id, server::TPayload payload)
    : TSubscriber(dispatcher, code, std::move(id), std::move(payload)) {}

TPrintJobHandler::~TPrintJobHandler() {
    destroying_ = true;
    UnsubscribePrintJobs(PrintJobsWatcher(), this);
    currentTarget_ = nullptr;
    currentFile_ = nullptr;
    // Freeing the parser removes the job folder with its files.
    parser_.reset();
}

void TPrintJobHandler::Process() {
    try {
        parser_ = std::make_unique<TClientPrintJobParser>(Payload());
    } catch (const std::exception& error) {
        {
            std::lock_guard guard(lock_);
            doneSent_ = true;
        }
        SendError(error.what(), server::kErrorLevelWarning, true);
        return;
    }
    Send(boost::json::object{{kMemberResult, kParsingOk}}, false);
    PrintJobFiles();
    {
        std::lock_guard guard(lock_);
        allSubmitted_ = true;
    }
    SendJobDone();
}

void TPrintJobHandler::PrintJobFiles() {
    TClientPrintPrinterParser& target = parser_->PrinterInfo();
    try {
        for (const auto& file : parser_->Files()) {
            TCupsPrinter printer;
            currentFile_ = file.get();
            file->OnJobCreated = [this](std::uint32_t jobId) { JobCreated(jobId); };
            file->OnDecryptPassword = [this](const std::string& envelope) { return DecryptForFile(envelope); };
            file->OnDuplexPrompt = [this](const std::string& message) { ManualDuplexPrompt(message); };
            file->SetFolder(parser_->PrepareJobFile(file->FileName(), file->ContentType()));
            target.SetCopies(file->Copies());
            if (!target.IsPortTarget()) printer.SetRawMode(parser_->FileType() == TFileType::ftRaw);
            currentTarget_ = &target;
            printer.SetOnJobStarted([this](std::int32_t jobId) { JobCreated(static_cast<std::uint32_t>(jobId)); });
            TJobFilePrintTarget printTarget(*file);
            target.Print(printTarget, printer);
        }
    } catch (const std::exception& error) {
        const boost::json::object cancelled{{kMemberFile, CurrentFileName()},
                                            {kMemberJobId, -1},
                                            {kMemberDescription, std::string(kJobCancelled) + error.what()}};
        {
            std::lock_guard guard(lock_);
            doneSent_ = true;
        }
        SendError(boost::json::serialize(cancelled), server::kErrorLevelWarning, true);
    }
}

std::string TPrintJobHandler::CurrentFileName() const {
    return currentFile_ ? currentFile_->FileName() : std::string();
}

std::string TPrintJobHandler::GetTargetPrinterName() const {
    return currentTarget_ ? currentTarget_->Name() : std::string();
}

void TPrintJobHandler::JobCreated(std::uint32_t jobId) {
    if (!IsUnknownJobId(jobId)) {
        {
            std::lock_guard guard(lock_);
            // The printer's document start and the page-range driver may both
            // report the same job: it is watched once.
            if (std::find(reportedIds_.begin(), reportedIds_.end(), jobId) != reportedIds_.end()) return;
            reportedIds_.push_back(jobId);
            jobFiles_.try_emplace(jobId, CurrentFileName());
        }
        if (SubscribePrintJob(PrintJobsWatcher(), jobId, GetTargetPrinterName(),
                              MakePrintJobUpdateEvent<&TPrintJobHandler::JobStatusChanged>(this))) {
            return;
        }
        std::lock_guard guard(lock_);
        jobFiles_.erase(jobId);
    }
    Send(boost::json::object{{kMemberFile, CurrentFileName()}, {kMemberJobId, -1}, {kMemberDescription, kJobNotWatched}},
         false);
}

void TPrintJobHandler::JobStatusChanged(std::uint32_t jobId, const TPrintJobStatus& status, bool last) {
    // Nothing goes out under an id whose closing message has been sent: the
    // page may already use the id for a new request.
    auto dispatcher = Dispatcher();
    if (!dispatcher || destroying_ || IsFinished()) return;
    dispatcher->SendReply(Id(), status.ToJSON());
    if (!last || destroying_) return;
    ReportJobOutcome(jobId, status);
    {
        std::lock_guard guard(lock_);
        jobFiles_.erase(jobId);
    }
    SendJobDone();
}

void TPrintJobHandler::ReportJobOutcome(std::uint32_t jobId, const TPrintJobStatus& status) {
    const auto description = OutcomeErrorDescription(status);
    if (!description) return;
    std::string fileName;
    {
        std::lock_guard guard(lock_);
        if (auto it = jobFiles_.find(jobId); it != jobFiles_.end()) fileName = it->second;
    }
    const boost::json::object error{{kMemberFile, fileName},
                                    {kMemberJobId, jobId},
                                    {kMemberOutcome, status.outcome.GetValue()},
                                    {kMemberDescription, *description}};
    if (auto dispatcher = Dispatcher()) dispatcher->SendErrorReply(Id(), boost::json::serialize(error), false);
}

void TPrintJobHandler::SendJobDone() {
    {
        std::lock_guard guard(lock_);
        if (doneSent_ || !allSubmitted_ || !jobFiles_.empty()) return;
        doneSent_ = true;
    }
    if (!Dispatcher() || destroying_) return;
    Send(boost::json::object{{kMemberResult, kPrintJobDone}}, true);
}

void TPrintJobHandler::ManualDuplexPrompt(const std::string& message) {
    ShowMessageDlg(DuplexPromptText(message), server::TMsgDlgType::Information, server::kMbOk);
}

void RegisterPrintJobHandlers(server::THandlerRegistry& registry) {
    registry.RegisterStreamHandler<TPrintJobHandler>({server::kOpPrintJob});
    registry.RegisterStreamHandler<TPrintJobGroupHandler>({server::kOpPrintJobGroup});
}

}  // namespace kalv
