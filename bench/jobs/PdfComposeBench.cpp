// A PDF file through kalv's PDF path into a private cupsd: a 36-page
// text-and-vector document made here with cairo, printed with fit, a quarter
// turn and a range, timed until the job is in CUPS with its whole document,
// and its spooled size; beside the floor, the same file sent to the same queue
// as it is, in the same run. Then a 12-megapixel JPEG photo (made with
// ImageMagick) printed as an image file. Each drawn file is printed as the
// service prints it, through the renderer (a sandboxed process of its own),
// and, for comparison, drawn inside this process as the service did before.
//
//   kalv_pdf_compose_bench [--base DIR] [--runs N] [--queue NAME]
#include "jobs/FilePDF.h"
#include "jobs/RenderedPrint.h"
#include "jobs/JobFileInfoFactory.h"
#include "printer/OSPrinters.h"
#include "support/PrivateCups.h"

#include <boost/json/parse.hpp>
#include <cairo-pdf.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace kalv;
namespace fs = std::filesystem;

namespace {

using TClock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double MsSince(TClock::time_point start) {
    return std::chrono::duration<double, std::milli>(TClock::now() - start).count();
}

// Paragraphs of text and a chart of strokes and fills on each page.
void WriteFixture(const fs::path& path, int pages) {
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595, 842);
    cairo_t* cr = cairo_create(surface);
    for (int page = 1; page <= pages; ++page) {
        cairo_select_font_face(cr, "serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr, 20);
        cairo_move_to(cr, 50, 60);
        cairo_show_text(cr, ("Quarterly report, page " + std::to_string(page)).c_str());
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, 9);
        for (int line = 0; line < 52; ++line) {
            std::ostringstream text;
            text << "Line " << line + 1 << " of page " << page
                 << ": the shipment of " << (page * 37 + line * 11) % 997
                 << " units reached the warehouse on schedule, with " << (line * 13 + page) % 89 << " returns.";
            cairo_move_to(cr, 50, 80 + line * 9.5);
            cairo_show_text(cr, text.str().c_str());
        }
        for (int bar = 0; bar < 200; ++bar) {
            cairo_set_source_rgb(cr, (bar % 7) / 7.0, (bar % 5) / 5.0, 0.6);
            const double height = 20 + (bar * 37 + page * 17) % 250;
            cairo_rectangle(cr, 50 + bar * 2, 800 - height, 1.5, height);
            cairo_fill(cr);
        }
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_set_line_width(cr, 0.8);
        cairo_move_to(cr, 50, 700);
        for (int point = 0; point < 1000; ++point)
            cairo_line_to(cr, 50 + point * 0.4, 700 - ((point * point + page) % 90) * 0.7);
        cairo_stroke(cr);
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

struct TResult {
    double ms = 0;
    std::uint64_t bytes = 0;
};

constexpr const char* kPdfDescription =
    R"({"file_name": "doc36.pdf", "copies": 1, "file_type": 5, "sizing": 1, "rotation": 1, "range": "2-35"})";
constexpr const char* kPhotoDescription = R"({"file_name": "photo12mp.jpg", "copies": 1, "file_type": 0})";

// A file as a page describes it, printed through the renderer (as the
// service does) or drawn in this process (as it did before).
TResult PrintDrawnFile(const fs::path& folder, const std::string& queue, const char* description, bool renderer) {
    TCupsPrinter printer;
    printer.SetPrinter(queue);
    std::uint64_t sent = 0;
    printer.SetOnJobSent([&](std::int32_t, std::uint64_t bytes) { sent += bytes; });
    auto info = TJobFileInfoFactory().JobFileInfoFromJson(boost::json::parse(description).as_object());
    info->SetFolder(folder.string() + "/");
    const auto start = TClock::now();
    if (renderer) {
        PrintThroughRenderer(*info, printer);
    } else {
        PrintPageRanges(*info->CreatePrintFile(printer));
    }
    return {MsSince(start), sent};
}

void PrintFigures(const char* what, const std::vector<double>& before, const std::vector<double>& now,
                  std::uint64_t bytes) {
    std::printf("%s: median %.1f ms to the job in CUPS through the renderer (drawn in-process, as before: "
                "%.1f ms), spooled %llu bytes\n",
                what, Median(now), Median(before), static_cast<unsigned long long>(bytes));
}

TResult SendAsItIs(const std::string& data, const std::string& queue) {
    TCupsPrinter printer;
    printer.SetPrinter(queue);
    printer.SetRawMode(true);
    const auto start = TClock::now();
    printer.BeginDoc();
    std::size_t written = 0;
    printer.Write(data.data(), data.size(), written);
    printer.EndDoc();
    return {MsSince(start), written};
}

}  // namespace

int main(int argc, char** argv) {
    std::string base = (fs::temp_directory_path() / "kalv-pdf-bench").string();
    std::string queue = "capture";
    int runs = 15;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--base")) base = argv[i + 1];
        if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--queue")) queue = argv[i + 1];
    }
    spdlog::set_level(spdlog::level::warn);
    test::TPrivateCups cups(base);
    setenv("CUPS_SERVER", cups.Server().c_str(), 1);
    const fs::path folder = fs::path(base) / "pdf-bench";
    fs::create_directories(folder);
    WriteFixture(folder / "doc36.pdf", 36);
    std::ifstream in(folder / "doc36.pdf", std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("input: 36 pages, %zu bytes (%.0f KB)\n", input.size(), input.size() / 1024.0);

    const int made = std::system(("convert -seed 7 -size 800x600 plasma:fractal -resize 4000x3000! -quality 90 " +
                                  (folder / "photo12mp.jpg").string())
                                     .c_str());
    if (made != 0) std::printf("could not make the 12 MP photo with ImageMagick's convert\n");

    // The first of each pays for the queue's first look-up.
    PrintDrawnFile(folder, queue, kPdfDescription, true);
    SendAsItIs(input, queue);
    std::vector<double> pdfBefore, pdfNow, photoBefore, photoNow, floorTimes;
    std::uint64_t pdfBytes = 0, photoBytes = 0;
    for (int run = 0; run < runs; ++run) {
        pdfBefore.push_back(PrintDrawnFile(folder, queue, kPdfDescription, false).ms);
        const TResult composed = PrintDrawnFile(folder, queue, kPdfDescription, true);
        pdfNow.push_back(composed.ms);
        pdfBytes = composed.bytes;
        floorTimes.push_back(SendAsItIs(input, queue).ms);
        if (made != 0) continue;
        photoBefore.push_back(PrintDrawnFile(folder, queue, kPhotoDescription, false).ms);
        const TResult photo = PrintDrawnFile(folder, queue, kPhotoDescription, true);
        photoNow.push_back(photo.ms);
        photoBytes = photo.bytes;
    }
    PrintFigures("PDF path (36 pages; fit, quarter turn, pages 2-35)", pdfBefore, pdfNow, pdfBytes);
    std::printf("floor (the same PDF sent as it is): median %.1f ms, %zu bytes\n", Median(floorTimes), input.size());
    if (made == 0) PrintFigures("12 MP JPEG photo", photoBefore, photoNow, photoBytes);
    std::printf("runs: %d each, interleaved; machine load %s", runs, [] {
        std::ifstream load("/proc/loadavg");
        std::string line;
        std::getline(load, line);
        return (line + "\n");
    }().c_str());
    return 0;
}
