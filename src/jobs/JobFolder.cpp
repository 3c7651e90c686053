#include "jobs/JobFolder.h"

#include "jobs/ClientPrintJobLayout.h"
#include "jobs/JobFileInfoFactory.h"
#include "jobs/PrintFileGroupArchive.h"

#include "core/AppUtils.h"
#include "core/OstFileStream.h"
#include "printer/OstPrinters.h"
#include "net/OstHTTP.h"

#include <boost/json/parse.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace kalv {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunkSize = 1 << 20;

// The user's temporary folder: $TMPDIR when it names an absolute path, else /tmp.
fs::path JobsTempFolder() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && tmpdir[0] == '/') return tmpdir;
    return "/tmp";
}

fs::path CreatePrivateFolder() {
    const fs::path base = JobsTempFolder();
    fs::create_directories(base);
    // The folder is made here, by us alone, readable by the user alone; a name
    // that is taken is never reused.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path folder = base / MakeTempName("pfg");
        if (::mkdir(folder.c_str(), 0700) == 0) return folder;
        if (errno != EEXIST) break;
    }
    throw EClientPrintJob("Cannot create the job folder in \"" + base.string() + "\". " + std::strerror(errno));
}

std::string ReadWholeFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

}  // namespace

TJobFolder::TJobFolder(TDiskSpaceProbe diskSpace) : path_(CreatePrivateFolder()), diskSpace_(std::move(diskSpace)) {}

TJobFolder::~TJobFolder() {
    std::error_code ignored;
    // remove_all deletes symbolic links themselves, never what they point to.
    fs::remove_all(path_, ignored);
}

void TJobFolder::EnsureExists() {
    if (!fs::exists(path_) && ::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) {
        throw EClientPrintJob("Cannot create the job folder \"" + path_.string() + "\". " + std::strerror(errno));
    }
}

void TJobFolder::WriteCopiesOf(TStream& data, std::uint64_t copies, const std::string& name) {
    EnsureRoomFor(diskSpace_, path_, name, static_cast<std::uint64_t>(data.Size()) * copies);
    TJobFileWriter file(path_ / name, diskSpace_);
    std::vector<char> chunk(kCopyChunkSize);
    data.SetPosition(0);
    for (;;) {
        const std::size_t count = data.Read(chunk.data(), chunk.size());
        if (count == 0 || !file.Write(chunk.data(), count)) break;
    }
    file.Finish();
}

void TJobFolder::ExtractMember(TPrintFileGroupArchive& archive, const std::string& name) {
    ExtractArchiveMember(archive, name, path_, diskSpace_);
}

void ExtractArchiveMember(TPrintFileGroupArchive& archive, const std::string& name, const fs::path& folder,
                          const TDiskSpaceProbe& diskSpace) {
    TPrintFileGroupArchive::TMember member = archive.Open(name);
    // The size the archive declares is refused before anything is written;
    // the writer checks again as the bytes really come.
    if (const auto declared = member.DeclaredSize()) EnsureRoomFor(diskSpace, folder, name, *declared);
    TJobFileWriter file(folder / name, diskSpace);
    std::vector<char> chunk(kCopyChunkSize);
    for (;;) {
        const std::size_t count = member.Read(chunk.data(), chunk.size());
        if (count == 0 || !file.Write(chunk.data(), count)) break;
    }
    file.Finish();
}

void TJobFolder::ReplaceByDownload(const std::string& name) {
    const fs::path path = path_ / name;
    const std::string text = ReadWholeFile(path);
    if (text.empty()) return;
    const boost::json::value value = boost::json::parse(text);
    if (!value.is_object()) throw EClientPrintJob(FormatPrinterMessage(kUrlFileNotObject, name));
    const std::string url = JsonString(value.get_object(), "url");
    if (url.empty()) return;

    // The writer deletes the file unless it is finished: an error page or a
    // cut-off body is not the document and must not be printed.
    TJobFileWriter file(path, diskSpace_);
    const server::TDownloadLimits limits{server::AllowListRefusal, kDownloadTimeLimit, cancelled_};
    const server::TDownloadResult result = server::HTTPClient().Get(url, file.Stream(), limits);
    const std::int32_t status = result.status;
    if (status < 200 || status > 299) {
        file.ThrowIfFailed();
        const std::string what = FormatPrinterMessage(kDownloadFailed, server::UrlForLog(url));
        if (!result.stopped.empty()) throw EClientPrintJob(what + result.stopped);
        throw EClientPrintJob(status == 0 ? what + "no response" : what + "HTTP status " + std::to_string(status));
    }
    file.Finish();
}

}  // namespace kalv
