/*
 * Recognises an encoded image by its first bytes and decodes it into one common struct, so that
 * JPEG, PNG and TIFF results can be checked the same way. ReadBack hands the bytes to the matching
 * reader, which fills in the properties first and the pixels after them. A reader that fails may
 * therefore leave the struct half filled, and ReadBack swaps it for a blank one whose format is
 * empty. Pixel then looks samples up in the tightly packed rows the readers left, with
 * bitsPerPixel deciding how many samples make a pixel.
 */
#include "ImageReadBack.h"

#include "jobs/ImageDecoders.h"

// jpeglib.h needs FILE declared first.
#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <csetjmp>
#include <cstring>

namespace kalv::test {

namespace {

// The manager has to stay the first member: libjpeg hands back only a pointer to it, and JumpBack
// casts that pointer to the whole struct to reach the jump buffer.
struct TJpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf back;
};

// libjpeg does not expect error_exit to return, and its default one ends the process; jumping out
// turns a broken image into a plain false from ReadJpeg.
[[noreturn]] void JumpBack(j_common_ptr jpeg) { std::longjmp(reinterpret_cast<TJpegErrors*>(jpeg->err)->back, 1); }

bool ReadJpeg(std::string_view bytes, TReadBack& image) {
    jpeg_decompress_struct jpeg{};
    TJpegErrors errors{};
    jpeg.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = JumpBack;
    // Gives 0 when first called and 1 when JumpBack lands here. It comes before
    // jpeg_create_decompress because that call can already raise an error; the zeroed struct lets
    // the destroy call cope with that.
    if (setjmp(errors.back)) {
        jpeg_destroy_decompress(&jpeg);
        return false;
    }
    jpeg_create_decompress(&jpeg);
    jpeg_mem_src(&jpeg, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_read_header(&jpeg, TRUE);
    image.format = "JPEG";
    image.pages = 1;
    image.width = static_cast<int>(jpeg.image_width);
    image.height = static_cast<int>(jpeg.image_height);
    image.bitsPerPixel = jpeg.num_components * 8;
    // Unit 1 is dots per inch. With any other unit both resolutions stay 0.
    if (jpeg.density_unit == 1) image.xdpi = jpeg.X_density, image.ydpi = jpeg.Y_density;
    jpeg_start_decompress(&jpeg);
    // output_components is known only once decompression has started, so the row size cannot be
    // worked out earlier.
    const std::size_t rowBytes = static_cast<std::size_t>(image.width) * jpeg.output_components;
    image.pixels.resize(rowBytes * image.height);
    while (jpeg.output_scanline < jpeg.output_height) {
        JSAMPROW row = image.pixels.data() + rowBytes * jpeg.output_scanline;
        jpeg_read_scanlines(&jpeg, &row, 1);
    }
    jpeg_finish_decompress(&jpeg);
    jpeg_destroy_decompress(&jpeg);
    return true;
}

// Reads four bytes, most significant first; the caller checks that they exist. The first is
// widened to unsigned before the shift, since a byte of 128 or more moved up 24 bits would not fit
// a signed int.
std::uint32_t BigEndian(std::string_view bytes, std::size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return (std::uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}

bool ReadPng(std::string_view bytes, TReadBack& image) {
    // The 8-byte signature and the 25-byte IHDR chunk make 33 bytes. Within them the width starts
    // at 16 and the height at 20, so the depth is byte 24 and the colour type byte 25.
    if (bytes.size() < 33) return false;
    image.format = "PNG";
    image.pages = 1;
    const int depth = static_cast<unsigned char>(bytes[24]), colourType = static_cast<unsigned char>(bytes[25]);
    image.bitsPerPixel = colourType == PNG_COLOR_TYPE_RGB ? 3 * depth : depth;
    // After the four letters of the chunk's name come two 4-byte densities and a unit byte: 13
    // bytes that must all be there.
    if (const std::size_t phys = bytes.find("pHYs"); phys != std::string_view::npos && phys + 13 <= bytes.size()) {
        // Pixels per metre to pixels per inch: 11811 becomes 299.9994, so a 300 dpi page does not
        // come back as exactly 300.
        image.xdpi = BigEndian(bytes, phys + 4) * 0.0254;
        image.ydpi = BigEndian(bytes, phys + 8) * 0.0254;
    }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return false;
    // Must be set between the two libpng calls and before PNG_IMAGE_SIZE, which depends on it.
    // Asking for 8-bit grey makes libpng spread 1-bit pixels out to 0 and 255.
    png.format = colourType == PNG_COLOR_TYPE_RGB ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    image.width = static_cast<int>(png.width);
    image.height = static_cast<int>(png.height);
    image.pixels.resize(PNG_IMAGE_SIZE(png));
    return png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr) != 0;
}

bool ReadTiff(std::string_view bytes, TReadBack& image) {
    TTiffSource source{bytes};
    TIFF* tiff = OpenTiff(&source);
    if (!tiff) return false;
    image.format = "TIFF";
    image.pages = TIFFNumberOfDirectories(tiff);
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, samples = 0, photometric = 0;
    float xdpi = 0, ydpi = 0;
    std::uint16_t compression = 0;
    TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
    image.compression = compression;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    // The defaulted getter supplies 1 when a file leaves out this tag or the next, as TIFF allows.
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &xdpi);
    TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &ydpi);
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.bitsPerPixel = bits * samples;
    image.xdpi = xdpi;
    image.ydpi = ydpi;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * samples;
    image.pixels.resize(rowBytes * height);
    // A packed row is rounded up to whole bytes: 30 pixels of one bit need (30 + 7) / 8 = 4.
    std::vector<std::uint8_t> row(static_cast<std::size_t>((static_cast<std::uint64_t>(width) * bits * samples + 7) / 8));
    bool read = true;
    for (std::uint32_t y = 0; y < height && read; ++y) {
        read = TIFFReadScanline(tiff, row.data(), y, 0) >= 0;
        std::uint8_t* target = image.pixels.data() + rowBytes * y;
        for (std::size_t x = 0; x < rowBytes; ++x) {
            // The leftmost pixel is the highest bit: x = 10 is tested in row[1] with 0x80 >> 2 =
            // 0x20.
            const bool set = bits == 1 && (row[x / 8] & (0x80 >> (x % 8)));
            // With MINISWHITE a clear bit is white, so the meaning is flipped to keep 255 for
            // white in either case.
            const bool white = photometric == PHOTOMETRIC_MINISWHITE ? !set : set;
            target[x] = bits == 1 ? (white ? 255 : 0) : row[x];
        }
    }
    TIFFClose(tiff);
    return read;
}

}  // namespace

// The caller keeps x and y inside the image and checks that there are pixels. In a colour image 64
// wide, (8, 24) starts at (24 * 64 + 8) * 3 = 4632.
std::array<int, 3> TReadBack::Pixel(int x, int y) const {
    const std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * Channels();
    return Channels() == 3 ? std::array<int, 3>{p[0], p[1], p[2]} : std::array<int, 3>{p[0], p[0], p[0]};
}

TReadBack ReadBack(std::string_view bytes) {
    TReadBack image;
    bool read = false;
    if (bytes.substr(0, 3) == "\xFF\xD8\xFF") read = ReadJpeg(bytes, image);
    if (bytes.substr(0, 8) == "\x89PNG\r\n\x1A\n") read = ReadPng(bytes, image);
    // The length is given because these signatures contain a zero byte, at which a plain literal
    // would end.
    if (bytes.substr(0, 4) == std::string_view("II*\0", 4) || bytes.substr(0, 4) == std::string_view("MM\0*", 4))
        read = ReadTiff(bytes, image);
    if (!read) image = TReadBack{};
    return image;
}

}  // namespace kalv::test
