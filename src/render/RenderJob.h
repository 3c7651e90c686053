// What the renderer does with one request: makes the file's description again
// from the page's JSON, prints it with its range, order and manual duplex on
// a TRenderPrinter, and answers with the documents drawn and the steps that
// print them. A file that cannot be printed as described is an answer with
// its error; anything else escapes.
#pragma once

#include "jobs/RenderRequest.h"

namespace kalv {

TRenderAnswer RenderFile(const TRenderRequest& request);

// Draws a small text and composes the PDF made of it, in a folder of its own
// under the temporary folder (removed after): a renderer started ahead of its
// file does this while it waits, so that the libraries' code, fonts and
// lazily bound functions are ready when the file comes.
void WarmUp();

}  // namespace kalv
