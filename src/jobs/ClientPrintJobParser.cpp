#include "jobs/ClientPrintJobParser.h"

#include "jobs/ClientPrintPrinterParser.h"
#include "jobs/FileRAW.h"

#include "core/AppUtils.h"
#include "net/OstHTTP.h"
#include "printer/OstPrinters.h"

#include <boost/json/parse.hpp>

#include <zip.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace kalv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCopiesPrefix = "PCC=";
constexpr std::string_view kTagsPrefix = "PCTAGS=";
constexpr std::array<std::uint8_t, 4> kZipSignature = {0x50, 0x4B, 0x03, 0x04};
constexpr std::size_t kCopyChunkSize = 1 << 20;

// Reads up to count bytes at offset; fewer at the stream's end.
std::vector<std::uint8_t> ReadAt(TStream& stream, std::int64_t offset, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    stream.SetPosition(offset);
    bytes.resize(stream.Read(bytes.data(), count));
    return bytes;
}

bool StartsWith(const std::vector<std::uint8_t>& bytes, std::string_view text) {
    return bytes.size() >= text.size() && std::equal(text.begin(), text.end(), bytes.begin(),
                                                     [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

std::int32_t CopiesFromDigits(const std::string& digits) {
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        throw EClientPrintJob(FormatPrinterMessage(kInvalidInteger, digits));
    }
    return value;
}

// --- libzip source over a stream window: the archive is read where it lies ---

struct TZipStreamSource {
    std::shared_ptr<TStream> stream;
    std::int64_t offset = 0;
    zip_error_t error{};
};

zip_int64_t ZipStreamCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* source = static_cast<TZipStreamSource*>(state);
    switch (command) {
        case ZIP_SOURCE_OPEN:
            source->offset = 0;
            return 0;
        case ZIP_SOURCE_READ:
            try {
                source->stream->SetPosition(source->offset);
                const std::size_t count = source->stream->Read(data, static_cast<std::size_t>(length));
                source->offset += static_cast<std::int64_t>(count);
                return static_cast<zip_int64_t>(count);
            } catch (const std::exception&) {
                zip_error_set(&source->error, ZIP_ER_READ, EIO);
                return -1;
            }
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = static_cast<zip_stat_t*>(data);
            zip_stat_init(stat);
            stat->size = static_cast<zip_uint64_t>(source->stream->Size());
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&source->error, data, length);
        case ZIP_SOURCE_FREE:
            zip_error_fini(&source->error);
            delete source;
            return 0;
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t target = zip_source_seek_compute_offset(
                static_cast<zip_uint64_t>(source->offset), static_cast<zip_uint64_t>(source->stream->Size()), data,
                length, &source->error);
            if (target < 0) return -1;
            source->offset = target;
            return 0;
        }
        case ZIP_SOURCE_TELL: return source->offset;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

zip* OpenZip(std::shared_ptr<TStream> stream) {
    zip_error_t error;
    zip_error_init(&error);
    auto* state = new TZipStreamSource{std::move(stream)};
    zip_error_init(&state->error);
    zip_source_t* source = zip_source_function_create(ZipStreamCallback, state, &error);
    if (source == nullptr) {
        zip_error_fini(&state->error);
        delete state;
        const std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw EClientPrintJob(std::string(kPrintFileGroupCorrupt) + message);
    }
    zip* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        zip_source_free(source);
        const std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw EClientPrintJob(std::string(kPrintFileGroupCorrupt) + message);
    }
    zip_error_fini(&error);
    return archive;
}

// The user's temporary folder: $TMPDIR when it names an absolute path, else /tmp.
fs::path JobsTempFolder() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && tmpdir[0] == '/') return tmpdir;
    return "/tmp";
}

}  // namespace

void TClientPrintJobParser::TZipCloser::operator()(zip* archive) const { zip_discard(archive); }

TClientPrintJobParser::TClientPrintJobParser(std::shared_ptr<TStream> payload, TDiskSpaceProbe diskSpace)
    : payload_(std::move(payload)), diskSpace_(std::move(diskSpace)) {
    const std::int64_t size = payload_->Size();
    const std::vector<std::uint8_t> lengthBytes = ReadAt(*payload_, 0, 4);
    // A frame too short for its own length field is as inconsistent as one too
    // short for the length it gives.
    if (lengthBytes.size() < 4) throw EClientPrintJob(std::string(kJobIndexesNotConsistent));
    dataLength_ = BytesToUInt32LE(lengthBytes);
    if (static_cast<std::int64_t>(dataLength_) + 4 > size) {
        throw EClientPrintJob(std::string(kJobIndexesNotConsistent));
    }
    const std::int64_t dataEnd = 4 + static_cast<std::int64_t>(dataLength_);
    // The prefix is read through a window over the data area only, so that it
    // can never run into the header.
    ReadPrefix(dataLength_);
    ReadHeader(dataEnd);
    printerInfo_ = ParsePrinterTarget(header_);
    CreateJobFolder();
    try {
        rawFileName_ = MakeTempName("raw");
        LoadJobFiles();
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(jobFolder_, ignored);
        throw;
    }
}

