/*
 * Turns the pages of one scan job into its result. The constructor picks the destination from the
 * image format: a TIFF builder, a PDF builder or, with neither, one encoded image per page.
 * AddPage states the job's resolution on the page, looks for barcodes and then hands the page to
 * that destination. Finish closes the document, if there is one, and moves the result out, so it
 * comes last and only once.
 */
#include "scanning/ScanOutput.h"

#include <stdexcept>

#include "core/AppIdentity.h"
#include "core/AppUtils.h"
#include "scanning/Barcodes.h"

namespace kalv::scanning {

TPdfInfo ScanPdfInfo(const std::string& title) {
    TPdfInfo info;
    info.title = title;
    info.author = CompanyName();
    info.creator = ProductName();
    info.producer = ProductName() + " " + GetAppVersion();
    return info;
}

TScanOutput::TScanOutput(const TScanJob& job) : job_(job) {
    // Steps() reads job_, which the initialiser list has already filled. The TIFF builder gets all
    // the steps, the PDF builder only the angle.
    if (job_.imageFormat == TImageFormat::Tiff) tiff_ = std::make_unique<TMultipageTiff>(Steps(), job_.tiffCompression);
    if (job_.imageFormat == TImageFormat::Pdf)
        pdf_ = std::make_unique<TScanPdf>(ScanPdfInfo(job_.pdfTitle), job_.resolution, job_.rotAngle,
                                          JpegQuality(job_.jpgCompressionQuality));
}

TScanOutput::~TScanOutput() = default;

// Black and white is made here, from a colour scan, for PNG and TIFF only.
TImageSteps TScanOutput::Steps() const {
    TImageSteps steps;
    steps.angle = job_.rotAngle;
    steps.blackAndWhite = job_.pixelMode == TPixelMode::BlackAndWhite && job_.imageFormat != TImageFormat::Jpg;
    steps.dither = job_.dither;
    steps.threshold = job_.threshold;
    return steps;
}

void TScanOutput::AddPage(TPageImage* page, int index) {
    if (job_.resolution > 0) page->xdpi = page->ydpi = job_.resolution;
    // Barcodes are read from the page before any rotation or thresholding done here. The call
    // stays outside the try, so its errors do not carry the conversion prefix.
    if (job_.enableDecodeBarcode) ReadBarcodes(page, index);
    try {
        if (tiff_) {
            tiff_->AddPage(page);
        } else if (pdf_) {
            pdf_->AddPage(page);
        } else {
            result_.images.push_back(EncodePage(page));
        }
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string(kConversionFailed) + error.what());
    }
}

void TScanOutput::ReadBarcodes(const TPageImage* page, int index) {
    for (const TBarcodeResult& barcode : DecodeBarcodes(page)) {
        if (!IsUsableBarcode(barcode)) continue;
        if (!result_.barcodes) result_.barcodes.emplace();
        result_.barcodes->push_back(BarcodeEntry(barcode, index));
    }
}

// One encoding at the quality asked for: a second pass at the encoder's
// default would lose it.
std::string TScanOutput::EncodePage(const TPageImage* page) const {
    const TBitmap processed = ApplySteps(page, Steps());
    // A null result means the page itself is encoded; `processed` owns the changed bitmap and must
    // outlive `ready`.
    const TPageImage* ready = processed ? processed.get() : page;
    if (job_.imageFormat == TImageFormat::Png) return EncodePng(ready, job_.pngCompression);
    return EncodeJpeg(ready, JpegQuality(job_.jpgCompressionQuality));
}

TScanResult TScanOutput::Finish() {
    try {
        if (tiff_) result_.images.push_back(tiff_->Finish());
        if (pdf_) result_.images.push_back(pdf_->Finish());
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string(kConversionFailed) + error.what());
    }
    // A member is not moved implicitly on return; without std::move the images would be copied.
    return std::move(result_);
}

}  // namespace kalv::scanning
