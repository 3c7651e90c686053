// What a scan job sends, built page by page as the pages are read, so only
// one raw page is held at a time: the barcodes found, and the images as the
// job asks (one JPEG or PNG per page, or one TIFF or PDF document).
#pragma once

#include <boost/json/array.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scanning/ScanImage.h"
#include "scanning/ScanJob.h"
#include "scanning/ScanPdf.h"

namespace kalv::scanning {

inline constexpr std::string_view kConversionFailed = "Scanned Image conversion failed: ";

struct TScanResult {
    // Entries of the usable barcodes; none when no page had one.
    std::optional<boost::json::array> barcodes;
    // JPEG and PNG: one image per page, in page order; TIFF and PDF: one document.
    std::vector<std::string> images;
};

// The document information of a scan's PDF: the product as its producer and creator.
TPdfInfo ScanPdfInfo(const std::string& title);

class TScanOutput {
public:
    explicit TScanOutput(const TScanJob& job);
    ~TScanOutput();
    TScanOutput(const TScanOutput&) = delete;
    TScanOutput& operator=(const TScanOutput&) = delete;

    // The page is stated at the job's resolution in the files made from it.
    // Raises "Scanned Image conversion failed: ..." when the page cannot be converted.
    void AddPage(TPageImage* page, int index);
    TScanResult Finish();

private:
    void ReadBarcodes(const TPageImage* page, int index);
    std::string EncodePage(const TPageImage* page) const;
    TImageSteps Steps() const;

    TScanJob job_;
    TScanResult result_;
    std::unique_ptr<TMultipageTiff> tiff_;
    std::unique_ptr<TScanPdf> pdf_;
};

}  // namespace kalv::scanning
