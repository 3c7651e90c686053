// The private folder a print job's files are written into, one at a time,
// just before each is printed: mode 0700 under the user's temporary folder,
// made by us alone, and removed with everything in it when the folder object
// goes. Every file written must leave the file system its margin of free space
// (JobDiskMargin), as the disk-space probe tells it; else EJobDiskSpace and no
// partial file stays.
#pragma once

#include "jobs/FileBase.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kalv {

class TStream;
class TPrintFileGroupArchive;

inline constexpr std::string_view kUrlFileNotObject = "Invalid ClientPrintJob: The URL file \"%s\" is not a JSON object";
inline constexpr std::string_view kDownloadFailed = "Download of \"%s\" failed: ";
// The longest a file fetched by URL may take, redirects included: a server
// that trickles its bytes holds the job no longer.
inline constexpr std::chrono::minutes kDownloadTimeLimit{5};

// Writes the archive's member `name` into `folder`/`name`: refused before
// anything is written when its declared size would not leave the margin
// free, and stopped when the bytes that really come would not. The name must
// be a plain file name (checked by the caller).
void ExtractArchiveMember(TPrintFileGroupArchive& archive, const std::string& name,
                          const std::filesystem::path& folder, const TDiskSpaceProbe& diskSpace);

class TJobFolder {
public:
    // Creates the folder; throws EClientPrintJob when it cannot.
    explicit TJobFolder(TDiskSpaceProbe diskSpace);
    ~TJobFolder();
    TJobFolder(const TJobFolder&) = delete;
    TJobFolder& operator=(const TJobFolder&) = delete;

    // Without a trailing "/".
    const std::filesystem::path& Path() const { return path_; }
    // Makes the folder again when something removed it since.
    void EnsureExists();

    // Copies all of `data` into file `name`, once there is room for it
    // `copies` times (what a printer is sent).
    void WriteCopiesOf(TStream& data, std::uint64_t copies, const std::string& name);
    // Writes the archive's member `name` into a file of that name.
    void ExtractMember(TPrintFileGroupArchive& archive, const std::string& name);
    // A file `name` holding {"url": ...} is replaced by the download; an empty
    // file or one without a URL stays as it is. The URL and every redirect
    // must lead where the site lists allow, the whole download end within
    // kDownloadTimeLimit, and it ends once the job is cancelled. Throws
    // EClientPrintJob, or the JSON reader's error for a file that is not JSON.
    void ReplaceByDownload(const std::string& name);
    // Asked while a download runs: true once the job is cancelled.
    void SetCancelCheck(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }

private:
    std::filesystem::path path_;
    TDiskSpaceProbe diskSpace_;
    std::function<bool()> cancelled_;
};

}  // namespace kalv
