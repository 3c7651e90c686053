/*
 * Parses a job in the constructor and leaves the disk writes of its print files for later, one
 * PrepareJobFile call at a time. The layout's file type steers both halves: a zip is opened as an
 * archive whose metadata gives the file list, while raw data gets a single description filled from
 * the prefix. The folder, archive and raw file name set up at construction are reused by
 * PrepareJobFile, so a raw job's description already names the file written later.
 */
#include "jobs/ClientPrintJobParser.h"

#include "jobs/ClientPrintPrinterParser.h"
#include "jobs/FileRAW.h"

#include "core/AppUtils.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kalv {

namespace fs = std::filesystem;

// Members are initialised in declaration order, so layout_ is complete before its header is read,
// and a bad print target throws before a folder is made.
TClientPrintJobParser::TClientPrintJobParser(std::shared_ptr<TStream> payload, TDiskSpaceProbe diskSpace)
    : layout_(ParseClientPrintJobLayout(payload)),
      printerInfo_(ParsePrinterTarget(layout_.header)),
      folder_(std::make_unique<TJobFolder>(std::move(diskSpace))),
      rawFileName_(MakeTempName("raw")) {
    // A failure here frees the folder with the members already made.
    if (layout_.fileType == TFileType::ftZIP)
        LoadPrintFileGroup();
    else
        AddRawJobFile();
}

TClientPrintJobParser::~TClientPrintJobParser() = default;

void TClientPrintJobParser::LoadPrintFileGroup() {
    archive_ = std::make_unique<TPrintFileGroupArchive>(layout_.fileData);
    const std::string metadataName(kMetadataFileName);
    if (!archive_->Contains(metadataName)) throw EClientPrintJob(std::string(kInvalidZipFile));
    folder_->ExtractMember(*archive_, metadataName);
    std::ifstream metadata(folder_->Path() / metadataName, std::ios::binary);
    if (!metadata) throw EClientPrintJob(std::string(kInvalidZipFile));
    std::ostringstream text;
    text << metadata.rdbuf();
    files_ = TJobFileInfoFactory().JobFileInfosFromJsonText(text.str());
}

void TClientPrintJobParser::AddRawJobFile() {
    CheckCopiesBound(layout_.prefix.copies);
    auto raw = std::make_unique<TJobFileRAW>();
    raw->SetFolder(folder_->Path().string() + "/");
    raw->SetFileName(rawFileName_);
    raw->SetDocName(layout_.prefix.documentName);
    raw->SetCopies(layout_.prefix.copies);
    files_.push_back(std::move(raw));
}

std::string TClientPrintJobParser::PrepareJobFile(const std::string& fileName, std::int32_t contentType) {
    folder_->EnsureExists();
    if (layout_.fileType == TFileType::ftRaw) {
        // The printer is sent the data once per copy; through a print queue all
        // of it is spooled on this machine.
        const auto copies = static_cast<std::uint64_t>(std::max(layout_.prefix.copies, 1));
        // The lower bound of 1 matters for the cast: a count of -1 would otherwise become a huge
        // unsigned number of copies.
        folder_->WriteCopiesOf(*layout_.fileData, copies, rawFileName_);
    } else {
        // Descriptions only hold plain names; this guards callers that pass others.
        if (!IsPlainFileName(fileName)) throw EJobFile(std::string(kFileNameNotPlain));
        folder_->ExtractMember(*archive_, fileName);
        // Extraction comes first because the member itself holds the url to fetch.
        if (contentType == kContentTypeUrl) folder_->ReplaceByDownload(fileName);
    }
    return folder_->Path().string() + "/";
}

}  // namespace kalv
