/*
 * Turns a text document into PDF once, in the constructor, and prints the listed pages from that
 * PDF, so the page count is ready before anything prints.
 */
#include "jobs/FileWDOC.h"

#include "jobs/OfficeConverter.h"

namespace kalv {

std::unique_ptr<TFileBase> TJobFileDOCInfo::CreatePrintFile(TPrinter& printer) {
    return std::make_unique<TFileWDOC>(Path(), printer, *this);
}

TFileWDOC::TFileWDOC(std::string path, TPrinter& printer, TJobFileDOCInfo& fileInfo)
    : TFileBase(std::move(path), printer, fileInfo), pdf_(fileInfo.Folder()) {
    TOfficeRequest request;
    request.input = Path();
    request.output = pdf_.Path();
    request.kind = TOfficeDocumentKind::Text;
    request.password = fileInfo.GetPassword();
    OfficeConverter().Convert(request);
    pdf_.EnsureMarginLeft();
    // Must follow Convert, which writes the PDF counted here.
    pageCount_ = PdfPageCount(pdf_.Path());
}

std::uint32_t TFileWDOC::PrintPages(const TPageList& pages) {
    return PrintConvertedPdf(Printer(), pdf_.Path(), {pages});
}

}  // namespace kalv
