/*
 * Turns a file's page options into the page lists its print object receives, and guards the job
 * folder's free space while job files are written. PrintPageRanges checks the range, counts its
 * pages against the bound, and only then expands it and calls PrintPages once, or twice for manual
 * duplex. PageRangeCount and ExpandPageRange ignore parse errors, so a range must pass
 * IsValidPageRange first. TJobFileWriter probes the free space before each chunk and remembers its
 * first failure, which Finish throws.
 */
#include "jobs/FileBase.h"

#include "core/ConfigManager.h"
#include "printer/OstPrinters.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

namespace kalv {

namespace {

std::string WithoutSpaces(std::string_view text) {
    std::string result;
    for (char c : text) {
        if (c != ' ') result += c;
    }
    return result;
}

// Empty parts are kept: "1,,3" has three items.
std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        // The last part runs to the end of the text, so an empty text gives one empty part rather
        // than none.
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// A page number as this system's pages count them: decimal digits, 1 and up.
bool ReadPage(const std::string& text, std::int32_t pageCount, std::int64_t& page) {
    // The digit check comes first because from_chars would take a minus sign; the empty test is
    // needed since all_of is true for an empty text.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), page);
    return error == std::errc() && end == text.data() + text.size() && page >= 1 && page <= pageCount;
}

void ReportJob(TFileBase& file, std::uint32_t jobId) {
    if (file.OnJobCreated) file.OnJobCreated(jobId);
}

bool LeavesMargin(const TDiskSpace& space, std::uint64_t bytes) {
    // The comparison must come first: the numbers are unsigned, and 4 bytes available minus 10
    // wanted would wrap to a huge remainder.
    return bytes <= space.available && space.available - bytes >= JobDiskMargin(space.total);
}

std::string DiskSpaceMessage(std::string_view fileName, const std::string& size, const TDiskSpace& space) {
    return "Not enough disk space for \"" + std::string(fileName) + "\" (" + size +
           "): the job folder's file system has " + std::to_string(space.available) +
           " bytes available and must keep " + std::to_string(JobDiskMargin(space.total)) + " bytes free";
}

}  // namespace

// --- Free space of a job folder ---

TDiskSpace ProbeDiskSpace(const std::filesystem::path& folder) {
    struct statvfs info {};
    if (statvfs(folder.c_str(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot read the free space of " + folder.string());
    }
    // statvfs counts its blocks in f_frsize units; f_bsize stands in when the file system reports
    // 0 there.
    const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    return {static_cast<std::uint64_t>(info.f_bavail) * unit, static_cast<std::uint64_t>(info.f_blocks) * unit};
}

std::uint64_t JobDiskMargin(std::uint64_t totalBytes) {
    const int setting = TConfigManager::GetInt(config_key::kJobDiskMarginMB, kDefaultJobDiskMarginMB);
    // A negative setting counts as 0. The value is widened before the shift from MiB to bytes,
    // since 4096 MiB would overflow an int.
    const std::uint64_t configured = static_cast<std::uint64_t>(std::max(setting, 0)) << 20;
    // With the default of 1024 MiB, a file system of 10,000,000,000 bytes keeps 500,000,000 free,
    // because 5 percent is the smaller figure. Dividing before multiplying keeps the product
    // within 64 bits.
    return std::min(configured, totalBytes / 100 * kJobDiskMarginPercent);
}

void EnsureRoomFor(const TDiskSpaceProbe& probe, const std::filesystem::path& folder, std::string_view fileName,
                   std::uint64_t bytes) {
    const TDiskSpace space = probe(folder);
    if (!LeavesMargin(space, bytes)) {
        throw EJobDiskSpace(DiskSpaceMessage(fileName, std::to_string(bytes) + " bytes", space));
    }
}

// --- TJobFileWriter ---

TJobFileWriter::TJobFileWriter(std::filesystem::path path, TDiskSpaceProbe probe)
    : path_(std::move(path)), probe_(std::move(probe)), file_(path_, std::ios::binary | std::ios::trunc) {
    if (!file_) throw EJobFile("Cannot create file \"" + path_.string() + "\". " + std::strerror(errno));
}

TJobFileWriter::~TJobFileWriter() {
    if (kept_) return;
    file_.close();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

bool TJobFileWriter::Write(const char* data, std::size_t size) noexcept {
    // After one failure every later chunk is refused, even one that would fit, so the file cannot
    // end up with a gap in the middle.
    if (failure_) return false;
    try {
        const TDiskSpace space = probe_(path_.parent_path());
        // Only the new chunk is weighed; what was written earlier is left to the probe's own
        // figures.
        if (!LeavesMargin(space, size)) {
            failure_ = TFailure{true, DiskSpaceMessage(path_.filename().string(),
                                                       std::to_string(written_ + size) + " bytes so far", space)};
            return false;
        }
        file_.write(data, static_cast<std::streamsize>(size));
        if (!file_) {
            failure_ = TFailure{false, "Cannot write file \"" + path_.string() + "\""};
            return false;
        }
        written_ += size;
        return true;
    } catch (const std::exception& error) {
        failure_ = TFailure{false, error.what()};
    } catch (...) {
        failure_ = TFailure{false, "Cannot write file \"" + path_.string() + "\""};
    }
    return false;
}

void TJobFileWriter::ThrowIfFailed() const {
    if (failure_ && failure_->diskSpace) throw EJobDiskSpace(failure_->message);
    if (failure_) throw EJobFile(failure_->message);
}

void TJobFileWriter::Finish() {
    ThrowIfFailed();
    // Closing flushes what the stream still buffers, so a late write error shows only now. kept_
    // is set after that check, and until then the destructor deletes the file.
    file_.close();
    if (!file_) throw EJobFile("Cannot write file \"" + path_.string() + "\"");
    kept_ = true;
}

std::streamsize TJobFileWriter::TBuffer::xsputn(const char* data, std::streamsize count) {
    // All or nothing: a refused chunk answers 0, which makes the std::ostream set its badbit,
    // while the reason stays in failure_.
    return count > 0 && writer_.Write(data, static_cast<std::size_t>(count)) ? count : 0;
}

// The buffer has no put area, so a character put singly arrives here and is written at once, with
// its own space check. A call with eof carries no character and succeeds.
TJobFileWriter::TBuffer::int_type TJobFileWriter::TBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return writer_.Write(&byte, 1) ? c : traits_type::eof();
}

// --- TJobFileInfo ---

TJobFileInfo::~TJobFileInfo() = default;

std::string TJobFileInfo::GetPassword() {
    if (!SupportsPassword() || password_.empty()) return {};
    if (clearPassword_.empty() && OnDecryptPassword) clearPassword_ = OnDecryptPassword(password_);
    return clearPassword_;
}

// --- TFileBase ---

TFileBase::TFileBase(std::string path, TPrinter& printer, TJobFileInfo& fileInfo)
    : OnDuplexPrompt(fileInfo.OnDuplexPrompt),
      OnJobCreated(fileInfo.OnJobCreated),
      path_(std::move(path)),
      printer_(printer),
      fileInfo_(fileInfo),
      customPaperSize_(fileInfo.CustomPaperSize()) {}

TFileBase::~TFileBase() = default;

std::uint32_t TFileBase::Print() {
    TPageList pages;
    const std::int32_t count = GetPageCount();
    for (std::int32_t page = 1; page <= count; ++page) pages.push_back(std::to_string(page));
    return PrintPages(pages);
}

bool TFileBase::HasCustomPaperSize() const {
    // A size with a zero width or height counts as none.
    return customPaperSize_ != nullptr && customPaperSize_->Width() != 0 && customPaperSize_->Height() != 0;
}

// --- Page ranges ---

void PrintPageRanges(TFileBase& file) {
    auto* duplexable = dynamic_cast<TJobFileInfoDuplexable*>(&file.FileInfo());
    if (duplexable == nullptr) {
        // Only the id the print gave is followed: a job found by the file's
        // name could be anyone's.
        ReportJob(file, file.Print());
        return;
    }
    if (duplexable->Range().empty()) {
        duplexable->SetRange("1-" + std::to_string(file.GetPageCount()));
    } else if (!IsValidPageRange(duplexable->Range(), file.GetPageCount())) {
        throw EJobFile(FormatPrinterMessage(kInvalidPageRange, duplexable->FileName()));
    }
    const std::string range = duplexable->Range();
    // A short range can ask for a million pages ("1-10000" a hundred times):
    // counted before a single page is listed.
    if (PageRangeCount(range) > MaxPagesPerJob())
        throw EJobFile(FormatPrinterMessage(kTooManyPages, duplexable->FileName()) + " (" +
                       std::to_string(MaxPagesPerJob()) + ")");
    const bool manualDuplex = duplexable->ManualDuplex();
    const bool reverse = duplexable->Reverse();

    // Without manual duplex this is the whole list and the only pass. With it, pages 1 to 5 go out
    // as 4, 2 here and as 1, 3, 5 after the prompt.
    ReportJob(file, file.PrintPages(ExpandPageRange(range, manualDuplex, reverse, 0)));
    if (!manualDuplex) return;
    if (file.OnDuplexPrompt) file.OnDuplexPrompt(duplexable->DuplexMessage());
    ReportJob(file, file.PrintPages(ExpandPageRange(range, manualDuplex, reverse, 1)));
}

bool IsValidPageRange(std::string_view range, std::int32_t pageCount) {
    for (const std::string& item : Split(WithoutSpaces(range), ',')) {
        if (item.empty()) return false;
        const std::vector<std::string> parts = Split(item, '-');
        std::int64_t first = 0;
        std::int64_t last = 0;
        if (parts.size() == 1) {
            if (!ReadPage(parts[0], pageCount, first)) return false;
        } else if (parts.size() == 2) {
            // "7-7" is a valid span of one page; "5-3" is refused, as reverse order has its own
            // option.
            if (!ReadPage(parts[0], pageCount, first) || !ReadPage(parts[1], pageCount, last) || first > last) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

std::uint64_t MaxPagesPerJob() {
    const int setting = TConfigManager::GetInt(config_key::kMaxPagesPerJob, kDefaultMaxPagesPerJob);
    // Zero or a negative setting falls back to the default, so the bound cannot be switched off.
    return setting > 0 ? static_cast<std::uint64_t>(setting) : kDefaultMaxPagesPerJob;
}

std::uint64_t PageRangeCount(std::string_view range) {
    std::uint64_t count = 0;
    for (const std::string& item : Split(WithoutSpaces(range), ',')) {
        const std::vector<std::string> parts = Split(item, '-');
        std::int64_t first = 0;
        std::int64_t last = 0;
        if (parts.size() == 2) {
            std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), first);
            std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), last);
        }
        // "1-3,5,2-2" counts 3 + 1 + 1 = 5; a single page leaves both ends at 0 and so adds 1.
        count += last > first ? static_cast<std::uint64_t>(last - first) + 1 : 1;
    }
    return count;
}

TPageList ExpandPageRange(std::string_view range, bool manualDuplex, bool reverse, int pass) {
    TPageList list;
    for (const std::string& item : Split(WithoutSpaces(range), ',')) {
        const std::vector<std::string> parts = Split(item, '-');
        if (parts.size() == 1) {
            // A single page keeps its text as written, "007" included, while the pages of a span
            // are written anew from numbers.
            list.push_back(parts[0]);
        } else if (parts.size() == 2) {
            std::int64_t first = 0;
            std::int64_t last = 0;
            std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), first);
            std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), last);
            for (std::int64_t page = first; page <= last; ++page) list.push_back(std::to_string(page));
        }
    }
    // Reversal comes before the split into passes, so positions count in the reversed list: pages
    // 1 to 5 reversed give 2, 4 in pass 0 and 5, 3, 1 in pass 1.
    if (reverse) list = ReverseStrings(list);
    if (!manualDuplex) return list;

    // Positions in the list decide, not page numbers: "3,5,8" gives 5 in pass 0 and 3, 8 in pass
    // 1.
    TPageList selection;
    // Positions count from 1: pass 0 takes 2, 4, 6, ... and pass 1 takes 1, 3, 5, ...
    for (std::size_t i = pass == 0 ? 1 : 0; i < list.size(); i += 2) selection.push_back(list[i]);
    return pass == 0 ? ReverseStrings(selection) : selection;
}

TPageList ReverseStrings(const TPageList& list) { return TPageList(list.rbegin(), list.rend()); }

}  // namespace kalv
