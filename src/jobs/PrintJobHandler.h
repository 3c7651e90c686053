// The handler of one print job sent as a binary frame: it parses the payload,
// prints every file on the job's target, follows each spooler job through the
// print-jobs watcher and tells the page about progress and outcomes until the
// closing message. The printing runs on a job thread of its own (TJobThreads),
// so that a device that stops taking data never holds the connection's other
// requests, nor another job.
#pragma once

#include "core/OstTypes.h"
#include "jobs/ClientPrintJobParser.h"
#include "jobs/ClientPrintPrinterParser.h"
#include "jobs/DeviceOutput.h"
#include "jobs/FileBase.h"
#include "jobs/JobThreads.h"
#include "server/Subscriber.h"
#include "watchers/PrintJobsWatcher.h"

#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kalv {

inline constexpr std::string_view kMemberResult = "result";
inline constexpr std::string_view kMemberFile = "file";
inline constexpr std::string_view kMemberJobId = "id";
inline constexpr std::string_view kMemberOutcome = "outcome";
inline constexpr std::string_view kMemberDescription = "description";
inline constexpr std::string_view kMemberClientJobIndex = "client_job_index";

inline constexpr std::string_view kParsingOk = "Parsing OK. Starting printing";
inline constexpr std::string_view kPrintJobDone = "ClientPrintJob done";
inline constexpr std::string_view kJobNotWatched = "Print job of this file could not be watched";
inline constexpr std::string_view kJobCancelled = "Job cancelled: ";
// What job messages call raw data the page gave no document name.
inline constexpr std::string_view kRawDataName = "raw data";
inline constexpr std::string_view kOutcomeFailedDescription =
    "The print job ended with an error in the Windows print queue and was not printed.";
inline constexpr std::string_view kOutcomeUnconfirmedDescription =
    "The print job left the Windows print queue without being printed. The Windows user profile (registry hive) "
    "of the account running the app is not loaded, so printer drivers that need per-user settings cannot render "
    "the job. Keep that account's profile loaded (do not sign out its interactive sessions) or restart the app.";
inline constexpr std::string_view kDuplexPromptFirstLine = "First half of the print job has been printed.";
inline constexpr std::string_view kDuplexPromptSecondLine =
    "Please flip over the printed papers for the second side printing and then click [OK];";
inline constexpr std::string_view kDuplexNeedsDesktop =
    "Only the first side was printed: the second side of a manual duplex job needs someone at the desktop to "
    "turn the sheets over, and no desktop session can ask";

// Gives the print-jobs watcher a new request follows its jobs on; a null
// watcher (or no source at all): the jobs print, and the page is told they
// cannot be watched. The service may replace the watcher at any time: a
// request keeps the one it started with until it ends.
using TPrintJobsWatcherSource = std::function<std::shared_ptr<TPrintJobsWatcher>()>;

// A print spooler job id that tells nothing: 0 or 0xFFFFFFFF.
inline bool IsUnknownJobId(std::uint32_t jobId) { return jobId == 0 || jobId == 0xFFFFFFFFu; }

// The error description a finished job's outcome deserves, or none: "failed"
// always, "unconfirmed" only while the user's profile is not loaded.
std::optional<std::string_view> OutcomeErrorDescription(const TPrintJobStatus& status);

// The manual-duplex prompt: the page's own text, or the standard one when it is empty.
std::string DuplexPromptText(const std::string& message);

// The DeviceWriteTimeout setting: how long a device may take none of a job's
// data; the default when it is absent or not a positive number of seconds.
std::chrono::milliseconds DeviceStallLimitSetting();

// The name job messages give a file: the page's own file name, or for raw
// data its document name (kRawDataName without one), never the job folder's
// internal name.
std::string PageFileName(const TJobFileInfo& file);
// An error text with the file's path in the job folder and its internal name
// replaced by PageFileName.
std::string TextForPage(std::string text, const TJobFileInfo& file);

// A job file's description as the printer targets see it: the file in the job
// folder, its document name, and its printing through the page-range driver.
class TJobFilePrintTarget : public TPrintTargetFile {
public:
    explicit TJobFilePrintTarget(TJobFileInfo& fileInfo) : fileInfo_(fileInfo) {}

    std::filesystem::path Path() const override { return fileInfo_.Path(); }
    std::string FileName() const override { return fileInfo_.FileName(); }
    std::string DocumentName() const override { return fileInfo_.DocName(); }
    void SetCustomPaperSize(std::optional<TCustomPaperSize> size) override;
    void SetPageTrays(const std::vector<TRequestedPageTray>& trays) override;
    void SetTraysByPageSize(bool value) override { fileInfo_.SetTraysByPageSize(value); }
    void PrintOn(TPrinter& printer) override;

private:
    TJobFileInfo& fileInfo_;
};

// What the handler remembers of a watched job.
struct TPrintJobIDData {
    std::int32_t clientJobIndex = 0;
    std::string folder;
    std::string fileName;
};

