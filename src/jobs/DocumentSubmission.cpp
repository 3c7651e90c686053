#include "jobs/DocumentSubmission.h"

#include "jobs/FileRAW.h"
#include "printer/OstPrinters.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

namespace kalv {

namespace {

constexpr std::size_t kChunkSize = 1 << 20;

// Opens a raw document of `format`, lets `send` write it, and closes it; on
// failure the half-sent job is cancelled. The printer's mode and format come
// back as they were.
std::uint32_t SubmitDocument(TPrinter& printer, std::string_view format, const std::function<void()>& send) {
    const bool wasRaw = printer.RawMode();
    const std::string previousFormat = printer.RawDocumentFormat();
    const auto restore = [&] {
        printer.SetRawMode(wasRaw);
        printer.SetRawDocumentFormat(previousFormat);
    };
    printer.SetRawMode(true);
    printer.SetRawDocumentFormat(std::string(format));
    try {
        printer.BeginDoc();
        send();
        const std::int32_t jobId = printer.EndDoc();
        restore();
        return static_cast<std::uint32_t>(jobId);
    } catch (...) {
        if (printer.Printing()) {
            try {
                printer.Abort();
            } catch (...) {
                // The first failure is the one worth reporting.
            }
        }
        restore();
        throw;
    }
}

}  // namespace

std::uint32_t SubmitDocumentFile(TPrinter& printer, const std::string& path, std::string_view format) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw EJobFile(FormatPrinterMessage(kCannotOpenFile, path) + std::strerror(errno));
    std::vector<std::uint8_t> chunk(kChunkSize);
    return SubmitDocument(printer, format, [&] {
        while (file) {
            file.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
            const auto count = static_cast<std::size_t>(file.gcount());
            if (count > 0) WriteAllToPrinter(printer, std::span(chunk.data(), count));
        }
        if (file.bad()) throw EJobFile(FormatPrinterMessage(kCannotOpenFile, path) + "read error");
    });
}

}  // namespace kalv
