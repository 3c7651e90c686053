// Excel workbooks (.xlsx, .xls): LibreOffice turns the chosen sheets into PDF,
// each sheet whole (print areas set in the workbook are ignored), and their
// pages print through the PDF path at their own size on the job's printer.
// The user's default printer is never touched.
#pragma once

#include "jobs/ConvertedPdf.h"
#include "jobs/FileBase.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kalv {

inline constexpr std::string_view kExcelPrintError = "Error on printing Excel sheet: ";
inline constexpr std::string_view kNoMatchingSheet = "no sheet of the workbook matches sheet_names or sheet_indexes";
inline constexpr std::string_view kExcelNotInstalled = "Microsoft Excel seems not to be installed in this machine. %s %s: %s";

// "from_page", "to_page", "sheet_names", "sheet_indexes" and "password".
class TJobFileXLSInfo : public TJobFileInfo {
public:
    bool SupportsPassword() const override { return true; }
    std::unique_ptr<TFileBase> CreatePrintFile(TPrinter& printer) override;

    // Below 1: not given.
    std::int32_t FromPage() const { return fromPage_; }
    void SetFromPage(std::int32_t value) { fromPage_ = value; }
    std::int32_t ToPage() const { return toPage_; }
    void SetToPage(std::int32_t value) { toPage_ = value; }
    // Compared without regard to case.
    const std::vector<std::string>& SheetNames() const { return sheetNames_; }
    void SetSheetNames(std::vector<std::string> value) { sheetNames_ = std::move(value); }
    // 1 is the first sheet.
    const std::vector<std::int32_t>& SheetIndexes() const { return sheetIndexes_; }
    void SetSheetIndexes(std::vector<std::int32_t> value) { sheetIndexes_ = std::move(value); }

private:
    std::int32_t fromPage_ = 0;
    std::int32_t toPage_ = 0;
    std::vector<std::string> sheetNames_;
    std::vector<std::int32_t> sheetIndexes_;
};

class TFileWXLS : public TFileBase {
public:
    // Converts the chosen sheets. Throws EJobFile with kExcelPrintError and
    // LibreOffice's words, kExcelNotInstalled without LibreOffice, or
    // EJobDiskSpace.
    TFileWXLS(std::string path, TPrinter& printer, TJobFileXLSInfo& fileInfo);

    // The chosen sheets, each from its from-page to its to-page, as one
    // document; 0 and nothing printed when no sheet was chosen.
    std::uint32_t Print() override;
    std::uint32_t PrintPages(const TPageList& pages) override;
    // A workbook counts as one page.
    std::int32_t GetPageCount() override { return 1; }

private:
    TJobFileXLSInfo& info_;
    TConvertedPdf pdf_;
    std::vector<std::int32_t> sheetPages_;
};

// The pages of the converted PDF to print, for sheets of sheetPages pages one
// after the other: of each sheet its pages fromPage to toPage (below 1: its
// first and its last).
TPageList SheetPageList(const std::vector<std::int32_t>& sheetPages, std::int32_t fromPage, std::int32_t toPage);

}  // namespace kalv
