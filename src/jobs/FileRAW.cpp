#include "jobs/FileRAW.h"

#include "printer/OstPrinters.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace kalv {

namespace {

// Large raw jobs are streamed from their file once per copy rather than held in
// memory next to the payload they came in.
constexpr std::size_t kChunkSize = 1 << 20;

std::ifstream OpenForReading(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw EJobFile(FormatPrinterMessage(kCannotOpenFile, path) + std::strerror(errno));
    return file;
}

void SendFile(TPrinter& printer, std::ifstream& file, std::vector<std::uint8_t>& chunk) {
    file.clear();
    file.seekg(0);
    for (;;) {
        file.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
        const auto count = static_cast<std::size_t>(file.gcount());
        if (count == 0) break;
        WriteAllToPrinter(printer, std::span(chunk.data(), count));
    }
    if (file.bad()) throw EJobFile("Read error on the raw file");
}

}  // namespace

std::unique_ptr<TFileBase> TJobFileRAW::CreatePrintFile(TPrinter& printer) {
    return std::make_unique<TFileRAW>(Path(), printer, *this);
}

std::uint32_t TFileRAW::PrintPages(const TPageList& /*pages*/) {
    std::ifstream file = OpenForReading(Path());
    const std::int32_t copies = FileInfo().Copies();
    // A small job's buffer is its own size: most raw jobs are a few kilobytes
    // of printer commands.
    std::error_code sizeUnknown;
    const std::uintmax_t size = std::filesystem::file_size(Path(), sizeUnknown);
    if (copies <= 0 || (!sizeUnknown && size == 0)) {
        // Nothing to send. The print system takes no job without a document,
        // so none is made and none is reported: the request simply ends done,
        // as it does on a port target.
        OnJobCreated = nullptr;
        return 0;
    }
    std::vector<std::uint8_t> chunk(sizeUnknown ? kChunkSize : std::clamp<std::uintmax_t>(size, 1, kChunkSize));

    TPrinter& printer = Printer();
    printer.SetRawMode(true);
    try {
        printer.BeginDoc();
        for (std::int32_t copy = 0; copy < copies; ++copy) SendFile(printer, file, chunk);
        const std::int32_t jobId = printer.EndDoc();
        printer.SetRawMode(false);
        return static_cast<std::uint32_t>(jobId);
    } catch (...) {
        if (printer.Printing()) {
            try {
                printer.Abort();
            } catch (...) {
                // The first failure is the one worth reporting.
            }
        }
        printer.SetRawMode(false);
        throw;
    }
}

void WriteAllToPrinter(TPrinter& printer, std::span<const std::uint8_t> bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        std::size_t count = 0;
        printer.Write(bytes.data() + written, bytes.size() - written, count);
        if (count < 1) throw EJobFile(std::string(kRawWriteStalled));
        written += count;
    }
}

}  // namespace kalv
