// The handler of a print-job group: several print jobs in one binary frame,
// printed one after the other, each on its own target, and reported under the
// one request id with each message naming its job's index in the group.
#pragma once

#include "jobs/ClientPrintJobGroupParser.h"
#include "jobs/PrintJobHandler.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kalv {

inline constexpr std::string_view kPrintJobGroupDone = "ClientPrintJobGroup done";

// What the handler remembers of a watched job.
struct TPrintJobIDData {
    std::int32_t clientJobIndex = 0;
    std::string folder;
    std::string fileName;
};

class TPrintJobGroupHandler : public server::TSubscriber {
public:
    TPrintJobGroupHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher,
                          server::TOperationCode code, std::string id, server::TPayload payload);
    // Waits until no watcher callback of this handler runs any more.
    ~TPrintJobGroupHandler() override;

    void Process() override;

    std::string GetTargetPrinterName() const;

private:
    void PrintClientJobs();
    void PrintJobFiles(TClientPrintJobParser& jobParser, std::int32_t clientJobIndex);
    void JobCreated(std::uint32_t jobId);
    void JobStatusChanged(std::uint32_t jobId, const TPrintJobStatus& status, bool last);
    void ReportJobOutcome(std::uint32_t jobId, const TPrintJobStatus& status, std::int32_t clientJobIndex,
                          const std::string& fileName);
    void SendJobDone();
    void ManualDuplexPrompt(const std::string& message);
    std::string CurrentFileName() const;

    std::unique_ptr<TClientPrintJobGroupParser> groupParser_;
    TJobFileInfo* currentFile_ = nullptr;
    TClientPrintPrinterParser* currentTarget_ = nullptr;
    std::int32_t clientJobIndex_ = 0;
    std::atomic<bool> destroying_{false};

    mutable std::mutex lock_;
    std::map<std::uint32_t, TPrintJobIDData> jobIds_;
    std::vector<std::uint32_t> reportedIds_;
    bool allSubmitted_ = false;
    bool doneSent_ = false;
};

}  // namespace kalv
