// The handler of a print-job group: several print jobs in one binary frame,
// printed one after the other, each on its own target, and reported under the
// one request id with each message naming its job's index in the group.
#pragma once

#include "jobs/ClientPrintJobGroupParser.h"
#include "jobs/PrintJobHandler.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kalv {

inline constexpr std::string_view kPrintJobGroupDone = "ClientPrintJobGroup done";

class TPrintJobGroupHandler : public TPrintJobHandlerBase {
public:
    TPrintJobGroupHandler(const std::shared_ptr<server::SubscriberManager>& dispatcher,
                          server::TOperationCode code, std::string id, server::TPayload payload,
                          const TPrintJobsWatcherSource& watcherSource);
    // Cancels the group's device I/O and waits for its thread; no watcher
    // callback of this handler runs any more afterwards.
    ~TPrintJobGroupHandler() override;

    void Process() override;

private:
    void PrintClientJobs();
    void PrintJobFiles(TClientPrintJobParser& jobParser, std::int32_t clientJobIndex);
    void JobStatusChanged(std::uint32_t jobId, const TPrintJobStatus& status, bool last) override;

    std::unique_ptr<TClientPrintJobGroupParser> groupParser_;
};

}  // namespace kalv
