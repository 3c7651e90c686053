/*
 * Reserves a PDF's place in the job folder, counts its pages and prints a chosen list of them. A
 * TConvertedPdf must outlive the work on its path, since its destructor deletes the file. Counting
 * goes through the renderer, and so does printing on a CUPS printer that is not yet printing;
 * otherwise TFilePDF draws onto the printer given. The renderer route describes the PDF as an
 * ordinary job file through ConvertedPdfInfo.
 */
#include "jobs/ConvertedPdf.h"

#include "jobs/FilePDF.h"
#include "jobs/JobFileInfoFactory.h"
#include "jobs/RenderSandbox.h"
#include "jobs/RenderedPrint.h"
#include "printer/OSPrinters.h"

#include <boost/json/object.hpp>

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
    // Stored only on success: when the constructor throws, the destructor does not run and there
    // is no file to remove.
    path_ = std::move(name);
}

TConvertedPdf::~TConvertedPdf() { ::unlink(path_.c_str()); }

void TConvertedPdf::EnsureMarginLeft() const {
    const std::string folder = path_.substr(0, path_.find_last_of('/'));
    // The file is already written, so 0 further bytes are asked for and just the margin is tested.
    EnsureRoomFor(ProbeDiskSpace, folder, path_.substr(path_.find_last_of('/') + 1), 0);
}

namespace {

constexpr std::string_view kConvertedUnreadable = "The converted document cannot be read: ";

// Without a slash, npos + 1 wraps to 0, giving an empty folder here and the whole path as the name
// below.
std::string FolderOf(const std::string& path) { return path.substr(0, path.find_last_of('/') + 1); }
std::string NameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The converted PDF as a PDF file of the job, printed at its own size.
std::unique_ptr<TJobFileInfo> ConvertedPdfInfo(const std::string& pdfPath, const TPageList& pages) {
    std::string range;
    for (const std::string& page : pages) range += (range.empty() ? "" : ",") + page;
    boost::json::object description{{"file_name", NameOf(pdfPath)}, {"copies", 1},
                                    {"file_type", static_cast<int>(TJobFileType::jftPDF)},
                                    {"sizing", kSizingRealSize}};
    // Pages "1", "3", "3" become "1,3,3"; with no pages the key is left out, as when PdfPageCount
    // asks about the whole file.
    if (!range.empty()) description["range"] = range;
    std::unique_ptr<TJobFileInfo> info = TJobFileInfoFactory().JobFileInfoFromJson(description);
    info->SetFolder(FolderOf(pdfPath));
    return info;
}

}  // namespace

std::int32_t PdfPageCount(const std::string& pdfPath) {
    // LibreOffice wrote the file from a page's document: it is read by the renderer too.
    const std::unique_ptr<TJobFileInfo> info = ConvertedPdfInfo(pdfPath, {});
    TRenderRequest request;
    request.description = info->Description();
    request.folder = info->Folder();
    request.fileName = info->FileName();
    request.countPages = true;
    const TRenderAnswer answer = RunRenderer(request, info->FileName());
    if (answer.error) throw EJobFile(std::string(kConvertedUnreadable) + *answer.error);
    // An answer without an error may still lack a count, which shows as a negative number.
    if (answer.pageCount < 0) throw EJobFile(std::string(kConvertedUnreadable) + "no page count");
    return answer.pageCount;
}

TPageList AllPages(std::int32_t pageCount) {
    TPageList pages;
    for (std::int32_t page = 1; page <= pageCount; ++page) pages.push_back(std::to_string(page));
    return pages;
}

std::uint32_t PrintConvertedPdf(TPrinter& printer, const std::string& pdfPath, const TConvertedPdfOptions& options) {
    // This must come first, because an empty list would leave the range out of the description and
    // no longer mean "no pages".
    if (options.pages.empty()) return 0;
    if (auto* cups = dynamic_cast<TCupsPrinter*>(&printer); cups && !printer.Printing()) {
        const std::unique_ptr<TJobFileInfo> info = ConvertedPdfInfo(pdfPath, options.pages);
        std::uint32_t firstJobId = 0;
        // Later jobs do not replace the first id, and 0 remains if no job is reported. The
        // callback refers to a local variable, so it must not be called after this function
        // returns.
        info->OnJobCreated = [&firstJobId](std::uint32_t jobId) {
            if (firstJobId == 0) firstJobId = jobId;
        };
        PrintThroughRenderer(*info, *cups);
        return firstJobId;
    }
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
