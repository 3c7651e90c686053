// Job-file descriptions made from the JSON of a zip job's "metadata.json": one
// object per file, whose "file_type" picks the description class.
#pragma once

#include "jobs/FileBase.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalv {

inline constexpr std::string_view kFileNameMissing = "FileInfo invalid. Must have file_name property";
inline constexpr std::string_view kFileNameNotPlain = "FileInfo invalid. file_name must be a plain file name";
inline constexpr std::string_view kCopiesInvalid =
    "FileInfo invalid. Must have copies property and must be greater than 0";
// The most copies of one file, as CUPS allows by default (MaxCopies): every
// target would otherwise repeat a page's data without end.
inline constexpr std::int32_t kMaxCopies = 9999;
inline constexpr std::string_view kCopiesAboveMax =
    "FileInfo invalid. Must have copies property and must be greater than 0 and at most 9999";
inline constexpr std::string_view kRotationOutOfRange = "FileInfo invalid. PageRotation out of range";
inline constexpr std::string_view kSizingOutOfRange = "FileInfo invalid. Sizing out of range";
inline constexpr std::string_view kScaleOutOfRange = "FileInfo invalid. Scale out of range";
inline constexpr std::string_view kAlignmentOutOfRange = "FileInfo invalid. Alignment out of range";
inline constexpr std::string_view kOrientationOutOfRange = "FileInfo invalid. Orientation out of range";
inline constexpr std::string_view kFontSizeOutOfRange = "FileInfo invalid. Font size out of range";
inline constexpr std::string_view kMarginOutOfRange = "FileInfo invalid. Margin out of range";
// A PDF page scaled beyond this (percent) fits no sheet.
inline constexpr std::int32_t kMaxPdfScale = 10000;
// Text larger than this (points) fits no sheet a line at a time.
inline constexpr std::int32_t kMaxFontSize = 1000;
// Margins are inches; beyond this either way they lie off any sheet.
inline constexpr double kMaxMarginInches = 100;
inline constexpr std::string_view kFileInfoListNotArray = "FileInfo invalid. The file list must be a JSON array";
inline constexpr std::string_view kFileInfoListNotJson = "FileInfo invalid. metadata.json is not JSON";
inline constexpr std::string_view kFileInfoNotObject = "FileInfo invalid. Each file must be a JSON object";
// A file type whose printing has not come to this system yet; fails that file only.

// The zip member holds {"url": ...}; the file is downloaded before printing.
inline constexpr std::int32_t kContentTypeUrl = 4;

// The "file_type" codes; any other code is treated as jftAuto.
enum class TJobFileType : std::int32_t {
    jftImage = 0,
    jftAuto = 1,
    jftDocument = 2,
    jftDOC = 3,
    jftXLS = 4,
    jftPDF = 5,
    jftTXT = 6,
    jftGroup = 7,
    jftTIF = 8,
};

using TJobFileInfoList = std::vector<std::unique_ptr<TJobFileInfo>>;

class TJobFileInfoFactory {
public:
    // Throws EJobFile with the FileInfo messages above.
    std::unique_ptr<TJobFileInfo> JobFileInfoFromJson(const boost::json::object& object);
    TJobFileInfoList JobFileInfosFromJsonArray(const boost::json::array& array);
    // Also throws boost::system::system_error for a text that is not JSON.
    TJobFileInfoList JobFileInfosFromJsonText(std::string_view text);

    static bool IsOfficeDocumentExtension(std::string_view fileName);
};

// A range message followed by the value as the page sent it and the range
// allowed: "FileInfo invalid. Scale out of range: 0 is not within 1 to 10000".
std::string OutOfRangeText(std::string_view message, std::string_view value, double low, double high);

// Throws EJobFile (kCopiesAboveMax) for more than kMaxCopies copies.
void CheckCopiesBound(std::int32_t copies);

// A name that stays inside the folder it is joined to: not empty, not "." or
// "..", without "/" or NUL.
bool IsPlainFileName(std::string_view name);

// Member readers: a missing member, or one of another JSON type than the one
// read, gives the fallback. Numbers are rounded to 32-bit integers.
std::string JsonString(const boost::json::object& object, std::string_view key, std::string_view fallback = {});
std::int32_t JsonInt(const boost::json::object& object, std::string_view key, std::int32_t fallback);
// A whole number within [low, high]: the fallback when the member is missing
// or not a number, nothing for any number outside (however large).
std::optional<std::int32_t> JsonIntWithin(const boost::json::object& object, std::string_view key,
                                          std::int32_t fallback, std::int32_t low, std::int32_t high);
double JsonDouble(const boost::json::object& object, std::string_view key, double fallback);
bool JsonBool(const boost::json::object& object, std::string_view key, bool fallback);

}  // namespace kalv
