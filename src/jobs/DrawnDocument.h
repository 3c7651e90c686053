// The document cycle every drawn print file shares: a file printed on its own
// begins and ends its document; one printed inside another's document (a zip
// file group) draws its pages there. A failure while drawing cancels the
// document this call began, so no partial job is left at the print system.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kalv {

class TPrinter;

// Runs drawPages inside a document; the document's job id when this call
// began it, else 0.
std::uint32_t PrintDrawnDocument(TPrinter& printer, const std::function<void()>& drawPages);

// A page of a page list (decimal digits) as a number; 0 for anything else.
std::int64_t ReadPageNumber(const std::string& page);

}  // namespace kalv
