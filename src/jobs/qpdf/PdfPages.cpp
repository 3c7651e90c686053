/*
 * Counts the pages of a PDF file and writes a chosen sequence of its pages, repeats included, to a
 * new file, both through qpdf.
 */
#include "jobs/PdfPages.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <set>
#include <stdexcept>

namespace kalv {

std::int32_t CountPdfPages(const std::string& path) {
    QPDF pdf;
    pdf.processFile(path.c_str());
    return static_cast<std::int32_t>(QPDFPageDocumentHelper(pdf).getAllPages().size());
}

void WritePdfOfPages(const std::string& path, const std::vector<std::size_t>& pageIndexes,
                     const std::string& output) {
    // The pages placed in the new document still draw on this one while the writer runs, so it
    // must stay alive until write() returns.
    QPDF source;
    source.processFile(path.c_str());
    std::vector<QPDFPageObjectHelper> sourcePages = QPDFPageDocumentHelper(source).getAllPages();
    QPDF selection;
    selection.emptyPDF();
    QPDFPageDocumentHelper selectionPages(selection);
    std::set<std::size_t> placed;
    for (const std::size_t index : pageIndexes) {
        // Indexes count from 0 and the message from 1: index 5 of a five-page file reads "no page
        // 6". The throw comes before the output file is opened.
        if (index >= sourcePages.size()) throw std::out_of_range("no page " + std::to_string(index + 1));
        // A page printed twice must be two page objects in the new document.
        QPDFPageObjectHelper page =
            placed.insert(index).second ? sourcePages[index] : sourcePages[index].shallowCopyPage();
        selectionPages.addPage(page, false);
    }
    QPDFWriter writer(selection, output.c_str());
    writer.write();
}

}  // namespace kalv
