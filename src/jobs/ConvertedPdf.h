// What Word and Excel documents share once LibreOffice has turned them into
// PDF: the PDF's place in the job folder, its pages, and printing the chosen
// pages on the job's printer.
#pragma once

#include "jobs/FileBase.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kalv {

class TPrinter;

// A PDF file in the job folder under a name of its own (no job file can have
// it), removed when the object goes.
class TConvertedPdf {
public:
    // Reserves the name in `folder` (with a trailing "/"); throws EJobFile.
    explicit TConvertedPdf(const std::string& folder);
    ~TConvertedPdf();
    TConvertedPdf(const TConvertedPdf&) = delete;
    TConvertedPdf& operator=(const TConvertedPdf&) = delete;

    const std::string& Path() const { return path_; }
    // Throws EJobDiskSpace when the file left its folder's file system less
    // than the job margin (the converter writes it without asking).
    void EnsureMarginLeft() const;

private:
    std::string path_;
};

// The number of pages of a PDF file; throws EJobFile when it cannot be read.
std::int32_t PdfPageCount(const std::string& pdfPath);

struct TConvertedPdfOptions {
    // 1-based pages in print order; repeats allowed. Empty prints nothing.
    TPageList pages;
};

// Prints the listed pages of the PDF at their own size through the PDF path,
// on the printer with its copies, paper, tray and sides; the print system's
// job id, or 0 when there was nothing to print. Throws EJobFile for a page the
// PDF does not have, before anything is printed.
std::uint32_t PrintConvertedPdf(TPrinter& printer, const std::string& pdfPath, const TConvertedPdfOptions& options);

// Every page of a PDF of `pageCount` pages: "1" to pageCount.
TPageList AllPages(std::int32_t pageCount);

}  // namespace kalv
