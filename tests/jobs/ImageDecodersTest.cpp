// Image files decoded for printing: every printed format and its common
// variants (made by ImageMagick) decodes to the right pixels and resolution;
// formats that are not printed are refused by name; headers asking for
// enormous bitmaps are refused before any pixel is allocated.
#include "jobs/FileBase.h"
#include "jobs/ImageBitmap.h"
#include "jobs/ImageFormat.h"

#include "support/PrivateCups.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

namespace kalv {
namespace {

using namespace kalv::test;
namespace fs = std::filesystem;

using TRgba = std::array<int, 4>;

// Straight (not premultiplied) red, green, blue, alpha at (x, y).
TRgba PixelAt(cairo_surface_t* surface, int x, int y) {
    // Drawing may still be pending, and the memory is up to date only after a flush.
    cairo_surface_flush(surface);
    // The stride counts bytes and may include padding, so the row is found on the byte pointer
    // before the cast to pixels.
    const auto* row = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface) +
                                                             y * cairo_image_surface_get_stride(surface));
    const std::uint32_t p = row[x];
    // Expects a surface of 32 bits a pixel. Without an alpha channel the top byte means nothing,
    // so such pixels count as opaque.
    const int alpha = cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32 ? static_cast<int>(p >> 24) : 255;
    // Undoes the premultiplication: red stored as 128 under alpha 128 gives 128 * 255 / 128 = 255.
    // Alpha 0 is kept apart because it would divide by zero; its colour is lost anyway.
    auto straight = [&](unsigned value) { return alpha == 0 ? 0 : static_cast<int>(value * 255 / alpha); };
    return {straight((p >> 16) & 0xFF), straight((p >> 8) & 0xFF), straight(p & 0xFF), alpha};
}

// With a tolerance of 0 this asks for equal values.
void ExpectNear(const TRgba& actual, const TRgba& expected, int tolerance) {
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance)
            << "channel " << i << " of " << actual[0] << "," << actual[1] << "," << actual[2] << "," << actual[3];
}

// PNG's chunk checksum.
std::uint32_t Crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        // Without the cast a byte above 127 could be extended with its sign and change the upper
        // 24 bits too.
        crc ^= static_cast<unsigned char>(c);
        // Subtracting the lowest bit from 0 gives all ones when it is set and 0 when it is not.
        // The polynomial is therefore mixed in only when a one is shifted out, without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// The fatal check ends only this helper, not the test that called it. A failed conversion is
// reported with the tool's output, and the test then goes on without its file.
void Convert(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "convert");
    const TCommandResult result = RunCommand(argv);
    ASSERT_EQ(result.exitCode, 0) << result.output;
}

