// Small PDF files made by the tests themselves (cairo for pages of text, qpdf
// for encryption), and poppler's pdftotext to read back what a page shows.
#pragma once

#include <cairo-pdf.h>
#include <cairo.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kalv::test {

// One page per text, each `widthPt` x `heightPt`, the text large at the top left.
inline void WriteTextPdf(const std::filesystem::path& path, const std::vector<std::string>& pageTexts,
                         double widthPt = 595, double heightPt = 842) {
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), widthPt, heightPt);
    cairo_t* cr = cairo_create(surface);
    for (const std::string& text : pageTexts) {
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, 24);
        cairo_move_to(cr, 40, 60);
        cairo_show_text(cr, text.c_str());
        cairo_rectangle(cr, 20, 20, widthPt - 40, heightPt - 40);
        cairo_stroke(cr);
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

// One page per entry, each its own size in points, its text at the top left.
struct TSizedPage {
    double widthPt, heightPt;
    std::string text;
};
inline void WriteSizedPdf(const std::filesystem::path& path, const std::vector<TSizedPage>& pages) {
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), pages.front().widthPt, pages.front().heightPt);
    cairo_t* cr = cairo_create(surface);
    for (const TSizedPage& page : pages) {
        cairo_pdf_surface_set_size(surface, page.widthPt, page.heightPt);
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, 18);
        cairo_move_to(cr, 20, 40);
        cairo_show_text(cr, page.text.c_str());
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

// `in` encrypted (AES-256) with the user password.
inline void EncryptPdf(const std::filesystem::path& in, const std::filesystem::path& out, const char* userPassword) {
    QPDF qpdf;
    qpdf.processFile(in.c_str());
    QPDFWriter writer(qpdf, out.c_str());
    writer.setR6EncryptionParameters(userPassword, "owner-secret", true, true, true, true, true, true, qpdf_r3p_full,
                                     true);
    writer.write();
}

inline std::string CommandOutput(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    if (!pipe) return output;
    std::array<char, 4096> buffer{};
    std::size_t read = 0;
    while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) output.append(buffer.data(), read);
    return output;
}

// What page `page` (1-based) shows as text, its whitespace trimmed.
inline std::string PdfPageText(const std::filesystem::path& path, int page) {
    const std::string number = std::to_string(page);
    std::string text = CommandOutput("pdftotext -q -f " + number + " -l " + number + " '" + path.string() + "' - 2>/dev/null");
    const auto first = text.find_first_not_of(" \r\n\t\f");
    const auto last = text.find_last_not_of(" \r\n\t\f");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// The texts of every page, in order.
inline std::vector<std::string> PdfPageTexts(const std::filesystem::path& path) {
    QPDF qpdf;
    qpdf.processFile(path.c_str());
    const int count = static_cast<int>(qpdf.getAllPages().size());
    std::vector<std::string> texts;
    for (int page = 1; page <= count; ++page) texts.push_back(PdfPageText(path, page));
    return texts;
}

}  // namespace kalv::test
