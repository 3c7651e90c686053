// What a print job knows about each of its files (TJobFileInfo), and the base of
// the objects that print one file on a printer (TFileBase) with the page-range
// driver that turns a description's range, reverse order and manual duplex into
// the page lists each pass prints.
#pragma once

#include "jobs/CustomPaperSize.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kalv {

class TPrinter;
class TFileBase;

inline constexpr std::string_view kInvalidPageRange = "%s: Invalid Page Range";
inline constexpr std::string_view kTooManyPages = "%s: The page range asks for more pages than one job may print";
inline constexpr int kDefaultMaxPagesPerJob = 10000;

// A file of a job that cannot be printed as described.
class EJobFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file of a job that would leave too little free space behind. The message
// names the file and its size.
class EJobDiskSpace : public EJobFile {
public:
    using EJobFile::EJobFile;
};

// --- Free space of a job folder ---
//
// A page decides how much a job writes (a small zip can expand a thousand
// times, a download has no size limit, raw data goes out once per copy), so
// every job file is checked against the free space of the job folder's file
// system before and while it is written.

// The job folder's file system as statvfs sees it for this user.
struct TDiskSpace {
    std::uint64_t available = 0;  // bytes this user may still write
    std::uint64_t total = 0;      // bytes of the whole file system
};

// Asks for the free space of a folder; throws std::system_error when it cannot.
using TDiskSpaceProbe = std::function<TDiskSpace(const std::filesystem::path& folder)>;

// statvfs over the folder.
TDiskSpace ProbeDiskSpace(const std::filesystem::path& folder);

// What a job must leave free on a file system of that size: the setting
// JobDiskMarginMB (default kDefaultJobDiskMarginMB MiB), but never more than
// kJobDiskMarginPercent of the file system, so that a small file system (a
// tmpfs /tmp) still prints.
inline constexpr int kDefaultJobDiskMarginMB = 1024;
inline constexpr std::uint64_t kJobDiskMarginPercent = 5;
std::uint64_t JobDiskMargin(std::uint64_t totalBytes);

// Throws EJobDiskSpace unless `bytes` more can be written into the folder and
// still leave the margin free. fileName is only for the message.
void EnsureRoomFor(const TDiskSpaceProbe& probe, const std::filesystem::path& folder, std::string_view fileName,
                   std::uint64_t bytes);

// Writes one job file, asking for room before every chunk. Unless Finish
// succeeds the file is deleted when the writer goes, so no partial file stays.
class TJobFileWriter {
public:
    // Creates (truncates) the file; throws EJobFile when it cannot.
    TJobFileWriter(std::filesystem::path path, TDiskSpaceProbe probe);
    ~TJobFileWriter();
    TJobFileWriter(const TJobFileWriter&) = delete;
    TJobFileWriter& operator=(const TJobFileWriter&) = delete;

    // Appends the bytes when they fit; false, with nothing written, when they
    // would not leave the margin free or the write failed. Never throws, so
    // that a C library's callback may call it; Finish reports why.
    bool Write(const char* data, std::size_t size) noexcept;
    // A stream over Write, for writers that take a std::ostream.
    std::ostream& Stream() { return stream_; }
    // Bytes written so far.
    std::uint64_t Written() const { return written_; }
    // Throws what stopped a write: EJobDiskSpace or EJobFile.
    void ThrowIfFailed() const;
    // ThrowIfFailed, then closes the file and keeps it.
    void Finish();

private:
    class TBuffer : public std::streambuf {
    public:
        explicit TBuffer(TJobFileWriter& writer) : writer_(writer) {}

    protected:
        std::streamsize xsputn(const char* data, std::streamsize count) override;
        int_type overflow(int_type c) override;

    private:
        TJobFileWriter& writer_;
    };

    std::filesystem::path path_;
    TDiskSpaceProbe probe_;
    std::ofstream file_;
    TBuffer buffer_{*this};
    std::ostream stream_{&buffer_};
    std::uint64_t written_ = 0;
    // Why a write was refused; diskSpace tells EJobDiskSpace from EJobFile.
    struct TFailure {
        bool diskSpace = false;
        std::string message;
    };
    std::optional<TFailure> failure_;
    bool kept_ = false;
};

// The tray chosen for one page: page counts from 1, trayIndex -1 means none.
struct TPageTrayItem {
    std::int32_t page = 0;
    std::int32_t trayIndex = -1;
    std::string trayName;
};
using TPageTrayArray = std::vector<TPageTrayItem>;

using TDuplexPromptEvent = std::function<void(const std::string& message)>;
using TDecryptPasswordEvent = std::function<std::string(const std::string& envelope)>;
// Job id 0 (or 0xFFFFFFFF) means the print system did not tell it.
using TJobCreatedEvent = std::function<void(std::uint32_t jobId)>;

// One file of a job: where it lies, how it is printed, and which print-file
// object prints it. The handler sets the folder and the callbacks before the
// file is printed; the installed-printer target sets the paper and tray parts.
class TJobFileInfo {
public:
    TJobFileInfo() = default;
    virtual ~TJobFileInfo();
    TJobFileInfo(const TJobFileInfo&) = delete;
    TJobFileInfo& operator=(const TJobFileInfo&) = delete;

    virtual bool SupportsPassword() const { return false; }
    // The clear password: decrypted on first use and kept. An empty result is
    // asked for again next time.
    virtual std::string GetPassword();
    // A new print-file object for Folder() + FileName() on the printer.
    virtual std::unique_ptr<TFileBase> CreatePrintFile(TPrinter& printer) = 0;

    TDuplexPromptEvent OnDuplexPrompt;
    TDecryptPasswordEvent OnDecryptPassword;
    TJobCreatedEvent OnJobCreated;

