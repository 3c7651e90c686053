// The cost of one scanned page's conversion, the step a scan job adds after
// the scanner has read the page: the same A4 colour page at 300 dpi encoded
// as JPEG (quality 75), PNG and TIFF (their default compression), and made
// black and white for TIFF, beside a plain copy of its pixels as the floor;
// interleaved, median of the runs.
//
//   kalv_scan_jpeg_bench [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scanning/ScanImage.h"

namespace {

using kalv::scanning::TBitmap;

// Smooth colour areas with some grain, as a scanned document has.
TBitmap TestPage(int width, int height) {
    TBitmap page = kalv::scanning::AllocatePage(width, height, 3);
    unsigned noise = 12345;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* line = page->Row(y);
        for (int x = 0; x < width; ++x) {
            noise = noise * 1103515245u + 12345u;
            const int grain = static_cast<int>((noise >> 16) & 15);
            line[x * 3] = static_cast<std::uint8_t>((x / 8 + grain) & 255);
            line[x * 3 + 1] = static_cast<std::uint8_t>((y / 8 + grain) & 255);
            line[x * 3 + 2] = static_cast<std::uint8_t>(((x + y) / 16 + grain) & 255);
        }
    }
    return page;
}

template <class F>
double Milliseconds(F&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::size_t TiffBytes(const kalv::scanning::TPageImage* page, bool blackAndWhite) {
    kalv::scanning::TImageSteps steps;
    steps.blackAndWhite = blackAndWhite;
    kalv::scanning::TMultipageTiff tiff(steps, 0);
    tiff.AddPage(page);
    return tiff.Finish().size();
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const TBitmap page = TestPage(2480, 3508);
    const char* names[] = {"copy of the pixels (floor)", "JPEG", "PNG", "TIFF (LZW)", "TIFF black and white (G4)"};
    std::vector<double> times[5];
    std::size_t sizes[5] = {};
    for (int i = 0; i < runs; ++i) {
        times[0].push_back(Milliseconds([&] {
            const TBitmap copy = kalv::scanning::AllocatePage(page->Width(), page->Height(), 3);
            std::memcpy(copy->Row(0), page->Row(0), page->RowBytes() * static_cast<std::size_t>(page->Height()));
            sizes[0] = page->RowBytes() * static_cast<std::size_t>(page->Height());
        }));
        times[1].push_back(Milliseconds([&] { sizes[1] = kalv::scanning::EncodeJpeg(page.get(), 75).size(); }));
        times[2].push_back(Milliseconds([&] { sizes[2] = kalv::scanning::EncodePng(page.get(), 0).size(); }));
        times[3].push_back(Milliseconds([&] { sizes[3] = TiffBytes(page.get(), false); }));
        times[4].push_back(Milliseconds([&] { sizes[4] = TiffBytes(page.get(), true); }));
    }
    std::printf("A4 colour page at 300 dpi, median of %d runs\n", runs);
    for (int i = 0; i < 5; ++i) std::printf("%s: %.1f ms (%zu bytes)\n", names[i], Median(times[i]), sizes[i]);
    return 0;
}
