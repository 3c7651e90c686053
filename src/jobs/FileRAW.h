// The one file of a job whose data is not a zip: printer commands or a ready
// print stream, sent to the printer byte for byte as one raw document that holds
// the bytes once per copy.
#pragma once

#include "jobs/FileBase.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace kalv {

inline constexpr std::string_view kRawWriteStalled = "RAW print write stalled: printer returned 0 bytes written";
inline constexpr std::string_view kCannotOpenFile = "Cannot open file \"%s\". ";

// Made by the payload parser: folder = the job folder, file name = the raw file
// name, document name and copies from the payload's prefix. No page options.
class TJobFileRAW : public TJobFileInfo {
public:
    std::unique_ptr<TFileBase> CreatePrintFile(TPrinter& printer) override;
};

class TFileRAW : public TFileBase {
public:
    using TFileBase::TFileBase;

    // Sends the whole file, copies times, as one raw document (the page list is
    // not used); the document's job id. An empty file, or copies 0 or below,
    // make no document and no job (0, and no job reported). The printer is
    // left out of raw mode and without an open document, also when this fails.
    std::uint32_t PrintPages(const TPageList& pages) override;
    std::int32_t GetPageCount() override { return 1; }
};

// Writes every byte into the printer's open raw document; throws EJobFile
// (kRawWriteStalled) when a write takes none without saying why. A printer that
// knows why (the CUPS back end) raises its own error, which passes unchanged.
void WriteAllToPrinter(TPrinter& printer, std::span<const std::uint8_t> bytes);

}  // namespace kalv
