#include "jobs/ConvertedPdf.h"

#include "jobs/FilePDF.h"
#include "printer/PdfComposer.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kalv {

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
        return TPdfSourceDocument::Open(pdfPath, {})->PageCount();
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
    // The document's pages keep their own size, placed as they are drawn.
    TJobFilePDFInfo info;
    const std::size_t slash = pdfPath.find_last_of('/');
    info.SetFolder(pdfPath.substr(0, slash + 1));
    info.SetFileName(pdfPath.substr(slash + 1));
    info.Layout().sizing = kSizingRealSize;
    TFilePDF file(pdfPath, printer, info);
    return file.PrintPages(options.pages);
}

}  // namespace kalv
