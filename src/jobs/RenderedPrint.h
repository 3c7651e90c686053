// Print files whose pages are drawn from the page's file (images, TIFF, text,
// PDF, file groups) are drawn by the renderer, never inside the service: the
// service reads the chosen queue's layout, has the renderer draw the file
// into PDF documents, and submits those to the queue as the documents the
// file would have printed, with their trays, job reports and duplex prompts.
#pragma once

#include "jobs/FileBase.h"

namespace kalv {

class TCupsPrinter;

// True for a description made from a page's JSON whose file is drawn.
bool DrawsInRenderer(const TJobFileInfo& info);

// Prints the file as PrintPageRanges would on `printer`, through the
// renderer. Throws EJobFile (the renderer's message, or kFileBeyondLimits) or
// EPrinter; the drawn documents are gone when it returns.
void PrintThroughRenderer(TJobFileInfo& info, TCupsPrinter& printer);

}  // namespace kalv