    // With a trailing "/".
    const std::string& Folder() const { return folder_; }
    void SetFolder(std::string folder) { folder_ = std::move(folder); }
    const std::string& FileName() const { return fileName_; }
    void SetFileName(std::string name) { fileName_ = std::move(name); }
    std::string Path() const { return folder_ + fileName_; }
    const std::string& DocName() const { return docName_; }
    void SetDocName(std::string name) { docName_ = std::move(name); }
    // kContentTypeUrl: the file holds {"url": ...} and is downloaded first.
    std::int32_t ContentType() const { return contentType_; }
    void SetContentType(std::int32_t value) { contentType_ = value; }
    std::int32_t Copies() const { return copies_; }
    void SetCopies(std::int32_t value) { copies_ = value; }
    // The description as the page sent it (JSON text), from which the
    // renderer makes the same description again; empty for one made here.
    const std::string& Description() const { return description_; }
    void SetDescription(std::string json) { description_ = std::move(json); }
    // As transmitted: Base64 of an encrypted envelope; empty when none.
    const std::string& Password() const { return password_; }
    void SetPassword(std::string value) { password_ = std::move(value); }

    const TCustomPaperSize* CustomPaperSize() const { return customPaperSize_.get(); }
    void SetCustomPaperSize(std::unique_ptr<TCustomPaperSize> size) { customPaperSize_ = std::move(size); }
    const TPageTrayArray& PageTrays() const { return pageTrays_; }
    void SetPageTrays(TPageTrayArray trays) { pageTrays_ = std::move(trays); }
    bool TraysByPageSize() const { return traysByPageSize_; }
    void SetTraysByPageSize(bool value) { traysByPageSize_ = value; }

private:
    std::string clearPassword_;
    std::string folder_;
    std::string fileName_;
    std::string docName_;
    std::string description_;
    std::int32_t contentType_ = 0;
    std::int32_t copies_ = 0;
    std::string password_;
    std::unique_ptr<TCustomPaperSize> customPaperSize_;
    TPageTrayArray pageTrays_;
    bool traysByPageSize_ = false;
};

// A file whose pages can be chosen, reversed and printed in two passes.
class TJobFileInfoDuplexable : public TJobFileInfo {
public:
    // Empty: every page. The page-range driver writes "1-<pages>" back into it.
    const std::string& Range() const { return range_; }
    void SetRange(std::string value) { range_ = std::move(value); }
    bool ManualDuplex() const { return manualDuplex_; }
    void SetManualDuplex(bool value) { manualDuplex_ = value; }
    // Empty: the handler's standard prompt.
    const std::string& DuplexMessage() const { return duplexMessage_; }
    void SetDuplexMessage(std::string value) { duplexMessage_ = std::move(value); }
    bool Reverse() const { return reverse_; }
    void SetReverse(bool value) { reverse_ = value; }

private:
    std::string range_;
    bool manualDuplex_ = false;
    std::string duplexMessage_;
    bool reverse_ = false;
};

// Page numbers as decimal texts, in print order; repeats allowed.
using TPageList = std::vector<std::string>;

// Prints one file of a job. Lives for that one file: created by the
// description's CreatePrintFile, printed by PrintPageRanges, then freed.
class TFileBase {
public:
    // The printer and the description must outlive the object.
    TFileBase(std::string path, TPrinter& printer, TJobFileInfo& fileInfo);
    virtual ~TFileBase();
    TFileBase(const TFileBase&) = delete;
    TFileBase& operator=(const TFileBase&) = delete;

    // Every page: "1" up to GetPageCount(), through PrintPages.
    virtual std::uint32_t Print();
    // Prints the listed 1-based pages in list order as one document where the
    // file type allows; the print system's job id, or 0 when it is not known.
    virtual std::uint32_t PrintPages(const TPageList& pages) = 0;
    virtual std::int32_t GetPageCount() = 0;

    bool HasCustomPaperSize() const;

    TDuplexPromptEvent OnDuplexPrompt;
    TJobCreatedEvent OnJobCreated;

    const std::string& Path() const { return path_; }
    TPrinter& Printer() { return printer_; }
    TJobFileInfo& FileInfo() { return fileInfo_; }
    const TCustomPaperSize* CustomPaperSize() const { return customPaperSize_; }

private:
    std::string path_;
    TPrinter& printer_;
    TJobFileInfo& fileInfo_;
    const TCustomPaperSize* customPaperSize_;
};

// Prints the file: a file without page options through Print, a duplexable one
// by its range, reverse order and manual duplex (two passes with the duplex
// prompt between them). Reports each pass's job id through OnJobCreated, 0
// when the file could not tell it (never one found by the file's name). Throws
// EJobFile (kInvalidPageRange) before printing anything for an invalid range,
// and kTooManyPages (with the bound) for one that asks for more pages than
// MaxPagesPerJob().
void PrintPageRanges(TFileBase& file);

// The pages a print job may print, repeats included: the setting
// MaxPagesPerJob, kDefaultMaxPagesPerJob when absent.
std::uint64_t MaxPagesPerJob();

// How many pages a valid range asks for, counted without listing them.
std::uint64_t PageRangeCount(std::string_view range);

// Items separated by ",", each a page "n" or a span "a-b" with a <= b, every
// page from 1 to pageCount; spaces anywhere are ignored, empty items are not.
bool IsValidPageRange(std::string_view range, std::int32_t pageCount);

// The pages of a valid range in print order. With manual duplex, pass 0 gives
// the pages at even positions last first, pass 1 those at odd positions.
TPageList ExpandPageRange(std::string_view range, bool manualDuplex, bool reverse, int pass);

TPageList ReverseStrings(const TPageList& list);

}  // namespace kalv
