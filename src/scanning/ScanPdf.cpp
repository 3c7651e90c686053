/*
 * Writes scanned pages into a PDF held in memory. The constructor opens a cairo surface whose
 * output is appended to bytes_ through Write, and sets the metadata. AddPage rotates and encodes
 * one image, then draws it on a page of matching size. Finish makes cairo write the rest, and only
 * then can the producer be patched into the complete bytes.
 */
#include "scanning/ScanPdf.h"

#include <cairo-pdf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <stdexcept>

#include "scanning/ScanImage.h"

namespace kalv::scanning {

namespace {

// One deleter serves both the drawing context and the surface; the overload follows the pointer's
// type.
struct TCairoDestroy {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};

std::tm LocalTime(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

std::string FormatTime(std::chrono::system_clock::time_point time, const char* format) {
    const std::tm local = LocalTime(time);
    char text[64];
    // strftime returns the number of characters written, which becomes the string's length; text
    // that does not fit in the buffer gives 0 and so an empty string.
    return std::string(text, std::strftime(text, sizeof text, format, &local));
}

// A PDF literal string's body: parentheses and backslashes escaped.
std::string PdfLiteral(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '(' || c == ')' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

using TCairoSurface = std::unique_ptr<cairo_surface_t, TCairoDestroy>;

// A one-pixel image that stands for the page's JPEG bytes: cairo puts the
// bytes into the PDF as they are (DCTDecode, the image at its own size), and
// the unit square it is drawn into is scaled to the page. Deflating the raw
// pixels instead took eight times as long, and an image of the page's size
// would cost its memory for nothing.
TCairoSurface JpegBackedImage(std::string jpeg) {
    TCairoSurface image(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1));
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error("Not enough memory to put the page into the PDF.");
    // cairo keeps the pointer and does not copy the bytes, so the string lives on the heap until
    // cairo calls the lambda to delete it. When attaching fails, cairo does not take ownership,
    // and the string is deleted by hand below.
    auto* bytes = new std::string(std::move(jpeg));
    const cairo_status_t status = cairo_surface_set_mime_data(
        image.get(), CAIRO_MIME_TYPE_JPEG, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(),
        [](void* owned) { delete static_cast<std::string*>(owned); }, bytes);
    if (status != CAIRO_STATUS_SUCCESS) {
        delete bytes;
        throw std::runtime_error(cairo_status_to_string(status));
    }
    return image;
}

}  // namespace

// The cast comes before the division to keep the fraction: 2480 pixels at 300 are 8.267 inches,
// 595.2 points, and so 595; integer division would give 8 inches and 576. The resolution must not
// be zero, which the TScanPdf constructor ensures by using 72 for anything not positive.
double PagePoints(int pixels, int resolution) {
    // Round half to even, the floating-point environment's default.
    return std::nearbyint(static_cast<double>(pixels) / resolution * 72.0);
}

std::string DefaultScanTitle(std::chrono::system_clock::time_point time) {
    return "Scan-" + FormatTime(time, "%Y-%m-%d-%H-%M-%S");
}

TScanPdf::TScanPdf(TPdfInfo info, int resolution, std::int32_t angle, int jpegQuality)
    : info_(std::move(info)), resolution_(resolution > 0 ? resolution : 72), angle_(angle), jpegQuality_(jpegQuality) {
    // The default title uses the same time as the creation date, so the two agree.
    if (info_.title.empty()) info_.title = DefaultScanTitle(info_.created);
    // cairo keeps `this` for its calls to Write, so the object must stay at its address. The size
    // given here is provisional: AddPage sets one for each page before drawing.
    surface_ = cairo_pdf_surface_create_for_stream(&TScanPdf::Write, this, 612, 792);
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error(cairo_status_to_string(cairo_surface_status(surface_)));
    cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE, info_.title.c_str());
    cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_AUTHOR, info_.author.c_str());
    cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_CREATOR, info_.creator.c_str());
    const std::string created = FormatTime(info_.created, "%Y-%m-%dT%H:%M:%S");
    cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_CREATE_DATE, created.c_str());
}