// Each row makes the same small picture in another format and takes it through recognition, header
// and decoding. The picture is wider than high, so swapped dimensions show, and its halves differ,
// so a mirrored or shifted row shows as well.
TEST(ImageDecodersTest, EveryPrintedFormatDecodesToItsPixels) {
    const TRgba red{255, 0, 0, 255}, blue{0, 0, 255, 255}, black{0, 0, 0, 255}, white{255, 255, 255, 255};
    struct TCase {
        const char* name;  // the output file, ImageMagick's format prefix included
        std::vector<std::string> options;
        bool mono;  // black and white halves instead of red and blue
        // The largest difference allowed in a channel. Zero asks for exact colours; the JPEG and
        // RGB565 rows leave room for loss, most of it for CMYK in JPEG.
        int tolerance;
        TImageFormat format;
    };
    const TCase cases[] = {
        {"png:a.png", {}, false, 0, TImageFormat::Png},
        {"png:a16.png", {"-depth", "16"}, false, 0, TImageFormat::Png},
        {"jpg:a.jpg", {"-quality", "100"}, false, 8, TImageFormat::Jpeg},
        {"jpg:grey.jpg", {"-colorspace", "Gray"}, true, 8, TImageFormat::Jpeg},
        {"jpg:cmyk.jpg", {"-quality", "100", "-colorspace", "CMYK"}, false, 16, TImageFormat::Jpeg},
        {"gif:a.gif", {}, false, 0, TImageFormat::Gif},
        {"gif:interlaced.gif", {"-interlace", "GIF"}, false, 0, TImageFormat::Gif},
        {"tiff:a.tif", {}, false, 0, TImageFormat::Tiff},
        {"tiff:lzw.tif", {"-compress", "LZW", "-depth", "16"}, false, 0, TImageFormat::Tiff},
        {"tiff:cmyk.tif", {"-colorspace", "CMYK", "-depth", "8"}, false, 0, TImageFormat::Tiff},
        {"tiff:g4.tif", {"-monochrome", "-compress", "Group4"}, true, 0, TImageFormat::Tiff},
        {"webp:a.webp", {"-define", "webp:lossless=true"}, false, 0, TImageFormat::WebP},
        {"bmp3:a.bmp", {}, false, 0, TImageFormat::Bmp},
        {"bmp3:palette.bmp", {"-type", "Palette"}, false, 0, TImageFormat::Bmp},
        {"bmp3:mono.bmp", {"-monochrome"}, true, 0, TImageFormat::Bmp},
        {"bmp:565.bmp", {"-define", "bmp:subtype=RGB565"}, false, 8, TImageFormat::Bmp},
        {"ppm:a.ppm", {}, false, 0, TImageFormat::Pnm},
        {"ppm:plain.ppm", {"-compress", "none"}, false, 0, TImageFormat::Pnm},
        {"ppm:a16.ppm", {"-depth", "16"}, false, 0, TImageFormat::Pnm},
        {"pgm:a.pgm", {}, true, 0, TImageFormat::Pnm},
        {"pbm:a.pbm", {}, true, 0, TImageFormat::Pnm},
        {"pbm:plain.pbm", {"-compress", "none"}, true, 0, TImageFormat::Pnm},
        {"tga:a.tga", {}, false, 0, TImageFormat::Tga},
        {"tga:rle.tga", {"-compress", "RLE"}, false, 0, TImageFormat::Tga},
        {"tga:palette.tga", {"-type", "Palette"}, false, 0, TImageFormat::Tga},
        {"tga:grey.tga", {"-colorspace", "Gray"}, true, 0, TImageFormat::Tga},
    };
    TTempDir folder;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        // The part up to the colon tells ImageMagick the format and is no part of the file name:
        // "jpg:grey.jpg" becomes grey.jpg in the folder. The prefix is put back in front of the
        // full path when the command is built.
        const fs::path path = folder / name.substr(name.find(':') + 1);
        // 8 x 4 pixels at 150 dots per inch: left half one colour, right half the other.
        std::vector<std::string> argv{"-size",
                                      "4x4",
                                      c.mono ? "xc:black" : "xc:red",
                                      c.mono ? "xc:white" : "xc:blue",
                                      "+append",
                                      "-units",
                                      "PixelsPerInch",
                                      "-density",
                                      "150"};
        // ImageMagick works through its arguments in order, so the options have to stand after the
        // picture they change and before the output name.
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(name.substr(0, name.find(':') + 1) + path.string());
        Convert(argv);
        EXPECT_EQ(ImageKindOf(path).format, c.format);
        // The header is read on its own, without decoding, and has to give the same size as the
        // decoded picture.
        const std::optional<TBitmapSize> header = ReadImageHeader(path);
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->width, 8);
        EXPECT_EQ(header->height, 4);
        TBitmapPtr image = LoadImage(path, "x");
        ASSERT_TRUE(image);
        ASSERT_EQ(cairo_image_surface_get_width(image->surface.get()), 8);
        // The halves meet between columns 3 and 4. Columns 1 and 6 lie well inside them, so
        // blurring at the border does not reach the samples.
        ExpectNear(PixelAt(image->surface.get(), 1, 1), c.mono ? black : red, c.tolerance);
        ExpectNear(PixelAt(image->surface.get(), 6, 2), c.mono ? white : blue, c.tolerance);
    }
}

