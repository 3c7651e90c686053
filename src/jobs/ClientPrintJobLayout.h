// The layout of one print job's payload ("ClientPrintJob"), read without
// touching the disk:
//
//   offset 0      4 bytes  N, the data area's length (unsigned, little-endian)
//   offset 4      N bytes  data area: an optional prefix, then the file data
//   offset 4 + N  rest     JSON header: the print target (its "type" and keys)
//
// The prefix is "PCC=" + decimal copies + one terminating byte, or "PCTAGS=" +
// a JSON object with "copies" and "doc_name" + "|"; it must end inside the
// data area. File data that starts with "PK" 3 4 is a zip of print files
// listed by its "metadata.json"; anything else is one raw file.
#pragma once

#include "core/OstFileStream.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kalv {

inline constexpr std::string_view kJobIndexesNotConsistent = "Invalid ClientPrintJob: The data indexes are not consistent";
// What follows kJobIndexesNotConsistent, so that the page learns which index is wrong.
inline constexpr std::string_view kJobLengthFieldCut = ": the frame ends inside the data area's length field";
std::string JobLengthPastEndText(std::uint32_t length, std::int64_t available);
inline constexpr std::string_view kJobJsonInvalid = "Invalid ClientPrintJob: JSON data is invalid: ";
inline constexpr std::string_view kJobHeaderNotObject = "the header is not a JSON object";
inline constexpr std::string_view kJobPrefixUnterminated =
    "Invalid ClientPrintJob: The prefix does not end inside the data area";
inline constexpr std::string_view kJobTagsNotObject = "Invalid ClientPrintJob: The PCTAGS text is not a JSON object";
inline constexpr std::string_view kJobTagsNotJson = "Invalid ClientPrintJob: The PCTAGS text is not JSON";
inline constexpr std::string_view kInvalidInteger = "\"%s\" is an invalid integer";

// A payload that cannot be parsed, or a file of it that cannot be prepared.
class EClientPrintJob : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class TFileType { ftRaw = 0, ftZIP = 1 };

// What the data area's prefix says, and how many bytes it takes.
struct TDataPrefix {
    std::int64_t length = 0;
    std::int32_t copies = 1;
    std::string documentName;
};

// Reads the prefix from the start of `dataArea`, never past its end. Throws
// EClientPrintJob for a prefix that does not end inside it or bad copies, the
// JSON reader's error (boost::system::system_error) for tags that are not JSON.
TDataPrefix ParseDataPrefix(TStream& dataArea);

// The JSON header from `start` to the payload's end. Throws EClientPrintJob
// (kJobJsonInvalid) when it is not a JSON object.
boost::json::object ParseJobHeader(TStream& payload, std::int64_t start);

// File data starting with a zip file's local header is a group of print files.
TFileType FileTypeOf(TStream& fileData);

struct TClientPrintJobLayout {
    TDataPrefix prefix;
    boost::json::object header;
    // The file data: the data area after the prefix, a window over the payload.
    std::shared_ptr<TStream> fileData;
    TFileType fileType = TFileType::ftRaw;
};

// Splits a payload into its parts; throws as the functions above, and
// EClientPrintJob (kJobIndexesNotConsistent) when the data area's length does
// not fit the payload.
TClientPrintJobLayout ParseClientPrintJobLayout(const std::shared_ptr<TStream>& payload);

}  // namespace kalv
