// PDF files of a print job. Each listed page of the file is placed, as it is
// drawn (never rasterised), on a page of the printer's paper: real size or fit
// to the printable area, scaled, turned, centred, in shades of grey when asked,
// with the annotations meant for printing or none. A page given a tray of its
// own starts a new print job: one job per run of pages on the same tray.
#pragma once

#include "jobs/FileBase.h"
#include "jobs/PdfPageLayout.h"

#include <memory>
#include <string>

namespace kalv {

class TPdfSourceDocument;

class TJobFilePDFInfo : public TJobFileInfoDuplexable {
public:
    bool SupportsPassword() const override { return true; }
    // A TFilePDF for Path(); throws EJobFile naming the file when it cannot be opened.
    std::unique_ptr<TFileBase> CreatePrintFile(TPrinter& printer) override;

    bool Grayscale() const { return grayscale_; }
    void SetGrayscale(bool value) { grayscale_ = value; }
    bool Annotations() const { return annotations_; }
    void SetAnnotations(bool value) { annotations_ = value; }
    const TPdfLayoutOptions& Layout() const { return layout_; }
    TPdfLayoutOptions& Layout() { return layout_; }
    // True: the file holds no descriptor between reads (one of many in a
    // document, such as a group's members).
    bool ReopenForEachRead() const { return reopenForEachRead_; }
    void SetReopenForEachRead(bool value) { reopenForEachRead_ = value; }

private:
    bool grayscale_ = false;
    bool annotations_ = false;
    bool reopenForEachRead_ = false;
    TPdfLayoutOptions layout_;
};

class TFilePDF : public TFileBase {
public:
    // Opens the file with the description's password; throws EJobFile
    // "<file name>: <reason>" when it cannot.
    TFilePDF(std::string path, TPrinter& printer, TJobFilePDFInfo& fileInfo);
    ~TFilePDF() override;

    // One print job per run of pages on the same tray, or the pages added to
    // the printer's open document. Every page is read before the first job is
    // sent, so a file that fails leaves no job behind; an empty list prints
    // nothing. The first job's id (0 when the printer was already printing).
    std::uint32_t PrintPages(const TPageList& pages) override;
    std::int32_t GetPageCount() override;

private:
    struct TRun;
    void AssignTraysByPageSize();
    std::vector<TRun> SplitByTray(const std::vector<int>& pages);
    std::vector<int> PageIndexes(const TPageList& pages);
    void CheckPagesReadable(const std::vector<int>& pages);
    std::uint32_t PrintRun(const TRun& run);
    void PlacePages(const std::vector<int>& pages);
    TPrintableArea PrintableArea();
    EJobFile FileError(const std::exception& error) const;

    TJobFilePDFInfo& info_;
    std::shared_ptr<TPdfSourceDocument> document_;
};

// Makes the printer's next document one that can take pages of PDF files
// beside drawn ones. Documents are otherwise streamed as they are drawn.
void ComposePdfPagesOn(TPrinter& printer);

// Prints a PDF file on a printer as a job file describes it (range, reverse
// order, manual duplex, sizing, scale, turns, centring, grey, trays): the
// entry for any document that becomes a PDF before printing. The description's
// folder, file name and callbacks must be set; the printer selected and set
// up (paper, copies, tray). Throws EJobFile or EPrinter.
void PrintPdfFile(TPrinter& printer, TJobFilePDFInfo& info);

}  // namespace kalv