TEST(ImageDecodersTest, ResolutionAndTransparencyComeThrough) {
    TTempDir folder;
    for (const char* name : {"a.png", "a.tif", "a.jpg", "a.bmp"}) {
        SCOPED_TRACE(name);
        Convert({"-size", "4x4", "xc:red", "-units", "PixelsPerInch", "-density", "300", (folder / name).string()});
        const std::optional<TBitmapSize> header = ReadImageHeader(folder / name);
        ASSERT_TRUE(header.has_value());
        // Some formats store whole pixels per metre: 300 dots per inch become 11811, which reads
        // back as 299.9994. Hence a tolerance and not equality.
        EXPECT_NEAR(header->xdpi, 300, 1);
        EXPECT_NEAR(header->ydpi, 300, 1);
    }
    // Half-transparent red, premultiplied in the surface.
    for (const char* name : {"alpha.png", "alpha.webp", "alpha.tif", "alpha.gif", "alpha.tga"}) {
        SCOPED_TRACE(name);
        // A GIF pixel is either opaque or fully transparent, so half transparency cannot be
        // stored. That file is made wholly transparent and expects alpha 0 where the others expect
        // 128.
        const bool binary = std::string(name) == "alpha.gif";
        Convert({"-size", "4x4", binary ? "xc:none" : "xc:#FF000080", (folder / name).string()});
        TBitmapPtr image = LoadImage(folder / name, "x");
        ASSERT_TRUE(image);
        ASSERT_EQ(cairo_image_surface_get_format(image->surface.get()), CAIRO_FORMAT_ARGB32);
        const TRgba pixel = PixelAt(image->surface.get(), 2, 2);
        EXPECT_NEAR(pixel[3], binary ? 0 : 128, 2);
        // At alpha 0 PixelAt returns 0 for the colours, so there is no red to compare.
        if (!binary) {
            EXPECT_NEAR(pixel[0], 255, 4);
        }
    }
}

// The formats are refused in three ways that have to agree: RefuseUnprintedFormat throws with the
// format's name, IsReadableImage says no, and LoadImage returns nothing instead of throwing.
TEST(ImageDecodersTest, FormatsNotPrintedAreRefusedByName) {
    struct TCase {
        const char* file;  // ImageMagick's prefix and the file's name
        const char* named;
    };
    const TCase cases[] = {
        {"psd:a.psd", "Photoshop (PSD)"},
        {"dds:a.dds", "DirectDraw Surface (DDS)"},
        {"sgi:a.sgi", "SGI"},
        {"xbm:a.xbm", "X bitmap (XBM)"},
        {"wbmp:a.wbmp", "WBMP"},
        {"ico:a.ico", "Windows icon (ICO)"},
        {"pcx:a.pcx", "PCX"},
        {"xpm:a.xpm", "X pixmap (XPM)"},
        {"pam:a.pam", "PAM"},
        {"psd:disguised.png", "Photoshop (PSD)"},  // the content decides over the name
    };
    TTempDir folder;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = c.file;
        const fs::path path = folder / file.substr(file.find(':') + 1);
        // The prefix decides what is written, so the last row puts Photoshop data into a file
        // ending in .png.
        Convert({"-size", "4x4", "xc:red", file.substr(0, file.find(':') + 1) + path.string()});
        const TImageKind kind = ImageKindOf(path);
        EXPECT_EQ(kind.format, TImageFormat::Refused);
        EXPECT_EQ(kind.name, c.named);
        try {
            RefuseUnprintedFormat(path, "f%s");  // a name is never read as a pattern
            ADD_FAILURE() << "not refused";
        } catch (const EJobFile& error) {
            EXPECT_EQ(std::string(error.what()),
                      "f%s: " + std::string(c.named) +
                          " images cannot be printed; send JPEG, PNG, GIF, TIFF, WebP, BMP, PNM or TGA");
        }
        EXPECT_FALSE(IsReadableImage(path));
        EXPECT_FALSE(LoadImage(path, "f"));
    }
}

