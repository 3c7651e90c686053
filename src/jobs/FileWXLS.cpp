/*
 * Converts the chosen sheets of a workbook to one PDF in the constructor and keeps how many pages
 * each sheet took. Print uses those counts to turn a from-to range within each sheet into page
 * numbers of the PDF. It then hands them to PrintPages, which takes PDF page numbers as they are.
 */
#include "jobs/FileWXLS.h"

#include "jobs/OfficeConverter.h"
#include "printer/OstPrinters.h"

#include <algorithm>
#include <numeric>

namespace kalv {

namespace {

// The template holds three %s and is formatted once for each: line break, error name, reason.
std::string NotInstalledMessage(const EOfficeMissing& error) {
    std::string message = FormatPrinterMessage(kExcelNotInstalled, "\r\n");
    message = FormatPrinterMessage(message, "EOfficeMissing");
    return FormatPrinterMessage(message, error.what());
}

}  // namespace

std::unique_ptr<TFileBase> TJobFileXLSInfo::CreatePrintFile(TPrinter& printer) {
    return std::make_unique<TFileWXLS>(Path(), printer, *this);
}

TFileWXLS::TFileWXLS(std::string path, TPrinter& printer, TJobFileXLSInfo& fileInfo)
    : TFileBase(std::move(path), printer, fileInfo), info_(fileInfo), pdf_(fileInfo.Folder()) {
    TOfficeRequest request;
    request.input = Path();
    request.output = pdf_.Path();
    request.kind = TOfficeDocumentKind::Workbook;
    request.password = fileInfo.GetPassword();
    request.sheetNames = fileInfo.SheetNames();
    request.sheetIndexes = fileInfo.SheetIndexes();
    // Failures of these two kinds leave as EJobFile with the Excel wording; others pass unchanged.
    try {
        sheetPages_ = OfficeConverter().Convert(request).sheetPages;
    } catch (const EOfficeMissing& error) {
        throw EJobFile(NotInstalledMessage(error));
    } catch (const EOfficeConversion& error) {
        throw EJobFile(std::string(kExcelPrintError) + error.what());
    }
    // Printing nothing would look like success, and leave the job to be
    // looked for under a name.
    if (sheetPages_.empty()) throw EJobFile(std::string(kExcelPrintError) + std::string(kNoMatchingSheet));
    pdf_.EnsureMarginLeft();
}

std::uint32_t TFileWXLS::Print() {
    const std::int32_t pdfPages = PdfPageCount(pdf_.Path());
    // The sheets' own counts place each sheet in the PDF; a PDF that does not
    // add up to them cannot be cut into sheets.
    if (std::accumulate(sheetPages_.begin(), sheetPages_.end(), 0) != pdfPages)
        throw EJobFile(std::string(kExcelPrintError) + "the sheets' pages do not match the converted document");
    return PrintPages(SheetPageList(sheetPages_, info_.FromPage(), info_.ToPage()));
}

std::uint32_t TFileWXLS::PrintPages(const TPageList& pages) {
    return PrintConvertedPdf(Printer(), pdf_.Path(), {pages});
}

// Ranges count from 1 within each sheet. With sheets of 3 and 2 pages, fromPage 2 and toPage 0,
// the first sheet gives 2 and 3 and the second gives 3 + 2 = 5.
TPageList SheetPageList(const std::vector<std::int32_t>& sheetPages, std::int32_t fromPage, std::int32_t toPage) {
    TPageList pages;
    std::int32_t before = 0;
    for (const std::int32_t count : sheetPages) {
        const std::int32_t first = fromPage < 1 ? 1 : fromPage;
        const std::int32_t last = toPage < 1 ? count : std::min(toPage, count);
        for (std::int32_t page = first; page <= last; ++page) pages.push_back(std::to_string(before + page));
        // Grows by the sheet's full count even when the range took none of its pages, or later
        // sheets would be misplaced.
        before += count;
    }
    return pages;
}

}  // namespace kalv
