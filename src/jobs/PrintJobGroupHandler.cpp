#include "jobs/PrintJobGroupHandler.h"

#include "printer/OSPrinters.h"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <utility>

namespace kalv {

TPrintJobGroupHandler::TPrintJobGroupHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher,
                                             server::TOperationCode code, std::string id, server::TPayload payload)
    : TSubscriber(dispatcher, code, std::move(id), std::move(payload)) {}

TPrintJobGroupHandler::~TPrintJobGroupHandler() {
    destroying_ = true;
    UnsubscribePrintJobs(PrintJobsWatcher(), this);
    currentTarget_ = nullptr;
    currentFile_ = nullptr;
    groupParser_.reset();
}

void TPrintJobGroupHandler::Process() {
    try {
        groupParser_ = std::make_unique<TClientPrintJobGroupParser>(Payload());
    } catch (const std::exception& error) {
        {
            std::lock_guard guard(lock_);
            doneSent_ = true;
        }
        SendError(error.what(), server::kErrorLevelWarning, true);
        return;
    }
    Send(boost::json::object{{kMemberResult, kParsingOk}}, false);
    try {
        PrintClientJobs();
    } catch (const std::exception& error) {
        // A job whose own payload is invalid ends this request, and only this
        // one; jobs still watched from earlier jobs stop reporting with it.
        {
            std::lock_guard guard(lock_);
            doneSent_ = true;
        }
        SendError(error.what(), server::kErrorLevelWarning, true);
        return;
    }
    {
        std::lock_guard guard(lock_);
        allSubmitted_ = true;
    }
    SendJobDone();
}

void TPrintJobGroupHandler::PrintClientJobs() {
    for (std::int32_t index = 0; index < groupParser_->Count(); ++index) {
        // Freeing the job's parser removes that job's folder with its files.
        std::unique_ptr<TClientPrintJobParser> jobParser = groupParser_->GetJobParser(index);
        PrintJobFiles(*jobParser, index);
    }
}

void TPrintJobGroupHandler::PrintJobFiles(TClientPrintJobParser& jobParser, std::int32_t clientJobIndex) {
    clientJobIndex_ = clientJobIndex;
    currentFile_ = nullptr;
    TClientPrintPrinterParser& target = jobParser.PrinterInfo();
    try {
        for (const auto& file : jobParser.Files()) {
            TCupsPrinter printer;
            currentFile_ = file.get();
            file->OnJobCreated = [this](std::uint32_t jobId) { JobCreated(jobId); };
            file->OnDecryptPassword = [this](const std::string& envelope) { return DecryptForFile(envelope); };
            file->OnDuplexPrompt = [this](const std::string& message) { ManualDuplexPrompt(message); };
            file->SetFolder(jobParser.PrepareJobFile(file->FileName(), file->ContentType()));
            target.SetCopies(file->Copies());
            printer.SetRawMode(jobParser.FileType() == TFileType::ftRaw);
            currentTarget_ = &target;
            printer.SetOnJobStarted([this](std::int32_t jobId) { JobCreated(static_cast<std::uint32_t>(jobId)); });
            TJobFilePrintTarget printTarget(*file);
            target.Print(printTarget, printer);
        }
    } catch (const std::exception& error) {
        const boost::json::object cancelled{{kMemberFile, CurrentFileName()},
                                            {kMemberJobId, -1},
                                            {kMemberClientJobIndex, clientJobIndex},
                                            {kMemberDescription, std::string(kJobCancelled) + error.what()}};
        SendError(boost::json::serialize(cancelled), server::kErrorLevelWarning, false);
    }
    currentFile_ = nullptr;
    currentTarget_ = nullptr;
}

std::string TPrintJobGroupHandler::CurrentFileName() const {
    return currentFile_ ? currentFile_->FileName() : std::string();
}

std::string TPrintJobGroupHandler::GetTargetPrinterName() const {
    return currentTarget_ ? currentTarget_->Name() : std::string();
}

void TPrintJobGroupHandler::JobCreated(std::uint32_t jobId) {
    if (!IsUnknownJobId(jobId)) {
        {
            std::lock_guard guard(lock_);
            if (std::find(reportedIds_.begin(), reportedIds_.end(), jobId) != reportedIds_.end()) return;
            reportedIds_.push_back(jobId);
            jobIds_.try_emplace(jobId, TPrintJobIDData{clientJobIndex_, currentFile_ ? currentFile_->Folder() : "",
                                                       CurrentFileName()});
        }
        if (SubscribePrintJob(PrintJobsWatcher(), jobId, GetTargetPrinterName(),
                              MakePrintJobUpdateEvent<&TPrintJobGroupHandler::JobStatusChanged>(this))) {
            return;
        }
        std::lock_guard guard(lock_);
        jobIds_.erase(jobId);
    }
    Send(boost::json::object{{kMemberFile, CurrentFileName()},
                             {kMemberJobId, -1},
                             {kMemberClientJobIndex, clientJobIndex_},
                             {kMemberDescription, kJobNotWatched}},
         false);
}

void TPrintJobGroupHandler::JobStatusChanged(std::uint32_t jobId, const TPrintJobStatus& status, bool last) {
    auto dispatcher = Dispatcher();
    if (!dispatcher || destroying_ || IsFinished()) return;
    std::int32_t clientJobIndex = 0;
    std::string fileName;
    {
        std::lock_guard guard(lock_);
        auto it = jobIds_.find(jobId);
        if (it == jobIds_.end()) return;
        clientJobIndex = it->second.clientJobIndex;
        fileName = it->second.fileName;
    }
    boost::json::object message = status.ToJSON();
    message[kMemberClientJobIndex] = clientJobIndex;
    dispatcher->SendReply(Id(), message);
    if (!last || destroying_) return;
    ReportJobOutcome(jobId, status, clientJobIndex, fileName);
    {
        std::lock_guard guard(lock_);
        jobIds_.erase(jobId);
    }
    SendJobDone();
}

void TPrintJobGroupHandler::ReportJobOutcome(std::uint32_t jobId, const TPrintJobStatus& status,
                                             std::int32_t clientJobIndex, const std::string& fileName) {
    const auto description = OutcomeErrorDescription(status);
    if (!description) return;
    const boost::json::object error{{kMemberFile, fileName},
                                    {kMemberJobId, jobId},
                                    {kMemberClientJobIndex, clientJobIndex},
                                    {kMemberOutcome, status.outcome.GetValue()},
                                    {kMemberDescription, *description}};
    if (auto dispatcher = Dispatcher()) dispatcher->SendErrorReply(Id(), boost::json::serialize(error), false);
}

void TPrintJobGroupHandler::SendJobDone() {
    {
        std::lock_guard guard(lock_);
        if (doneSent_ || !allSubmitted_ || !jobIds_.empty()) return;
        doneSent_ = true;
    }
    if (!Dispatcher() || destroying_) return;
    Send(boost::json::object{{kMemberResult, kPrintJobGroupDone}}, true);
}

void TPrintJobGroupHandler::ManualDuplexPrompt(const std::string& message) {
    ShowMessageDlg(DuplexPromptText(message), server::TMsgDlgType::Information, server::kMbOk);
}

}  // namespace kalv