// Headers asking for 60000 x 60000 pixels (14 GB decoded) from a few bytes.
TEST(ImageDecodersTest, HugeHeadersAreRefusedBeforeAnyPixelIsAllocated) {
    TTempDir folder;
    Convert({"-size", "1x1", "xc:red", (folder / "small.png").string()});
    Convert({"-size", "1x1", "xc:red", (folder / "small.jpg").string()});
    std::string png = ReadFile(folder / "small.png");
    // IHDR's width and height, and the chunk's checksum made anew.
    const std::size_t ihdr = png.find("IHDR");
    // The length is needed because the first byte is zero. Width and height are each four bytes,
    // highest first, and 0xEA60 is 60000.
    const std::string huge("\x00\x00\xEA\x60\x00\x00\xEA\x60", 8);
    png.replace(ihdr + 4, 8, huge);
    // The checksum covers the chunk's type and its data, 4 + 13 = 17 bytes. With the old one the
    // file could be turned down as damaged, and the size limit would never be tested.
    const std::uint32_t crc = Crc32(png.substr(ihdr, 17));
    // Stored highest byte first, straight after those 17 bytes: the shifts are 24, 16, 8 and 0.
    for (int i = 0; i < 4; ++i) png[ihdr + 17 + i] = static_cast<char>(crc >> (24 - 8 * i));
    WriteFile(folder / "huge.png", png);
    std::string jpeg = ReadFile(folder / "small.jpg");
    // The marker of a baseline frame. Two bytes of marker, two of length and one of precision come
    // first, so height and width start at offset 5, with two bytes each.
    const std::size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    jpeg.replace(sof + 5, 4, "\xEA\x60\xEA\x60");
    WriteFile(folder / "huge.jpg", jpeg);
    // A BMP header alone, and a PNM header alone.
    std::string bmp = "BM" + std::string(8, '\0') + std::string("\x36\0\0\0\x28\0\0\0", 8) +
                      std::string("\x60\xEA\0\0\x60\xEA\0\0\x01\0\x18\0", 12) + std::string(24, '\0');
    // The string is 54 bytes long, just the headers with no pixel behind them. Its width and
    // height are stored lowest byte first, the other way round from PNG and JPEG.
    WriteFile(folder / "huge.bmp", bmp);
    // At three bytes a pixel this size needs 10.8 GB, and 16 bytes follow.
    WriteFile(folder / "huge.ppm", "P6\n60000 60000\n255\n" + std::string(16, '\0'));
    for (const char* name : {"huge.png", "huge.jpg"}) {
        SCOPED_TRACE(name);
        const std::optional<TBitmapSize> header = ReadImageHeader(folder / name);
        ASSERT_TRUE(header.has_value());
        // Reading the header succeeds and reports the true claim; the limit applies only when the
        // picture is loaded.
        EXPECT_EQ(header->width, 60000);
        try {
            LoadImage(folder / name, name);
            ADD_FAILURE() << "not refused";
        } catch (const EJobFile& error) {
            EXPECT_EQ(std::string(error.what()), std::string(name) + ": The image is too large to print");
        }
    }
    // Data too short for the size claimed: refused as damaged, nothing allocated.
    for (const char* name : {"huge.bmp", "huge.ppm"}) {
        SCOPED_TRACE(name);
        // An empty result here, not an exception: callers of LoadImage have to handle both.
        EXPECT_FALSE(LoadImage(folder / name, name));
    }
}

