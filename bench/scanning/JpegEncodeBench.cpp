// The cost of one scanned page's JPEG encoding, the conversion step of a
// JPEG or PDF scan job: FreeImage's encoder (which turns every row into RGB
// order first) beside libjpeg-turbo fed FreeImage's own order, on the same
// A4 colour page at 300 dpi, interleaved, median of the runs.
//
//   kalv_scan_jpeg_bench [RUNS]
#include <FreeImage.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
        BYTE* line = FreeImage_GetScanLine(page.get(), y);
        for (int x = 0; x < width; ++x) {
            noise = noise * 1103515245u + 12345u;
            const int grain = static_cast<int>((noise >> 16) & 15);
            line[x * 3 + FI_RGBA_RED] = static_cast<BYTE>((x / 8 + grain) & 255);
            line[x * 3 + FI_RGBA_GREEN] = static_cast<BYTE>((y / 8 + grain) & 255);
            line[x * 3 + FI_RGBA_BLUE] = static_cast<BYTE>(((x + y) / 16 + grain) & 255);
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

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const TBitmap page = TestPage(2480, 3508);
    std::vector<double> freeImage, turbo;
    std::size_t sizes[2] = {};
    for (int i = 0; i < runs; ++i) {
        freeImage.push_back(Milliseconds([&] { sizes[0] = kalv::scanning::SaveImage(page.get(), FIF_JPEG, 75).size(); }));
        turbo.push_back(Milliseconds([&] { sizes[1] = kalv::scanning::EncodeJpeg(page.get(), 75).size(); }));
    }
    std::printf("A4 colour page at 300 dpi, quality 75, median of %d runs\n", runs);
    std::printf("FreeImage: %.1f ms (%zu bytes)\n", Median(freeImage), sizes[0]);
    std::printf("libjpeg-turbo in FreeImage's order: %.1f ms (%zu bytes)\n", Median(turbo), sizes[1]);
    return 0;
}
