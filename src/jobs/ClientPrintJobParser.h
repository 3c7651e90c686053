// One print job's payload ("ClientPrintJob", laid out as ClientPrintJobLayout.h
// tells), parsed into its print target, its file list and a private job
// folder the files are written into one at a time by PrepareJobFile. The
// parser keeps a window over the payload (nothing is copied until a file is
// written); the folder goes, with everything in it, when the parser is freed.
#pragma once

#include "jobs/ClientJobParser.h"
#include "jobs/ClientPrintJobLayout.h"
#include "jobs/JobFileInfoFactory.h"
#include "jobs/JobFolder.h"
#include "jobs/PrintFileGroupArchive.h"

#include "core/OstFileStream.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kalv {

class TClientPrintPrinterParser;

inline constexpr std::string_view kInvalidZipFile = "Invalid ClientPrintJob: Invalid ZIP file";
inline constexpr std::string_view kMetadataFileName = "metadata.json";

class TClientPrintJobParser : public TClientJobParser {
public:
    // Parses the whole payload: the target, the file list and the job folder
    // exist afterwards. Throws EClientPrintJob with the texts of the layout,
    // the archive and the folder, the target's EPrinterTarget, EJobFile of a
    // file description, or the JSON reader's error (boost::system::system_error)
    // for a tags text or "metadata.json" that is not JSON; nothing is left
    // behind then. Every file written into the job folder must leave the
    // folder's file system its margin of free space (JobDiskMargin), as
    // diskSpace tells it; else EJobDiskSpace.
    explicit TClientPrintJobParser(std::shared_ptr<TStream> payload, TDiskSpaceProbe diskSpace = ProbeDiskSpace);
    ~TClientPrintJobParser() override;
    TClientPrintJobParser(const TClientPrintJobParser&) = delete;
    TClientPrintJobParser& operator=(const TClientPrintJobParser&) = delete;

    // The job's files in print order: one TJobFileRAW for a raw job, the
    // "metadata.json" list for a zip job.
    const TJobFileInfoList& Files() const { return files_; }
    TFileType FileType() const { return layout_.fileType; }
    TClientPrintPrinterParser& PrinterInfo() { return *printerInfo_; }
    const boost::json::object& Header() const { return layout_.header; }
    // The job folder, without a trailing "/".
    const std::filesystem::path& JobFolder() const { return folder_->Path(); }
    // From the prefix; they apply to raw jobs only.
    std::int32_t Copies() const { return layout_.prefix.copies; }
    const std::string& DocumentName() const { return layout_.prefix.documentName; }

    // Writes one file of the job into the job folder, just before it is
    // printed, and returns the folder with a trailing "/" (the description's
    // folder). Raw jobs: the whole file data (name and content type unused);
    // there must be room for it once per copy, as that is what the printer
    // is sent. Zip jobs: the member fileName; with content type
    // kContentTypeUrl a member holding {"url": ...} is replaced by the
    // download. Throws EClientPrintJob, EJobDiskSpace (the file is not left
    // behind), or the JSON reader's error.
    std::string PrepareJobFile(const std::string& fileName, std::int32_t contentType);
    // Asked while a file is downloaded: true once the job is cancelled.
    void SetCancelCheck(std::function<bool()> cancelled) { folder_->SetCancelCheck(std::move(cancelled)); }

private:
    void LoadPrintFileGroup();
    void AddRawJobFile();

    TClientPrintJobLayout layout_;
    std::unique_ptr<TClientPrintPrinterParser> printerInfo_;
    // Declared before what it holds, so the files and the archive go first.
    std::unique_ptr<TJobFolder> folder_;
    std::unique_ptr<TPrintFileGroupArchive> archive_;
    TJobFileInfoList files_;
    std::string rawFileName_;
};

}  // namespace kalv
