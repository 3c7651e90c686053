// Word documents (.docx, .doc, .rtf, .odt): LibreOffice turns the document into
// PDF when the print file is made, and its pages print through the PDF path at
// their own size on the job's printer. The user's default printer is never
// touched.
#pragma once

#include "jobs/ConvertedPdf.h"
#include "jobs/FileBase.h"

#include <cstdint>

namespace kalv {

// "range", "manual_duplex", "reverse", "duplex_message" and "password".
class TJobFileDOCInfo : public TJobFileInfoDuplexable {
public:
    bool SupportsPassword() const override { return true; }
    std::unique_ptr<TFileBase> CreatePrintFile(TPrinter& printer) override;
};

class TFileWDOC : public TFileBase {
public:
    // Converts the document; throws EOfficeMissing, EOfficeConversion (a wrong
    // password among them) or EJobDiskSpace.
    TFileWDOC(std::string path, TPrinter& printer, TJobFileDOCInfo& fileInfo);

    // The listed pages as one document; nothing for an empty list.
    std::uint32_t PrintPages(const TPageList& pages) override;
    // The pages of the document as LibreOffice lays it out.
    std::int32_t GetPageCount() override { return pageCount_; }

private:
    TConvertedPdf pdf_;
    std::int32_t pageCount_ = 0;
};

}  // namespace kalv