// What the print-job and print-job-group handlers share: printing a job's
// files, watching the spooler jobs they become, and the closing message once
// every watched job has ended.
class TPrintJobHandlerBase : public server::TSubscriber {
public:
    // The printer the current file went to; empty before the first file.
    std::string GetTargetPrinterName() const;

protected:
    // `doneResult` is the closing message's result; with `reportsClientJobIndex`
    // every message about a job names the job's index in the request.
    TPrintJobHandlerBase(const std::shared_ptr<server::SubscriberManager>& dispatcher, server::TOperationCode code,
                         std::string id, server::TPayload payload, const TPrintJobsWatcherSource& watcherSource,
                         std::string_view doneResult, bool reportsClientJobIndex);

    // The watcher this request's jobs are followed on; null when there is none.
    TPrintJobsWatcher* PrintJobsWatcher() const { return printJobsWatcher_.get(); }

    // Runs `print` on a job thread (TJobThreads); what it throws fails the request.
    void StartPrinting(std::function<void()> print);
    // Each handler's destructor calls this first, while its own members still
    // live: the job's device I/O is cancelled and its thread has ended when
    // it returns. (Watcher callbacks hold the handler weakly: none reaches it
    // once its destruction has begun.)
    void StopPrinting();
    bool IsStopping() const { return destroying_; }
    // Throws once the job is cancelled: nothing more of it is printed.
    void ThrowIfCancelled() const;

    // Ends the request with `message` as its closing error.
    void FailRequest(const std::string& message);
    // Every file went to the spooler: the closing message follows once the
    // watched jobs have ended.
    void FinishSubmitting();

    // Prints each file of the job on `target`. Port targets get the raw mode
    // only with `rawModeOnPortTargets`. Throws what stops the job.
    void PrintFiles(TClientPrintJobParser& parser, TClientPrintPrinterParser& target, bool rawModeOnPortTargets);
    // The warning naming the file being printed when `error` stopped the job.
    std::string CancelledMessage(const std::exception& error) const;
    void SetClientJobIndex(std::int32_t index) { clientJobIndex_ = index; }
    void ClearCurrentFile();

    // The watched job's data, or none once it has ended or was never watched.
    std::optional<TPrintJobIDData> WatchedJob(std::uint32_t jobId) const;
    // A watched job's last status came: its outcome is reported when it is an
    // error, and the closing message goes when it was the last job.
    void JobEnded(std::uint32_t jobId, const TPrintJobStatus& status);

    // Called by the print-jobs watcher for each status of a watched job.
    virtual void JobStatusChanged(std::uint32_t jobId, const TPrintJobStatus& status, bool last) = 0;

private:
    boost::json::object JobMessage(const std::string& fileName, boost::json::value jobId,
                                   std::int32_t clientJobIndex) const;
    void JobCreated(std::uint32_t jobId);
    void SendJobDone();
    void ManualDuplexPrompt(const std::string& message);
    std::string CurrentFileName() const;

    const std::shared_ptr<TPrintJobsWatcher> printJobsWatcher_;
    const std::string_view doneResult_;
    const bool reportsClientJobIndex_;
    TJobFileInfo* currentFile_ = nullptr;
    TClientPrintPrinterParser* currentTarget_ = nullptr;
    std::int32_t clientJobIndex_ = 0;
    std::atomic<bool> destroying_{false};

    // Shared with the port targets, which wait on it in their device I/O.
    const std::shared_ptr<TDeviceJobControl> deviceControl_;
    std::shared_ptr<TJobRun> printing_;

    mutable std::mutex lock_;
    std::map<std::uint32_t, TPrintJobIDData> jobIds_;
    std::vector<std::uint32_t> reportedIds_;
    bool allSubmitted_ = false;
    bool doneSent_ = false;
    // One per watched job; dropping them ends the watcher's calls.
    std::vector<TCallbackSubscription> jobSubscriptions_;
};

class TPrintJobHandler : public TPrintJobHandlerBase {
public:
    TPrintJobHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher, server::TOperationCode code,
                     std::string id, server::TPayload payload, const TPrintJobsWatcherSource& watcherSource);
    // Cancels the job's device I/O and waits for its thread; no watcher
    // callback of this handler runs any more afterwards.
    ~TPrintJobHandler() override;

    void Process() override;

private:
    void PrintJobFiles();
    void JobStatusChanged(std::uint32_t jobId, const TPrintJobStatus& status, bool last) override;

    std::unique_ptr<TClientPrintJobParser> parser_;
};

// Adds the print-job (code 0) and print-job-group (code 1) rows; each new
// request follows its jobs on the watcher `watcherSource` gives at its start.
void RegisterPrintJobHandlers(server::THandlerRegistry& registry, const TPrintJobsWatcherSource& watcherSource);

// Shared by both handlers: the job's subscription, empty when there is no
// watcher or it refused the job.
TCallbackSubscription SubscribePrintJob(TPrintJobsWatcher* watcher, std::uint32_t jobId, const std::string& printerName,
                                        TPrintJobCallback callback);
// The exact size of a watched job's document, for its statuses' "total-bytes".
void ReportPrintJobBytes(TPrintJobsWatcher* watcher, std::uint32_t jobId, std::uint64_t bytes);

}  // namespace kalv