TScanPdf::~TScanPdf() {
    // Destroying an unfinished surface makes cairo finish it and call Write; bytes_ is still alive
    // in the destructor's body.
    if (surface_) cairo_surface_destroy(surface_);
}

cairo_status_t TScanPdf::Write(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<TScanPdf*>(closure)->bytes_.append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

void TScanPdf::AddPage(const TPageImage* page) {
    const TBitmap turned = Rotate(page, angle_);
    // When Rotate returns null the page is used as it is. Width and height are taken after
    // turning, so a quarter turn also swaps the sides of the PDF page.
    const TPageImage* upright = turned ? turned.get() : page;
    const int width = upright->Width();
    const int height = upright->Height();
    std::string jpeg = EncodeJpeg(upright, jpegQuality_);
    if (jpeg.empty()) throw std::runtime_error("The page could not be encoded for the PDF.");
    const TCairoSurface image = JpegBackedImage(std::move(jpeg));
    // A very small image could round to zero points: 1 pixel at 300 is 0.24. One point is the
    // least a side gets.
    const double pageWidth = std::max(1.0, PagePoints(width, resolution_));
    const double pageHeight = std::max(1.0, PagePoints(height, resolution_));
    // The size has to be set before anything is drawn on the page.
    cairo_pdf_surface_set_size(surface_, pageWidth, pageHeight);

    const std::unique_ptr<cairo_t, TCairoDestroy> cr(cairo_create(surface_));
    // The source image is one unit wide and high, so this scale stretches it over the whole page.
    cairo_scale(cr.get(), pageWidth, pageHeight);
    cairo_set_source_surface(cr.get(), image.get(), 0, 0);
    cairo_paint(cr.get());
    cairo_show_page(cr.get());
    // A cairo context keeps its first error, so this one check covers the drawing calls above.
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error(cairo_status_to_string(cairo_status(cr.get())));
    ++pages_;
}

std::string TScanPdf::Finish() {
    if (pages_ == 0) return {};
    // Finishing writes the document's closing parts through Write; bytes_ is incomplete until
    // then.
    cairo_surface_finish(surface_);
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error(cairo_status_to_string(cairo_surface_status(surface_)));
    ReplaceProducer(bytes_, info_.producer);
    return std::move(bytes_);
}

void ReplaceProducer(std::string& pdf, const std::string& producer) {
    static constexpr std::string_view kKey = "/Producer (";
    // The search runs from the end, so that the same characters in earlier page data are not taken
    // for the entry.
    const std::size_t key = pdf.rfind(kKey);
    if (key == std::string::npos) return;
    // The old text is a literal string whose parentheses are balanced.
    const std::size_t open = key + kKey.size() - 1;
    // Starts on the opening parenthesis, which makes the depth 1, and stops on its partner. In
    // "(a(b)c)" the depth goes 1, 2, 1, 0, and `close` ends at the last character.
    std::size_t close = open;
    for (int depth = 0; close < pdf.size(); ++close) {
        if (pdf[close] == '\\') {
            // Skips the escaped character, so an escaped parenthesis does not count.
            ++close;
        } else if (pdf[close] == '(') {
            ++depth;
        } else if (pdf[close] == ')' && --depth == 0) {
            break;
        }
    }
    if (close >= pdf.size()) return;
    const std::string text = "(" + PdfLiteral(producer) + ")";
    // Both parentheses count: "(abcdef)" has room for 8 characters, so a producer "xy" becomes
    // "(xy)" and four spaces.
    const std::size_t room = close + 1 - open;
    if (text.size() > room) return;
    pdf.replace(open, room, text + std::string(room - text.size(), ' '));
}

}  // namespace kalv::scanning
