// Files this system does not lay out itself: the original file goes to the
// print system, which tells its type from its content and filters it for the
// printer ("auto-typing"). The job is made before Print returns, so its id is
// known. Office documents given this way (file type 2, or an office extension
// without a file type) are printed whole by LibreOffice as Word and Excel
// documents are, since the print system cannot read them.
#pragma once

#include "jobs/FileBase.h"

namespace kalv {

class TJobFileGenericInfo : public TJobFileInfo {
public:
    std::unique_ptr<TFileBase> CreatePrintFile(TPrinter& printer) override;
};

class TJobFileDocumentGenericInfo : public TJobFileInfo {
public:
    std::unique_ptr<TFileBase> CreatePrintFile(TPrinter& printer) override;
};

class TFileGeneric : public TFileBase {
public:
    using TFileBase::TFileBase;

    // The whole file as one document with the printer's copies; its job id.
    std::uint32_t Print() override;
    std::uint32_t PrintPages(const TPageList& pages) override;
    // The file counts as one page, whatever it holds.
    std::int32_t GetPageCount() override { return 1; }
};

class TFileDocumentGeneric : public TFileGeneric {
public:
    using TFileGeneric::TFileGeneric;

    // An office document: every page, converted; any other file as TFileGeneric.
    std::uint32_t Print() override;
};

}  // namespace kalv