TClientPrintJobParser::~TClientPrintJobParser() {
    files_.clear();
    zipReader_.reset();
    std::error_code ignored;
    // remove_all deletes symbolic links themselves, never what they point to.
    if (!jobFolder_.empty()) fs::remove_all(jobFolder_, ignored);
}

void TClientPrintJobParser::ReadPrefix(std::uint32_t dataLength) {
    auto dataArea = std::make_shared<TOstFileStream>(payload_, 4, 4 + static_cast<std::int64_t>(dataLength));
    std::int64_t prefixLength = 0;
    const std::vector<std::uint8_t> head = ReadAt(*dataArea, 0, kTagsPrefix.size());
    if (StartsWith(head, kCopiesPrefix)) {
        std::string digits;
        std::uint8_t byte = 0;
        dataArea->SetPosition(static_cast<std::int64_t>(kCopiesPrefix.size()));
        bool terminated = false;
        while (dataArea->Read(&byte, 1) == 1) {
            if (byte < '0' || byte > '9') {
                terminated = true;
                break;
            }
            digits += static_cast<char>(byte);
        }
        if (!terminated) throw EClientPrintJob(std::string(kJobPrefixUnterminated));
        copies_ = CopiesFromDigits(digits);
        prefixLength = static_cast<std::int64_t>(kCopiesPrefix.size() + digits.size() + 1);
    } else if (StartsWith(head, kTagsPrefix)) {
        std::string tags;
        std::uint8_t byte = 0;
        dataArea->SetPosition(static_cast<std::int64_t>(kTagsPrefix.size()));
        bool terminated = false;
        while (dataArea->Read(&byte, 1) == 1) {
            if (byte == '|') {
                terminated = true;
                break;
            }
            tags += static_cast<char>(byte);
        }
        if (!terminated) throw EClientPrintJob(std::string(kJobPrefixUnterminated));
        prefixLength = static_cast<std::int64_t>(kTagsPrefix.size() + tags.size() + 1);
        if (!tags.empty()) {
            const boost::json::value value = boost::json::parse(tags);
            if (!value.is_object()) throw EClientPrintJob(std::string(kJobTagsNotObject));
            copies_ = JsonInt(value.get_object(), "copies", 1);
            documentName_ = JsonString(value.get_object(), "doc_name");
        }
    }
    fileData_ = std::make_shared<TOstFileStream>(dataArea, prefixLength, dataArea->Size());
}

void TClientPrintJobParser::ReadHeader(std::int64_t start) {
    const std::int64_t length = payload_->Size() - start;
    try {
        const std::vector<std::uint8_t> bytes = ReadAt(*payload_, start, static_cast<std::size_t>(length));
        if (static_cast<std::int64_t>(bytes.size()) != length) throw EStreamError(std::string(kStreamReadError));
        boost::json::value value = boost::json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!value.is_object()) throw EClientPrintJob(std::string(kJobHeaderNotObject));
        header_ = std::move(value.get_object());
    } catch (const std::exception& error) {
        throw EClientPrintJob(std::string(kJobJsonInvalid) + error.what());
    }
}

void TClientPrintJobParser::CreateJobFolder() {
    const fs::path base = JobsTempFolder();
    fs::create_directories(base);
    // The folder is made here, by us alone, readable by the user alone; a name
    // that is taken is never reused.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path folder = base / MakeTempName("pfg");
        if (::mkdir(folder.c_str(), 0700) == 0) {
            jobFolder_ = folder;
            return;
        }
        if (errno != EEXIST) break;
    }
    throw EClientPrintJob("Cannot create the job folder in \"" + base.string() + "\". " + std::strerror(errno));
}

void TClientPrintJobParser::LoadJobFiles() {
    const std::vector<std::uint8_t> signature = ReadAt(*fileData_, 0, kZipSignature.size());
    if (signature.size() == kZipSignature.size() && std::equal(signature.begin(), signature.end(), kZipSignature.begin())) {
        fileType_ = TFileType::ftZIP;
        ExtractPrintFileGroup();
    } else {
        fileType_ = TFileType::ftRaw;
        AddRawJobFile();
    }
}

void TClientPrintJobParser::ExtractPrintFileGroup() {
    zipReader_.reset(OpenZip(fileData_));
    const std::string metadataName(kMetadataFileName);
    if (zip_name_locate(zipReader_.get(), metadataName.c_str(), 0) < 0) {
        throw EClientPrintJob(std::string(kInvalidZipFile));
    }
    ExtractMember(metadataName);
    const fs::path metadataPath = jobFolder_ / metadataName;
    std::ifstream metadata(metadataPath, std::ios::binary);
    if (!metadata) throw EClientPrintJob(std::string(kInvalidZipFile));
    std::ostringstream text;
    text << metadata.rdbuf();
    files_ = TJobFileInfoFactory().JobFileInfosFromJsonText(text.str());
}

