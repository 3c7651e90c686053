/*
 * Each entry point constructs a parser from a payload, takes a throwing constructor as a normal
 * end, and hands a parsed job to RunParsedJob. That checks the job folder before any file is
 * prepared in it, and sends a broken expectation to Fail. The parsers are locals of the entry
 * points, so CheckNoJobFolderLeft belongs after those have returned.
 */
#include "support/JobRun.h"

#include "support/FuzzSupport.h"

#include "jobs/ClientPrintJobGroupParser.h"
#include "jobs/ClientPrintJobParser.h"
#include "jobs/ClientPrintPrinterParser.h"
#include "jobs/JobFileInfoFactory.h"

#include <sys/stat.h>

#include <exception>
#include <string>

namespace kalv::fuzz {

namespace {

namespace fs = std::filesystem;

void CheckJobFolder(const TClientPrintJobParser& parser) {
    const fs::path& folder = parser.JobFolder();
    if (folder.parent_path() != PrivateTempFolder()) Fail("the job folder is not in TMPDIR: " + folder.string());
    // lstat does not follow links, so a symlink to a directory fails the S_ISDIR test. The mask
    // 0777 compares the permission bits alone: 0700 passes, 0750 does not.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & 0777) != 0700) {
        Fail("the job folder is not a private folder: " + folder.string());
    }
    if (parser.FileType() == TFileType::ftRaw && parser.Files().size() != 1) Fail("a raw job has not one file");
}

void PrepareFiles(TClientPrintJobParser& parser) {
    const std::string folder = parser.JobFolder().string() + "/";
    for (const auto& file : parser.Files()) {
        // A URL file is passed as type 0, which keeps PrepareJobFile from being asked for a
        // download.
        const std::int32_t contentType = file->ContentType() == kContentTypeUrl ? 0 : file->ContentType();
        const std::string prepared = parser.PrepareJobFile(file->FileName(), contentType);
        // The comparison is textual and includes the trailing slash added above.
        if (prepared != folder) Fail("PrepareJobFile answered another folder: " + prepared);
        file->SetFolder(prepared);
        std::error_code error;
        // A missing file also ends in Fail: symlink_status then reports "not found", which is not
        // a regular file.
        if (!fs::is_regular_file(fs::symlink_status(file->Path(), error))) {
            Fail("a prepared file is not a regular file in the job folder: " + file->Path());
        }
    }
}

void RunParsedJob(TClientPrintJobParser& parser) {
    CheckJobFolder(parser);
    try {
        PrepareFiles(parser);
    } catch (const std::exception&) {
        // The handler ends the job with this error.
    }
}

}  // namespace

void RunPrintJob(std::shared_ptr<TStream> payload) {
    std::unique_ptr<TClientPrintJobParser> parser;
    try {
        parser = std::make_unique<TClientPrintJobParser>(std::move(payload));
    } catch (const std::exception&) {
        return;
    }
    RunParsedJob(*parser);
}

void RunPrintJobGroup(std::shared_ptr<TStream> payload) {
    std::unique_ptr<TClientPrintJobGroupParser> group;
    try {
        group = std::make_unique<TClientPrintJobGroupParser>(std::move(payload));
    } catch (const std::exception&) {
        return;
    }
    // A negative count would turn into a huge value in the cast and so differ as well.
    if (group->Jobs().size() != static_cast<std::size_t>(group->Count())) Fail("the group's job list and count differ");
    for (std::int32_t index = 0; index < group->Count(); ++index) {
        std::unique_ptr<TClientPrintJobParser> parser;
        try {
            // An error here ends the whole group, while one from preparing files ends just that
            // job: if job 0 of 3 fails in PrepareFiles, job 1 is still tried.
            parser = group->GetJobParser(index);
        } catch (const std::exception&) {
            return;  // the group handler ends the request here
        }
        RunParsedJob(*parser);
    }
}

void CheckNoJobFolderLeft() {
    if (!IsEmptyFolder(PrivateTempFolder())) Fail("a job folder or file was left in TMPDIR");
}

}  // namespace kalv::fuzz
