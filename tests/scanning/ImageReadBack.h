// The images a scan sends, read back with libjpeg-turbo, libpng and libtiff
// so the tests can check what a page would receive: format, size, depth,
// resolution, page count and the first page's pixels.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kalv::test {

struct TReadBack {
    std::string format;  // "JPEG", "PNG", "TIFF"; empty when the bytes are none of them
    int width = 0, height = 0;
    int bitsPerPixel = 0;  // 24 colour, 8 grey, 1 black and white
    double xdpi = 0, ydpi = 0;
    int pages = 0;
    int compression = 0;  // TIFF: the first page's Compression tag
    // The first page, top row first, one byte a sample (black and white as 0 and 255).
    std::vector<std::uint8_t> pixels;

    int Channels() const { return bitsPerPixel == 24 ? 3 : 1; }
    // Red, green and blue at (x, y) from the top left; grey in all three.
    std::array<int, 3> Pixel(int x, int y) const;
};

TReadBack ReadBack(std::string_view bytes);

}  // namespace kalv::test
