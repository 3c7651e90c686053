#include "jobs/ConvertedPdf.h"

#include "jobs/DocumentSubmission.h"
#include "jobs/PdfPages.h"
#include "printer/OstPrinters.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace kalv {

namespace {

std::size_t PageIndex(const std::string& page, std::size_t pageCount) {
    std::size_t number = 0;
    const auto [end, error] = std::from_chars(page.data(), page.data() + page.size(), number);
    if (error != std::errc() || end != page.data() + page.size() || number < 1 || number > pageCount)
        throw EJobFile("The document has no page " + page);
    return number - 1;
}

}  // namespace

TConvertedPdf::TConvertedPdf(const std::string& folder) {
    std::string name = folder + "kalv-office-XXXXXX.pdf";
    // mkstemps makes the file with O_EXCL: no job file of that name is overwritten.
    const int fd = ::mkstemps(name.data(), 4);
    if (fd < 0) throw EJobFile("Cannot create a file in \"" + folder + "\". " + std::strerror(errno));
    ::close(fd);
    path_ = std::move(name);
}

TConvertedPdf::~TConvertedPdf() { ::unlink(path_.c_str()); }

void TConvertedPdf::EnsureMarginLeft() const {
    const std::string folder = path_.substr(0, path_.find_last_of('/'));
    EnsureRoomFor(ProbeDiskSpace, folder, path_.substr(path_.find_last_of('/') + 1), 0);
}

std::int32_t PdfPageCount(const std::string& pdfPath) {
    try {
        return CountPdfPages(pdfPath);
    } catch (const std::exception& error) {
        throw EJobFile("The converted document cannot be read: " + std::string(error.what()));
    }
}

TPageList AllPages(std::int32_t pageCount) {
    TPageList pages;
    for (std::int32_t page = 1; page <= pageCount; ++page) pages.push_back(std::to_string(page));
    return pages;
}

std::uint32_t PrintConvertedPdf(TPrinter& printer, const std::string& pdfPath, const TConvertedPdfOptions& options) {
    if (options.pages.empty()) return 0;
    const std::size_t pageCount = static_cast<std::size_t>(PdfPageCount(pdfPath));
    std::vector<std::size_t> indexes;
    for (const std::string& page : options.pages) indexes.push_back(PageIndex(page, pageCount));
    // On disk beside the document, not in memory: a converted document may be large.
    const TConvertedPdf selection(pdfPath.substr(0, pdfPath.find_last_of('/') + 1));
    try {
        WritePdfOfPages(pdfPath, indexes, selection.Path());
    } catch (const std::exception& error) {
        throw EJobFile("The pages of the converted document cannot be chosen: " + std::string(error.what()));
    }
    selection.EnsureMarginLeft();
    return SubmitDocumentFile(printer, selection.Path(), kFormatPdf);
}

}  // namespace kalv
