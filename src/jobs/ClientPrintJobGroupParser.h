// The payload of several print jobs in one message ("ClientPrintJobGroup"):
//
//   offset 0      4 bytes  C, the number of jobs (unsigned, little-endian)
//   offset 4      4 bytes  M, the jobs area's length (unsigned, little-endian)
//   offset 8      M bytes  jobs area: each job's own print-job payload
//   offset 8 + M  rest     JSON array, one {"startIndex", "endIndex"} per job;
//                          both count from offset 8, endIndex inclusive
//
// Each job is cut out as a window when it is asked for and parsed anew.
#pragma once

#include "jobs/ClientJobParser.h"
#include "jobs/ClientPrintJobParser.h"

#include "core/OstFileStream.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace kalv {

inline constexpr std::string_view kGroupIndexesNotConsistent =
    "Invalid ClientPrintJobGroup: The data indexes are not consistent";
inline constexpr std::string_view kGroupJsonInvalid = "Invalid ClientPrintJobGroup: JSON data is not valid: ";
inline constexpr std::string_view kGroupMetadataNotArray = "the metadata is not a JSON array";
inline constexpr std::string_view kGroupCountMismatch =
    "Invalid ClientPrintJobGroup: Jobs Count does not match JSON metadata value";
inline constexpr std::string_view kGroupMetadataIncomplete = "Invalid ClientPrintJobGroup: JSON metadata is not complete";
inline constexpr std::string_view kGroupIndexOverflow = "ClientPrintJobGroup parsing error: Index overflow";
inline constexpr std::string_view kGroupJobOutside = "Invalid ClientPrintJobGroup: Job %s lies outside the data";

class EClientPrintJobGroup : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The bytes of one job, counted from offset 8 of the group payload.
struct TClientPrintJobInfo {
    std::int32_t startIndex = 0;
    std::int32_t endIndex = 0;  // inclusive
};

class TClientPrintJobGroupParser : public TClientJobParser {
public:
    // Reads C, M and the metadata; throws EClientPrintJobGroup with the texts
    // above. A job whose range lies outside the payload fails here too. Each
    // job's files must leave their file system's margin free, as diskSpace
    // tells it.
    explicit TClientPrintJobGroupParser(std::shared_ptr<TStream> payload, TDiskSpaceProbe diskSpace = ProbeDiskSpace);

    std::int32_t Count() const { return count_; }
    const std::vector<TClientPrintJobInfo>& Jobs() const { return jobs_; }

    // A new parser over job index (0-based), with its own job folder; it keeps
    // its window over the payload alive. Throws EClientPrintJobGroup
    // (kGroupIndexOverflow) for an index outside the jobs, and the job's own
    // parsing errors unchanged.
    std::unique_ptr<TClientPrintJobParser> GetJobParser(std::int32_t index) const;

private:
    void ParseJobsMetadata(const boost::json::value& metadata, std::int64_t jobsAreaEnd);

    std::shared_ptr<TStream> payload_;
    TDiskSpaceProbe diskSpace_;
    std::int32_t count_ = 0;
    std::vector<TClientPrintJobInfo> jobs_;
};

}  // namespace kalv
