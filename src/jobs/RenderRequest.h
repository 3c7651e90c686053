// What the service asks the renderer (program kalv-render) to draw, and what
// the renderer answers: both travel as JSON, the request on the renderer's
// standard input, the answer on its standard output. The drawn documents
// themselves are PDF files in the run's output folder.
#pragma once

#include "jobs/FileBase.h"
#include "printer/OstPrinters.h"
#include "printer/PageGeometry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kalv {

// The printer as the file's pages are laid out on it: what a drawn file asks
// of its printer, read from the selected queue before the renderer starts.
struct TRenderPrinterState {
    int xdpi = 300, ydpi = 300;
    int orientation = kPortrait;
    // The papers the queue offers (empty: the built-in ones) and the one chosen.
    std::vector<std::string> papers;
    std::string paper;
    // The chosen paper's sheet and size in hundredths of a millimetre; 0 x 0
    // when the queue names no size.
    TSheet sheet;
    std::int32_t width = 0, length = 0;
    std::vector<std::string> trays;
    std::string tray;
    // The paper each tray holds, asked of the queue only when the file picks
    // its trays by page size.
    std::vector<TBinPaper> loadedPapers;
};

struct TRenderRequest {
    // The file's description as the page sent it, as JSON text.
    std::string description;
    // The file's folder (with a trailing "/") and name.
    std::string folder;
    std::string fileName;
    // The file's clear password; empty when none.
    std::string password;
    TPageTrayArray pageTrays;
    bool traysByPageSize = false;
    // "Custom.<width>x<height>in" when the target chose a custom size.
    std::string customPaperSize;
    TRenderPrinterState printer;
    // Where the drawn documents are written.
    std::string outputFolder;
    // Only the file's page count is asked: nothing is drawn.
    bool countPages = false;
};

// One step the service takes, in order, to print what was drawn.
struct TRenderStep {
    enum class TKind { Document, JobCreated, DuplexPrompt };
    TKind kind = TKind::Document;
    // Document: a PDF file's name in the output folder, the tray it prints
    // from (empty: the printer's own) and whether it prints in shades of grey.
    std::string document;
    std::string tray;
    bool monochrome = false;
    // JobCreated: the number of the document (counting from 1) whose job was
    // created, or 0 when none is known.
    std::uint32_t documentNumber = 0;
    // DuplexPrompt: the page's message (empty: the standard one).
    std::string message;
};

struct TRenderAnswer {
    // The file could not be printed as described: the message for the page.
    std::optional<std::string> error;
    std::vector<TRenderStep> steps;
    // The file's pages, when they were asked for; -1 otherwise.
    std::int32_t pageCount = -1;
};

std::string RenderRequestToJson(const TRenderRequest& request);
// Throws std::runtime_error for a text that is not a request.
TRenderRequest RenderRequestFromJson(std::string_view text);
std::string RenderAnswerToJson(const TRenderAnswer& answer);
// Throws std::runtime_error for a text that is not an answer.
TRenderAnswer RenderAnswerFromJson(std::string_view text);

}  // namespace kalv
