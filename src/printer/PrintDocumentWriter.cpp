/*
 * Turns printed pages into document bytes for a sink, in two ways. The cairo writer draws all
 * pages through one context on a PDF surface, whose output comes back through a callback to the
 * sink; each page is a BeginPage and EndPage pair, and Finish flushes what remains. The stored
 * writer lets pages draw on an empty surface and copies a ready file to the sink in Finish. Both
 * refuse placed PDF pages.
 */
#include "printer/PrintDocumentWriter.h"

#include "printer/OstPrinters.h"

#include <cairo-pdf.h>

#include <fstream>
#include <string>

namespace kalv {

TCairoPdfWriter::TCairoPdfWriter(TByteSink sink) : sink_(std::move(sink)) {
    // The first page's size is set in BeginPage; cairo writes nothing until then.
    surface_ = cairo_pdf_surface_create_for_stream(&TCairoPdfWriter::WriteToSink, this, 595, 842);
    ThrowIfFailed("create");
}

// Destroying an unfinished surface makes cairo write its remaining bytes through WriteToSink, so
// this has to happen while sink_ is still alive.
TCairoPdfWriter::~TCairoPdfWriter() {
    if (cr_) cairo_destroy(cr_);
    if (surface_) cairo_surface_destroy(surface_);
}

// A refusal is remembered, so the sink is not called again after it has returned false.
cairo_status_t TCairoPdfWriter::WriteToSink(void* closure, const unsigned char* data, unsigned int length) {
    auto* self = static_cast<TCairoPdfWriter*>(closure);
    if (self->sinkFailed_ || !self->sink_(data, length)) {
        self->sinkFailed_ = true;
        return CAIRO_STATUS_WRITE_ERROR;
    }
    return CAIRO_STATUS_SUCCESS;
}

cairo_t* TCairoPdfWriter::BeginPage(double widthPt, double heightPt) {
    if (!cr_) cr_ = cairo_create(surface_);
    // Applies to the page about to be drawn: nothing has been drawn since the last show_page.
    cairo_pdf_surface_set_size(surface_, widthPt, heightPt);
    // Paired with the restore in EndPage: the context is shared by all pages, and a scale or clip
    // left by one would carry over to the next.
    cairo_save(cr_);
    ThrowIfFailed("page");
    return cr_;
}

void TCairoPdfWriter::PlacePdfPage(const TPdfPagePlacement&) {
    throw EPrinter("Pages from PDF files need the composing document writer");
}

void TCairoPdfWriter::EndPage() {
    cairo_restore(cr_);
    cairo_show_page(cr_);
    ThrowIfFailed("page");
}

void TCairoPdfWriter::Finish() {
    if (finished_) return;
    finished_ = true;
    // The context goes first, so ThrowIfFailed then judges by the surface alone, after cairo has
    // written the end of the PDF.
    if (cr_) {
        cairo_destroy(cr_);
        cr_ = nullptr;
    }
    cairo_surface_finish(surface_);
    ThrowIfFailed("finish");
}

void TCairoPdfWriter::ThrowIfFailed(const char* phase) {
    cairo_status_t status = cr_ ? cairo_status(cr_) : CAIRO_STATUS_SUCCESS;
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface_);
    // Tested before the cairo status, because a refused write also becomes a cairo error and would
    // be reported as a drawing failure.
    if (sinkFailed_) throw EPrinter(std::string("Unable to send the document to the printer (") + phase + ")");
    if (status != CAIRO_STATUS_SUCCESS)
        throw EPrinter(std::string("Unable to draw the document (") + phase + "): " + cairo_status_to_string(status));
}

std::unique_ptr<TPrintDocumentWriter> MakeCairoPdfWriter(TByteSink sink) {
    return std::make_unique<TCairoPdfWriter>(std::move(sink));
}

TStoredPdfWriter::TStoredPdfWriter(TByteSink sink, std::filesystem::path file)
    : sink_(std::move(sink)), file_(std::move(file)) {}

TStoredPdfWriter::~TStoredPdfWriter() {
    if (cr_) cairo_destroy(cr_);
    if (nothing_) cairo_surface_destroy(nothing_);
}

cairo_t* TStoredPdfWriter::BeginPage(double, double) {
    if (!cr_) {
        const cairo_rectangle_t none{0, 0, 0, 0};
        nothing_ = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &none);
        cr_ = cairo_create(nothing_);
    }
    return cr_;
}

void TStoredPdfWriter::PlacePdfPage(const TPdfPagePlacement&) {
    throw EPrinter("A document made elsewhere takes no pages of PDF files");
}

void TStoredPdfWriter::Finish() {
    std::ifstream in(file_, std::ios::binary);
    if (!in) throw EPrinter("Unable to read the drawn document \"" + file_.string() + "\"");
    char chunk[1 << 16];
    // A short last read sets the fail state but still delivers its bytes, so gcount decides: 70000
    // bytes arrive as 65536 and then 4464.
    while (in) {
        in.read(chunk, sizeof(chunk));
        const std::streamsize count = in.gcount();
        if (count > 0 && !sink_(reinterpret_cast<const unsigned char*>(chunk), static_cast<std::size_t>(count)))
            throw EPrinter("Unable to send the document to the printer");
    }
    if (in.bad()) throw EPrinter("Unable to read the drawn document \"" + file_.string() + "\"");
}

TDocumentWriterFactory StoredPdfWriterFactory(std::filesystem::path file) {
    // The path is copied for each writer, so the factory can be called repeatedly.
    return [file = std::move(file)](TByteSink sink) { return std::make_unique<TStoredPdfWriter>(std::move(sink), file); };
}

}  // namespace kalv
