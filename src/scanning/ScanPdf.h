// A PDF of scanned pages, one page per image, written with cairo as the pages
// come: each page measures the image at the scan's resolution, and the
// document carries its title, author, creator, producer and creation date.
// The images are JPEG (DCTDecode), as scanning programs write them.
#pragma once

#include "scanning/ScanImage.h"

#include <cairo.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace kalv::scanning {

struct TPdfInfo {
    std::string title;    // empty: "Scan-" and the creation time
    std::string author;
    std::string creator;
    std::string producer;
    std::chrono::system_clock::time_point created = std::chrono::system_clock::now();
};

// Points (1/72 inch) for a length in pixels at the resolution, to the
// nearest whole point, ties to even.
double PagePoints(int pixels, int resolution);

// "Scan-YYYY-MM-DD-HH-NN-SS" in local time.
std::string DefaultScanTitle(std::chrono::system_clock::time_point time);

class TScanPdf {
public:
    // Pages are stored as JPEG images of the quality given (1..100).
    TScanPdf(TPdfInfo info, int resolution, std::int32_t angle, int jpegQuality);
    ~TScanPdf();
    TScanPdf(const TScanPdf&) = delete;
    TScanPdf& operator=(const TScanPdf&) = delete;

    void AddPage(const TPageImage* page);
    // The document's bytes; empty when no page was added.
    std::string Finish();

private:
    static cairo_status_t Write(void* closure, const unsigned char* data, unsigned int length);

    TPdfInfo info_;
    int resolution_;
    std::int32_t angle_;
    int jpegQuality_;
    std::string bytes_;
    cairo_surface_t* surface_ = nullptr;
    int pages_ = 0;
};

// Puts `producer` in place of cairo's own Producer entry, keeping every byte
// offset (the cross-reference table counts them): the text is padded with
// spaces after its string. Left as it was when the text does not fit.
void ReplaceProducer(std::string& pdf, const std::string& producer);

}  // namespace kalv::scanning
