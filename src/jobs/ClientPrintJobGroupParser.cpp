/*
 * Validates a group payload completely on construction, so that GetJobParser can cut out a job
 * without checking its range again. The constructor reads the two length fields and the JSON
 * behind the jobs area, and ParseJobsMetadata turns each entry into a range in jobs_. The jobs'
 * own bytes are left to the TClientPrintJobParser that GetJobParser builds over a window. Those
 * windows share the payload stream with this object, and each read here sets the position first.
 */
#include "jobs/ClientPrintJobGroupParser.h"

#include "core/AppUtils.h"
#include "printer/OstPrinters.h"

#include <boost/json/parse.hpp>

#include <limits>
#include <string>

namespace kalv {

namespace {

std::uint32_t ReadUInt32At(TStream& stream, std::int64_t offset) {
    std::uint8_t bytes[4] = {};
    stream.SetPosition(offset);
    if (stream.Read(bytes, 4) != 4) {
        throw EClientPrintJobGroup(std::string(kGroupIndexesNotConsistent) +
                                   ": the frame ends inside the job count or the jobs area's length");
    }
    return BytesToUInt32LE(bytes);
}

}  // namespace

TClientPrintJobGroupParser::TClientPrintJobGroupParser(std::shared_ptr<TStream> payload, TDiskSpaceProbe diskSpace)
    : payload_(std::move(payload)), diskSpace_(std::move(diskSpace)) {
    const std::int64_t size = payload_->Size();
    const std::uint32_t count = ReadUInt32At(*payload_, 0);
    const std::uint32_t jobsLength = ReadUInt32At(*payload_, 4);
    // A count above 2147483647 turns negative here; ParseJobsMetadata casts it back to unsigned,
    // so it is still compared at its full value.
    count_ = static_cast<std::int32_t>(count);
    // The sum is 64-bit because a length near 4294967295 would wrap in 32 bits and pass the check.
    // A sum equal to size passes too, and the empty metadata then fails as invalid JSON.
    const std::int64_t metadataStart = 8 + static_cast<std::int64_t>(jobsLength);
    if (metadataStart > size) {
        throw EClientPrintJobGroup(std::string(kGroupIndexesNotConsistent) + ": the jobs area's length " +
                                   std::to_string(jobsLength) + " runs past the frame's end (" +
                                   std::to_string(size - 8) + " bytes follow the length fields)");
    }

    boost::json::value metadata;
    // A short read and a parse error both come out as the same kind of failure, with the reason
    // appended.
    try {
        std::string text(static_cast<std::size_t>(size - metadataStart), '\0');
        payload_->SetPosition(metadataStart);
        payload_->ReadBuffer(text.data(), text.size());
        metadata = boost::json::parse(text);
    } catch (const std::exception& error) {
        throw EClientPrintJobGroup(std::string(kGroupJsonInvalid) + MessageForPage(error));
    }
    if (!metadata.is_array()) throw EClientPrintJobGroup(std::string(kGroupJsonInvalid) + std::string(kGroupMetadataNotArray));
    ParseJobsMetadata(metadata, metadataStart);
}

void TClientPrintJobGroupParser::ParseJobsMetadata(const boost::json::value& metadata, std::int64_t jobsAreaEnd) {
    const boost::json::array& array = metadata.get_array();
    // After this check and the loop, count_ equals jobs_.size(), which GetJobParser relies on when
    // it indexes jobs_.
    if (array.size() != static_cast<std::uint32_t>(count_)) {
        throw EClientPrintJobGroup(std::string(kGroupCountMismatch));
    }
    for (const boost::json::value& element : array) {
        if (!element.is_object() || !element.get_object().contains("startIndex") ||
            !element.get_object().contains("endIndex")) {
            throw EClientPrintJobGroup(std::string(kGroupMetadataIncomplete));
        }
        // Accepted entries are appended one by one, so jobs_.size() is the 0-based number of the
        // entry being read.
        const EClientPrintJobGroup outside(FormatPrinterMessage(kGroupJobOutside, std::to_string(jobs_.size())));
        // An index no 32-bit number holds lies outside any data: it is never
        // taken for another one.
        constexpr std::int32_t kLowest = std::numeric_limits<std::int32_t>::min();
        constexpr std::int32_t kHighest = std::numeric_limits<std::int32_t>::max();
        const auto startIndex = JsonIntWithin(element.get_object(), "startIndex", 0, kLowest, kHighest);
        const auto endIndex = JsonIntWithin(element.get_object(), "endIndex", 0, kLowest, kHighest);
        if (!startIndex || !endIndex) throw outside;
        const TClientPrintJobInfo job{*startIndex, *endIndex};
        // A job is cut out of the jobs area only; an empty range (end just
        // before start) is allowed and fails as a job too short for its header.
        const std::int64_t start = 8 + static_cast<std::int64_t>(job.startIndex);
        // The 1 makes the inclusive end exclusive: indexes 0 and 99 give bytes 8 up to 108, which
        // is 100 bytes. Indexes 5 and 4 give 13 and 13, the empty range. In 64 bits the largest
        // endIndex cannot overflow.
        const std::int64_t end = 8 + static_cast<std::int64_t>(job.endIndex) + 1;
        // Each range is tested alone; jobs may overlap, repeat or leave gaps.
        if (job.startIndex < 0 || end < start || end > jobsAreaEnd) throw outside;
        jobs_.push_back(job);
    }
}

std::unique_ptr<TClientPrintJobParser> TClientPrintJobGroupParser::GetJobParser(std::int32_t index) const {
    if (index < 0 || index >= count_) throw EClientPrintJobGroup(std::string(kGroupIndexOverflow));
    const TClientPrintJobInfo& job = jobs_[static_cast<std::size_t>(index)];
    // These bounds must stay the same as those ParseJobsMetadata checked, or a window could reach
    // into the metadata.
    auto window = std::make_shared<TOstFileStream>(payload_, 8 + static_cast<std::int64_t>(job.startIndex),
                                                   8 + static_cast<std::int64_t>(job.endIndex) + 1);
    return std::make_unique<TClientPrintJobParser>(std::move(window), diskSpace_);
}

}  // namespace kalv
