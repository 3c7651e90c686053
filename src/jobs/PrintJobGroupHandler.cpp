#include "jobs/PrintJobGroupHandler.h"

#include "core/AppUtils.h"

#include <boost/json/serialize.hpp>

#include <utility>

namespace kalv {

TPrintJobGroupHandler::TPrintJobGroupHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher,
                                             server::TOperationCode code, std::string id, server::TPayload payload,
                                             const TPrintJobsWatcherSource& watcherSource)
    : TPrintJobHandlerBase(dispatcher, code, std::move(id), std::move(payload), watcherSource, kPrintJobGroupDone,
                           true) {}

TPrintJobGroupHandler::~TPrintJobGroupHandler() {
    StopPrinting();
    groupParser_.reset();
}

void TPrintJobGroupHandler::Process() {
    try {
        groupParser_ = std::make_unique<TClientPrintJobGroupParser>(Payload());
    } catch (const std::exception& error) {
        FailRequest(MessageForPage(error));
        return;
    }
    Send(boost::json::object{{kMemberResult, kParsingOk}}, false);
    // A job whose own payload is invalid ends this request (StartPrinting
    // fails it), and only this one; jobs still watched from earlier jobs stop
    // reporting with it.
    StartPrinting([this] {
        PrintClientJobs();
        FinishSubmitting();
    });
}

void TPrintJobGroupHandler::PrintClientJobs() {
    for (std::int32_t index = 0; index < groupParser_->Count(); ++index) {
        ThrowIfCancelled();
        // Freeing the job's parser removes that job's folder with its files.
        std::unique_ptr<TClientPrintJobParser> jobParser = groupParser_->GetJobParser(index);
        PrintJobFiles(*jobParser, index);
    }
}

void TPrintJobGroupHandler::PrintJobFiles(TClientPrintJobParser& jobParser, std::int32_t clientJobIndex) {
    SetClientJobIndex(clientJobIndex);
    ClearCurrentFile();
    TClientPrintPrinterParser& target = jobParser.PrinterInfo();
    try {
        PrintFiles(jobParser, target, true);
    } catch (const std::exception& error) {
        SendError(CancelledMessage(error), server::kErrorLevelWarning, false);
    }
    ClearCurrentFile();
}

void TPrintJobGroupHandler::JobStatusChanged(std::uint32_t jobId, const TPrintJobStatus& status, bool last) {
    auto dispatcher = Dispatcher();
    if (!dispatcher || IsStopping() || IsFinished()) return;
    // Statuses of a job this request no longer follows are not reported.
    const std::optional<TPrintJobIDData> job = WatchedJob(jobId);
    if (!job) return;
    boost::json::object message = status.ToJSON();
    message[kMemberClientJobIndex] = job->clientJobIndex;
    dispatcher->SendReply(Id(), message);
    if (!last || IsStopping()) return;
    JobEnded(jobId, status);
}

}  // namespace kalv
