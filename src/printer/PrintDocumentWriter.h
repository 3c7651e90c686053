// Where a drawn document's pages become the bytes of a print job. A page is
// drawn on the canvas, or taken from a page of a PDF file placed with a
// transform; the writer turns the sequence into one PDF and hands its bytes to
// a sink as they are produced.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

namespace kalv {

class TPdfSourceDocument;

// Where a page of a PDF file goes on the open page: the affine transform from
// the source page's user space to the output page, in points with the origin
// at the top left (cairo's matrix order: xx, yx, xy, yy, x0, y0). The page
// comes from `document` when it is set (a file opened once, with its password),
// else from `file`.
struct TPdfPagePlacement {
    TPdfPagePlacement() = default;
    TPdfPagePlacement(std::filesystem::path fileValue, int pageIndexValue, cairo_matrix_t transformValue,
                      std::shared_ptr<TPdfSourceDocument> documentValue = nullptr)
        : file(std::move(fileValue)),
          pageIndex(pageIndexValue),
          transform(transformValue),
          document(std::move(documentValue)) {}

    std::filesystem::path file;
    int pageIndex = 0;  // 0-based
    cairo_matrix_t transform{1, 0, 0, 1, 0, 0};
    std::shared_ptr<TPdfSourceDocument> document;
};

// Receives the document's bytes in order; false stops the document.
using TByteSink = std::function<bool(const unsigned char* data, std::size_t length)>;

class TPrintDocumentWriter {
public:
    virtual ~TPrintDocumentWriter() = default;

    // Opens a page of the given size in points and gives the context its canvas
    // content is drawn on (user space in points, origin top left).
    virtual cairo_t* BeginPage(double widthPt, double heightPt) = 0;
    virtual void PlacePdfPage(const TPdfPagePlacement& placement) = 0;
    virtual void EndPage() = 0;
    // Delivers the rest of the document to the sink; throws EPrinter when the
    // document could not be produced or the sink refused bytes.
    virtual void Finish() = 0;
};

using TDocumentWriterFactory = std::function<std::unique_ptr<TPrintDocumentWriter>(TByteSink sink)>;

// Streams canvas pages as a cairo PDF straight into the sink, page by page.
// Pages from PDF files need a composing writer and are refused here.
class TCairoPdfWriter : public TPrintDocumentWriter {
public:
    explicit TCairoPdfWriter(TByteSink sink);
    ~TCairoPdfWriter() override;

    cairo_t* BeginPage(double widthPt, double heightPt) override;
    void PlacePdfPage(const TPdfPagePlacement& placement) override;
    void EndPage() override;
    void Finish() override;

private:
    static cairo_status_t WriteToSink(void* closure, const unsigned char* data, unsigned int length);
    void ThrowIfFailed(const char* phase);

    TByteSink sink_;
    bool sinkFailed_ = false;
    cairo_surface_t* surface_ = nullptr;
    cairo_t* cr_ = nullptr;
    bool finished_ = false;
};

// The default factory: a TCairoPdfWriter.
std::unique_ptr<TPrintDocumentWriter> MakeCairoPdfWriter(TByteSink sink);

// A document made elsewhere (the renderer's, see jobs/RenderSandbox.h): its
// file goes to the sink as it is when the document ends. The pages the
// printer opens meanwhile draw on nothing; pages of PDF files are refused.
class TStoredPdfWriter : public TPrintDocumentWriter {
public:
    TStoredPdfWriter(TByteSink sink, std::filesystem::path file);
    ~TStoredPdfWriter() override;

    cairo_t* BeginPage(double widthPt, double heightPt) override;
    void PlacePdfPage(const TPdfPagePlacement& placement) override;
    void EndPage() override {}
    void Finish() override;

private:
    TByteSink sink_;
    std::filesystem::path file_;
    cairo_surface_t* nothing_ = nullptr;
    cairo_t* cr_ = nullptr;
};

// A factory of TStoredPdfWriter for one file.
TDocumentWriterFactory StoredPdfWriterFactory(std::filesystem::path file);

}  // namespace kalv
