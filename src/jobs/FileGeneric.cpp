/*
 * Sends a file to the print system under its own path, or converts an office document and prints
 * the result. The description class picks the print file; the file name then decides on
 * conversion.
 */
#include "jobs/FileGeneric.h"

#include "jobs/ConvertedPdf.h"
#include "jobs/DocumentSubmission.h"
#include "jobs/JobFileInfoFactory.h"
#include "jobs/OfficeConverter.h"

namespace kalv {

std::unique_ptr<TFileBase> TJobFileGenericInfo::CreatePrintFile(TPrinter& printer) {
    return std::make_unique<TFileGeneric>(Path(), printer, *this);
}

std::unique_ptr<TFileBase> TJobFileDocumentGenericInfo::CreatePrintFile(TPrinter& printer) {
    return std::make_unique<TFileDocumentGeneric>(Path(), printer, *this);
}

std::uint32_t TFileGeneric::Print() { return SubmitDocumentFile(Printer(), Path(), kFormatAutoTyped); }

// Print is virtual, so an office document is converted on this path too. The list is not read:
// even an empty one prints the whole file.
std::uint32_t TFileGeneric::PrintPages(const TPageList& /*pages*/) { return Print(); }

std::uint32_t TFileDocumentGeneric::Print() {
    if (!TJobFileInfoFactory::IsOfficeDocumentExtension(FileInfo().FileName())) return TFileGeneric::Print();
    TConvertedPdf pdf(FileInfo().Folder());
    TOfficeRequest request;
    request.input = Path();
    request.output = pdf.Path();
    request.kind = TOfficeDocumentKind::Any;
    OfficeConverter().Convert(request);
    pdf.EnsureMarginLeft();
    return PrintConvertedPdf(Printer(), pdf.Path(), {AllPages(PdfPageCount(pdf.Path()))});
}

}  // namespace kalv
