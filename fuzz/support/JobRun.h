// A print-job payload taken through what the print handlers do with it, up to
// the point where a file would go to a printer: the payload is parsed, then
// each file is written into the job folder in print order. Downloads of URL
// files are left out: they would leave the machine.
#pragma once

#include "core/OstFileStream.h"

#include <memory>

namespace kalv::fuzz {

// One job payload ("ClientPrintJob"). Parsing and file errors are answers,
// not findings; a broken promise of the parser aborts.
void RunPrintJob(std::shared_ptr<TStream> payload);

// A group payload ("ClientPrintJobGroup"): every job in turn, each parser
// freed before the next, as the group handler does.
void RunPrintJobGroup(std::shared_ptr<TStream> payload);

// Aborts unless every job folder has been removed again.
void CheckNoJobFolderLeft();

}  // namespace kalv::fuzz
