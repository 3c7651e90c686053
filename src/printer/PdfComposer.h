// Pages of PDF files printed as they are drawn: never rasterised. A source file
// is opened with libqpdf; each page placed on a printed page becomes a Form
// XObject (its content bytes copied, not decoded), drawn with one matrix on a
// new page of the paper size. The page's transparency group goes with it,
// optional-content layers keep their visibility, and what lies outside the
// page's CropBox ∩ MediaBox stays cut off.
#pragma once

#include "printer/PageGeometry.h"
#include "printer/PrintDocumentWriter.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kalv {

// Why a PDF file cannot be printed, in the words pages have always been given.
inline constexpr std::string_view kPdfCannotOpen = "File not found or can't be opened";
inline constexpr std::string_view kPdfDamaged = "File is not a PDF document or is corrupted";
inline constexpr std::string_view kPdfPasswordInvalid = "Password required or invalid password";
inline constexpr std::string_view kPdfSecurityUnsupported = "Security schema is not support";
inline constexpr std::string_view kPdfPageError = "Page does not exist or data error";

// A PDF file that cannot be opened or read; the message is one of the texts above.
class EPdfDocument : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a page shows: its CropBox clipped to its MediaBox, in the page's own
// user space (points, y up), and the page's /Rotate in quarter turns clockwise.
struct TPdfPageBox {
    double left = 0, bottom = 0, right = 612, top = 792;
    int quarterTurns = 0;  // 0..3

    double Width() const { return right - left; }
    double Height() const { return top - bottom; }
    // The size as a viewer shows it, /Rotate applied.
    double DisplayedWidth() const { return quarterTurns % 2 == 0 ? Width() : Height(); }
    double DisplayedHeight() const { return quarterTurns % 2 == 0 ? Height() : Width(); }
};

struct TPdfOpenOptions {
    std::string password;
    // True: the annotations marked for printing are burnt into their pages
    // (form fields get their appearances first). False: no annotation is printed.
    bool flattenAnnotations = false;
    // True: the file is opened for each read and closed again, so that a
    // document of thousands of source files holds no descriptor for each.
    bool reopenForEachRead = false;
};

// An opened PDF file. Used by one thread at a time.
class TPdfSourceDocument {
public:
    // Throws EPdfDocument.
    static std::shared_ptr<TPdfSourceDocument> Open(const std::filesystem::path& path, const TPdfOpenOptions& options);
    static std::shared_ptr<TPdfSourceDocument> OpenMemory(std::string bytes, std::string_view description);
    ~TPdfSourceDocument();
    TPdfSourceDocument(const TPdfSourceDocument&) = delete;
    TPdfSourceDocument& operator=(const TPdfSourceDocument&) = delete;

    int PageCount() const;
    // 0-based; throws EPdfDocument (kPdfPageError) for a page out of range.
    TPdfPageBox PageBox(int pageIndex) const;

    struct TImpl;
    TImpl& Impl() const { return *impl_; }

private:
    explicit TPdfSourceDocument(std::unique_ptr<TImpl> impl);
    std::unique_ptr<TImpl> impl_;
};

// The matrix placing a page on the canvas of a printer device: the page as a
// viewer shows it (its /Rotate applied), turned a further `quarterTurns`
// clockwise, fills the box (x, y, width, height) of canvas dots (origin top
// left, y down). In cairo's order, from the page's user space.
TAffine PdfPageToBox(const TPdfPageBox& page, int quarterTurns, double x, double y, double width, double height);

// One printed page: its size and what lies on it, bottom first.
struct TComposedPage {
    double widthPt = 0, heightPt = 0;
    std::vector<TPdfPagePlacement> placements;
    // A page of canvas drawings laid over the placements, the same size; -1: none.
    int canvasPage = -1;
};

// Writes the pages as one PDF into the sink, as qpdf produces it. Throws
// EPdfDocument when a source page cannot be read, EPrinter when the sink
// refuses bytes.
void ComposePdf(const std::vector<TComposedPage>& pages, TPdfSourceDocument* canvasPages, const TByteSink& sink);

// A document writer whose pages may hold pages of PDF files. Canvas drawings
// are recorded per page and written as PDF only when a page has any; the whole
// document is composed when it is finished, so a page that cannot be read
// fails the document before its first byte reaches the sink.
class TComposingPdfWriter : public TPrintDocumentWriter {
public:
    explicit TComposingPdfWriter(TByteSink sink);
    ~TComposingPdfWriter() override;

    cairo_t* BeginPage(double widthPt, double heightPt) override;
    void PlacePdfPage(const TPdfPagePlacement& placement) override;
    void EndPage() override;
    void Finish() override;

private:
    void KeepCanvasDrawing();

    TByteSink sink_;
    std::vector<TComposedPage> pages_;
    cairo_surface_t* recording_ = nullptr;
    cairo_t* recordingContext_ = nullptr;
    // The canvas drawings of every page that has some, as one cairo PDF in memory.
    std::string canvasPdf_;
    cairo_surface_t* canvasSurface_ = nullptr;
    int canvasPages_ = 0;
    bool finished_ = false;
};

std::unique_ptr<TPrintDocumentWriter> MakeComposingPdfWriter(TByteSink sink);

}  // namespace kalv
