// A whole file handed to the print system as one document of a given format,
// which the print system filters for the printer itself: the printer's copies,
// paper, tray and sides apply. Synchronous: the document has reached the print
// system when these return, and its job id is known.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kalv {

class TPrinter;

// The print system tells the format from the content ("auto-typing").
inline constexpr std::string_view kFormatAutoTyped = "application/octet-stream";
inline constexpr std::string_view kFormatPdf = "application/pdf";

// Sends the file's bytes as they are, streamed; the print system's job id. The printer is
// left as it was found (drawn or raw, no open document), also on failure, when
// nothing of the job stays in the print system.
std::uint32_t SubmitDocumentFile(TPrinter& printer, const std::string& path, std::string_view format);

}  // namespace kalv
