// The pages of a PDF file, read and chosen with libqpdf. This unit is built as
// C++17 (see CMakeLists.txt), so its header holds nothing newer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kalv {

// Throws std::runtime_error with qpdf's words when the file cannot be read.
std::int32_t CountPdfPages(const std::string& path);

// Writes a new PDF file `output` of the pages of `path` at the 0-based
// indexes, in that order; an index may repeat. Throws std::runtime_error
// (qpdf's words) or std::out_of_range for an index the file does not have.
void WritePdfOfPages(const std::string& path, const std::vector<std::size_t>& pageIndexes,
                     const std::string& output);

}  // namespace kalv
