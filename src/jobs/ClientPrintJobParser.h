// The payload of one print job ("ClientPrintJob"):
//
//   offset 0      4 bytes  N, the data area's length (unsigned, little-endian)
//   offset 4      N bytes  data area: an optional prefix, then the file data
//   offset 4 + N  rest     JSON header: the print target (its "type" and keys)
//
// The prefix is "PCC=" + decimal copies + one terminating byte, or "PCTAGS=" +
// a JSON object with "copies" and "doc_name" + "|"; it must end inside the
// data area. File data that starts with "PK" 3 4 is a zip of print files
// listed by its "metadata.json"; anything else is one raw file.
//
// The parser keeps a window over the payload (nothing is copied until a file
// is written) and a private job folder (mode 0700 under the temporary folder)
// that the files are written into one at a time by PrepareJobFile, and that is
// removed with everything in it when the parser is freed.
#pragma once

#include "jobs/ClientJobParser.h"
#include "jobs/JobFileInfoFactory.h"

#include "core/OstFileStream.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

struct zip;

namespace kalv {

class TClientPrintPrinterParser;

inline constexpr std::string_view kJobIndexesNotConsistent = "Invalid ClientPrintJob: The data indexes are not consistent";
inline constexpr std::string_view kJobJsonInvalid = "Invalid ClientPrintJob: JSON data is invalid: ";
inline constexpr std::string_view kJobHeaderNotObject = "the header is not a JSON object";
inline constexpr std::string_view kJobPrefixUnterminated =
    "Invalid ClientPrintJob: The prefix does not end inside the data area";
inline constexpr std::string_view kJobTagsNotObject = "Invalid ClientPrintJob: The PCTAGS text is not a JSON object";
inline constexpr std::string_view kInvalidInteger = "\"%s\" is an invalid integer";
inline constexpr std::string_view kPrintFileGroupCorrupt = "Invalid ClientPrintJob: The PrintFileGroup is corrupt: ";
inline constexpr std::string_view kInvalidZipFile = "Invalid ClientPrintJob: Invalid ZIP file";
inline constexpr std::string_view kZipMemberMissing = "Invalid ClientPrintJob: The PrintFileGroup has no file \"%s\"";
inline constexpr std::string_view kUrlFileNotObject = "Invalid ClientPrintJob: The URL file \"%s\" is not a JSON object";
inline constexpr std::string_view kDownloadFailed = "Download of \"%s\" failed: ";
inline constexpr std::string_view kMetadataFileName = "metadata.json";

// A payload that cannot be parsed, or a file of it that cannot be prepared.
class EClientPrintJob : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class TFileType { ftRaw = 0, ftZIP = 1 };

class TClientPrintJobParser : public TClientJobParser {
public:
    // Parses the whole payload: the target, the file list and the job folder
    // exist afterwards. Throws EClientPrintJob with the texts above, the
    // target's EPrinterTarget, EJobFile of a file description, or the JSON
    // reader's error (boost::system::system_error) for a tags text or
    // "metadata.json" that is not JSON; nothing is left behind then.
    // Every file written into the job folder must leave the folder's file
    // system its margin of free space (JobDiskMargin), as diskSpace tells it;
    // else EJobDiskSpace.
    explicit TClientPrintJobParser(std::shared_ptr<TStream> payload, TDiskSpaceProbe diskSpace = ProbeDiskSpace);
    ~TClientPrintJobParser() override;
    TClientPrintJobParser(const TClientPrintJobParser&) = delete;
    TClientPrintJobParser& operator=(const TClientPrintJobParser&) = delete;

    // The job's files in print order: one TJobFileRAW for a raw job, the
    // "metadata.json" list for a zip job.
    const TJobFileInfoList& Files() const { return files_; }
    TFileType FileType() const { return fileType_; }
    TClientPrintPrinterParser& PrinterInfo() { return *printerInfo_; }
    const boost::json::object& Header() const { return header_; }
    // The job folder, without a trailing "/".
    const std::filesystem::path& JobFolder() const { return jobFolder_; }
    // From the prefix; they apply to raw jobs only.
    std::int32_t Copies() const { return copies_; }
    const std::string& DocumentName() const { return documentName_; }

    // Writes one file of the job into the job folder, just before it is
    // printed, and returns the folder with a trailing "/" (the description's
    // folder). Raw jobs: the whole file data (name and content type unused);
    // there must be room for it once per copy, as that is what the printer
    // is sent. Zip jobs: the member fileName; with content type
    // kContentTypeUrl a member holding {"url": ...} is replaced by the
    // download. Throws EClientPrintJob, EJobDiskSpace (the file is not left
    // behind), or the JSON reader's error.
    std::string PrepareJobFile(const std::string& fileName, std::int32_t contentType);

private:
    void ReadPrefix(std::uint32_t dataLength);
    void ReadHeader(std::int64_t start);
    void CreateJobFolder();
    void LoadJobFiles();
    void ExtractPrintFileGroup();
    void AddRawJobFile();
    void ExtractMember(const std::string& name);
    void DownloadUrlFile(const std::filesystem::path& path);
    void WriteRawFile(const std::filesystem::path& path);

    struct TZipCloser {
        void operator()(zip* archive) const;
    };

    std::shared_ptr<TStream> payload_;
    TDiskSpaceProbe diskSpace_;
    std::shared_ptr<TOstFileStream> fileData_;
    boost::json::object header_;
    std::uint32_t dataLength_ = 0;
    TJobFileInfoList files_;
    TFileType fileType_ = TFileType::ftRaw;
    std::unique_ptr<TClientPrintPrinterParser> printerInfo_;
    std::filesystem::path jobFolder_;
    std::unique_ptr<zip, TZipCloser> zipReader_;
    std::string rawFileName_;
    std::string documentName_;
    std::int32_t copies_ = 1;
};

}  // namespace kalv