TEST(ImageDecodersTest, DamagedDataIsRefusedWithoutCrashing) {
    TTempDir folder;
    // The results are ignored on purpose, since a decoder may still deliver part of a damaged
    // picture. The test passes if every call returns without a crash or an exception.
    for (const char* name : {"a.png", "a.jpg", "a.gif", "a.tif", "a.webp", "a.bmp", "a.ppm", "a.tga"}) {
        SCOPED_TRACE(name);
        Convert({"-size", "64x64", "plasma:", (folder / name).string()});
        const std::string whole = ReadFile(folder / name);
        // Cut short and, separately, overwritten in the middle.
        WriteFile(folder / name, whole.substr(0, whole.size() / 2));
        (void)LoadImage(folder / name, name);
        std::string flipped = whole;
        // Inverts every seventh byte in the middle third and starts again from the whole file, not
        // the shortened one. The beginning stays intact, so the format is still recognised and the
        // decoder gets as far as the damage.
        for (std::size_t i = whole.size() / 3; i < whole.size() * 2 / 3; i += 7)
            flipped[i] = static_cast<char>(~flipped[i]);
        WriteFile(folder / name, flipped);
        (void)LoadImage(folder / name, name);
    }
}

// The surface that carries a JPEG's own data into the PDF holds one bit a
// pixel, not 32: cairo copies it once when it is released after the document.
TEST(ImageDecodersTest, AJpegTravelsOnASurfaceWithoutPixelsWorthCopying) {
    TTempDir folder;
    Convert({"-size", "4000x3000", "xc:red", (folder / "photo.jpg").string()});
    const TSurfacePtr surface = MakeJpegSurface(folder / "photo.jpg");
    ASSERT_TRUE(surface);
    EXPECT_EQ(cairo_image_surface_get_width(surface.get()), 4000);
    EXPECT_EQ(cairo_image_surface_get_height(surface.get()), 3000);
    // One bit a pixel makes 500 bytes a row, and 4 more are allowed for padding: 1,512,000 bytes
    // in all. With 32 bits a pixel it would be 48,000,000.
    EXPECT_LE(cairo_image_surface_get_stride(surface.get()) * 3000, 4000 * 3000 / 8 + 3000 * 4);
    unsigned long length = 0;
    const unsigned char* data = nullptr;
    // Cairo hands out a pointer into data the surface holds, so it is not freed here. If nothing
    // is attached the length is 0 and the comparison with the file size fails.
    cairo_surface_get_mime_data(surface.get(), CAIRO_MIME_TYPE_JPEG, &data, &length);
    EXPECT_EQ(length, fs::file_size(folder / "photo.jpg"));
    Convert({"-size", "4x4", "xc:red", (folder / "red.png").string()});
    // Other formats get no such surface, since only JPEG data can be carried this way.
    EXPECT_FALSE(MakeJpegSurface(folder / "red.png"));
}

TEST(ImageDecodersTest, TiffPagesAreReadInAnyOrderFromOnePass) {
    TTempDir folder;
    const fs::path path = folder / "pages.tif";
    Convert({"-size", "2x2", "xc:red", "xc:lime", "xc:blue", "xc:white", path.string()});
    // Opened once for all the pages read below.
    const TMultiPageImage image(path);
    ASSERT_TRUE(image.Valid());
    ASSERT_EQ(image.PageCount(), 4);
    const TRgba colours[] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
    // Starts with the last page, goes back, and asks for one page twice. A reader that can only
    // move forwards, or that gives a page away on first use, would fail.
    for (int index : {3, 0, 2, 1, 1}) {
        TBitmapPtr page = image.LoadPage(index, "pages.tif");
        ExpectNear(PixelAt(page->surface.get(), 1, 1), colours[index], 0);
    }
    // Pages count from 0, so 4 is the first index past the end. It has to throw and not return an
    // empty page.
    EXPECT_THROW(image.LoadPage(4, "pages.tif"), EJobFile);
}

}  // namespace
}  // namespace kalv