void TClientPrintJobParser::AddRawJobFile() {
    auto raw = std::make_unique<TJobFileRAW>();
    raw->SetFolder(jobFolder_.string() + "/");
    raw->SetFileName(rawFileName_);
    raw->SetDocName(documentName_);
    raw->SetCopies(copies_);
    files_.push_back(std::move(raw));
}

std::string TClientPrintJobParser::PrepareJobFile(const std::string& fileName, std::int32_t contentType) {
    if (!fs::exists(jobFolder_) && ::mkdir(jobFolder_.c_str(), 0700) != 0 && errno != EEXIST) {
        throw EClientPrintJob("Cannot create the job folder \"" + jobFolder_.string() + "\". " + std::strerror(errno));
    }
    if (fileType_ == TFileType::ftRaw) {
        WriteRawFile(jobFolder_ / rawFileName_);
    } else {
        // Descriptions only hold plain names; this guards callers that pass others.
        if (!IsPlainFileName(fileName)) throw EJobFile(std::string(kFileNameNotPlain));
        ExtractMember(fileName);
        if (contentType == kContentTypeUrl) DownloadUrlFile(jobFolder_ / fileName);
    }
    return jobFolder_.string() + "/";
}

void TClientPrintJobParser::ExtractMember(const std::string& name) {
    const zip_int64_t index = zip_name_locate(zipReader_.get(), name.c_str(), 0);
    if (index < 0) throw EClientPrintJob(FormatPrinterMessage(kZipMemberMissing, name));
    const std::unique_ptr<zip_file_t, decltype(&zip_fclose)> opened(
        zip_fopen_index(zipReader_.get(), static_cast<zip_uint64_t>(index), 0), &zip_fclose);
    zip_file_t* const member = opened.get();
    if (member == nullptr) {
        throw EClientPrintJob(std::string(kPrintFileGroupCorrupt) + zip_strerror(zipReader_.get()));
    }
    // The size the archive declares is refused before anything is written;
    // the writer checks again as the bytes really come.
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(zipReader_.get(), static_cast<zip_uint64_t>(index), 0, &stat) == 0 &&
        (stat.valid & ZIP_STAT_SIZE) != 0) {
        EnsureRoomFor(diskSpace_, jobFolder_, name, stat.size);
    }
    TJobFileWriter file(jobFolder_ / name, diskSpace_);
    std::vector<char> chunk(kCopyChunkSize);
    for (;;) {
        const zip_int64_t count = zip_fread(member, chunk.data(), chunk.size());
        if (count < 0) {
            throw EClientPrintJob(std::string(kPrintFileGroupCorrupt) + zip_file_strerror(member));
        }
        if (count == 0) break;
        if (!file.Write(chunk.data(), static_cast<std::size_t>(count))) break;
    }
    file.Finish();
}

void TClientPrintJobParser::DownloadUrlFile(const fs::path& path) {
    std::string text;
    {
        std::ifstream file(path, std::ios::binary);
        std::ostringstream content;
        content << file.rdbuf();
        text = content.str();
    }
    if (text.empty()) return;
    const boost::json::value value = boost::json::parse(text);
    if (!value.is_object()) throw EClientPrintJob(FormatPrinterMessage(kUrlFileNotObject, path.filename().string()));
    const std::string url = JsonString(value.get_object(), "url");
    if (url.empty()) return;

    // The writer deletes the file unless it is finished: an error page or a
    // cut-off body is not the document and must not be printed.
    TJobFileWriter file(path, diskSpace_);
    const std::int32_t status = server::HTTPClient().Get(url, file.Stream());
    if (status < 200 || status > 299) {
        file.ThrowIfFailed();
        const std::string what = FormatPrinterMessage(kDownloadFailed, server::UrlForLog(url));
        throw EClientPrintJob(status == 0 ? what + "no response" : what + "HTTP status " + std::to_string(status));
    }
    file.Finish();
}

void TClientPrintJobParser::WriteRawFile(const fs::path& path) {
    // The printer is sent the data once per copy; through a print queue all
    // of it is spooled on this machine.
    const auto copies = static_cast<std::uint64_t>(std::max(copies_, 1));
    EnsureRoomFor(diskSpace_, jobFolder_, path.filename().string(),
                  static_cast<std::uint64_t>(fileData_->Size()) * copies);
    TJobFileWriter file(path, diskSpace_);
    std::vector<char> chunk(kCopyChunkSize);
    fileData_->SetPosition(0);
    for (;;) {
        const std::size_t count = fileData_->Read(chunk.data(), chunk.size());
        if (count == 0 || !file.Write(chunk.data(), count)) break;
    }
    file.Finish();
}

}  // namespace kalv
