// Where a print job's files go. The job's JSON header names one of seven
// targets by its "type": three spooler targets (default, installed and
// user-picked printers) that print each file through a CUPS queue, and four
// port targets (network, parallel, serial, Bluetooth) that send each file's
// bytes unchanged, once per copy, straight to the device.
//
// Use: ParsePrinterTarget(header) once per job (it checks the header's keys);
// then per file set Copies and call Print(file, printer).
#pragma once

#include "jobs/CustomPaperSize.h"
#include "printer/OstPrinters.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kalv {

inline constexpr std::string_view kInvalidPrinterType = "ClientPrintJob parsing error: Invalid printer type";

// A failure of a target's header (Create) or of printing a file to a port
// target. Spooler failures keep their own type (EPrinter).
class EPrinterTarget : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One tray chosen for one page (1-based) by the page.
struct TRequestedPageTray {
    std::int32_t page = 0;
    std::int32_t trayIndex = -1;
    std::string trayName;
    bool operator==(const TRequestedPageTray&) const = default;
};

// What a target needs of the file it prints; the job-file description
// provides it.
class TPrintTargetFile {
public:
    virtual ~TPrintTargetFile() = default;
    // The file on disk: the job folder + the file name.
    virtual std::filesystem::path Path() const = 0;
    virtual std::string FileName() const = 0;
    virtual std::string DocumentName() const = 0;
    // Settings the installed-printer target hands on to the file's printing.
    virtual void SetCustomPaperSize(std::optional<TCustomPaperSize> size) = 0;
    virtual void SetPageTrays(const std::vector<TRequestedPageTray>& trays) = 0;
    virtual void SetTraysByPageSize(bool value) = 0;
    // Creates the file's print file on `printer`, prints its page ranges and
    // frees it, also on failure.
    virtual void PrintOn(TPrinter& printer) = 0;
};

class TClientPrintPrinterParser {
public:
    virtual ~TClientPrintPrinterParser() = default;

    // Reads and checks this target's keys; throws EPrinterTarget.
    virtual void Create(const boost::json::object& header) = 0;
    // Prints one file. Spooler targets print on `printer` (the user-picked one
    // on the process-wide printer); port targets ignore it.
    virtual void Print(TPrintTargetFile& file, TPrinter& printer) = 0;

    // The printer or port actually used; set by Print.
    const std::string& Name() const { return name_; }
    std::int32_t Copies() const { return copies_; }
    void SetCopies(std::int32_t copies) { copies_ = copies; }
    // The CUPS job of the last Print; 0 when it made none (port targets).
    std::int32_t JobId() const { return jobId_; }
    // Port targets bypass the spooler and report no job.
    virtual bool IsPortTarget() const = 0;
    // Called as soon as a spooler job starts. Targets that print on a printer
    // of their own (not the one Print is given) hook it there; the others
    // need nothing, since the caller hooks the printer it hands over.
    virtual void SetOnJobStarted(TPrinter::TJobStartedEvent /*callback*/) {}

protected:
    void SetName(std::string name) { name_ = std::move(name); }
    void SetJobId(std::int32_t id) { jobId_ = id; }

    // Typed header reads: a missing member, or one of another JSON type (a
    // number with a fraction or beyond 32 bits counts as such), gives the default.
    static std::string GetString(const boost::json::object& header, std::string_view key,
                                 const std::string& fallback = {});
    static std::int32_t GetInt(const boost::json::object& header, std::string_view key, std::int32_t fallback);
    static std::optional<std::int32_t> GetInt(const boost::json::object& header, std::string_view key);
    static bool GetBool(const boost::json::object& header, std::string_view key, bool fallback);

    // Sends the file `copies` times, each time from its first byte, in chunks
    // of at most `chunkSize` bytes; `send` must take a whole chunk or throw.
    // A file that cannot be read throws EPrinterTarget.
    static void SendFileCopies(const std::filesystem::path& path, std::int32_t copies, std::size_t chunkSize,
                               const std::function<void(const char* data, std::size_t size)>& send);

private:
    friend std::unique_ptr<TClientPrintPrinterParser> ParsePrinterTarget(const boost::json::object& header);

    std::string name_;
    std::int32_t copies_ = 1;
    std::int32_t jobId_ = 0;
};

// The target of a job header's "type" (0 to 6), created from the header;
// throws EPrinterTarget kInvalidPrinterType for a missing or unknown type,
// or the target's own message for its keys.
std::unique_ptr<TClientPrintPrinterParser> ParsePrinterTarget(const boost::json::object& header);

}  // namespace kalv
