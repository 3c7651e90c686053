// What the renderer does with one request: makes the file's description again
// from the page's JSON, prints it with its range, order and manual duplex on
// a TRenderPrinter, and answers with the documents drawn and the steps that
// print them. A file that cannot be printed as described is an answer with
// its error; anything else escapes.
#pragma once

#include "jobs/RenderRequest.h"

namespace kalv {

TRenderAnswer RenderFile(const TRenderRequest& request);


}  // namespace kalv
