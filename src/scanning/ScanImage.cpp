/*
 * Turns scanned pages into image files held in memory. ApplySteps rotates first and then reduces
 * to black and white, and returns null when neither step applies, so the caller goes on with its
 * own page. EncodeJpeg and EncodePng write one page; errors inside those libraries come back by
 * longjmp and end as an empty string. TMultipageTiff runs the steps itself on each page, writes
 * through callbacks into its own buffer and throws on failure; Finish comes after the last
 * AddPage. Black-and-white pages stay at one byte a pixel until a PNG or TIFF row is packed.
 */
#include "scanning/ScanImage.h"

// jpeglib.h needs FILE declared first.
#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace kalv::scanning {

namespace {

// Any count other than 1 is taken as colour, and black and white never comes out of here.
TPixelKind KindOf(int channels) { return channels == 1 ? TPixelKind::Grey : TPixelKind::Colour; }

// The new page's pixels are unset, so a caller has to write every one of them.
TBitmap NewPageLike(const TPageImage& page, int width, int height, TPixelKind kind) {
    TBitmap made = std::make_unique<TPageImage>(width, height, kind);
    made->xdpi = page.xdpi;
    made->ydpi = page.ydpi;
    return made;
}

// The weights add up to 10000 and the 5000 rounds to the nearest: white stays 255 (2555000 /
// 10000) and pure green gives 182.
std::uint8_t Luminance(const std::uint8_t* rgb) {
    return static_cast<std::uint8_t>((rgb[0] * 2126u + rgb[1] * 7152u + rgb[2] * 722u + 5000u) / 10000u);
}

// --- Rotation ---

// Quarter turns (0 to 3) are exact: every pixel moves, none is resampled.
TBitmap RotateQuarters(const TPageImage& page, int quarters) {
    const int w = page.Width(), h = page.Height(), channels = page.Channels();
    const bool sideways = quarters % 2 == 1;
    TBitmap turned = NewPageLike(page, sideways ? h : w, sideways ? w : h, page.Kind());
    // The resolutions change places with the sides, so a page scanned at unequal xdpi and ydpi
    // keeps its physical size.
    if (sideways) std::swap(turned->xdpi, turned->ydpi);
    for (int y = 0; y < turned->Height(); ++y) {
        std::uint8_t* target = turned->Row(y);
        // After one quarter, (0, 0) reads source (w - 1, 0): the top right corner has moved to the
        // top left.
        for (int x = 0; x < turned->Width(); ++x, target += channels) {
            // The source pixel that lands on (x, y) when turning counter-clockwise.
            const int sx = quarters == 1 ? w - 1 - y : quarters == 2 ? w - 1 - x : quarters == 3 ? y : x;
            const int sy = quarters == 1 ? x : quarters == 2 ? h - 1 - y : quarters == 3 ? h - 1 - x : y;
            std::memcpy(target, page.Row(sy) + static_cast<std::size_t>(sx) * channels, channels);
        }
    }
    return turned;
}

// Any other angle: each pixel of the larger canvas is read back from the
// page, blending its four nearest pixels (black and white pages take the
// nearest, so they stay black and white).
TBitmap RotateAnyAngle(const TPageImage& page, double degrees) {
    const double radians = degrees * std::numbers::pi / 180.0;
    const double c = std::cos(radians), s = std::sin(radians);
    const int w = page.Width(), h = page.Height(), channels = page.Channels();
    // The canvas is the bounding box of the turned page: 100 x 100 at 45 degrees spans 141.42 each
    // way and gets 141 x 141 pixels.
    const int width = std::max(1, static_cast<int>(std::lround(std::abs(w * c) + std::abs(h * s))));
    const int height = std::max(1, static_cast<int>(std::lround(std::abs(w * s) + std::abs(h * c))));
    TBitmap turned = NewPageLike(page, width, height, page.Kind());
    const bool nearest = page.Kind() == TPixelKind::BlackAndWhite;
    // Reads outside the page count as 0, which makes the corners black and fades the page's edge
    // pixels into black. The check also covers the x0 + 1 and y0 + 1 reads at the last column and
    // row.
    const auto sample = [&](int x, int y, int channel) -> double {
        if (x < 0 || y < 0 || x >= w || y >= h) return 0;
        return page.Row(y)[static_cast<std::size_t>(x) * channels + channel];
    };
    for (int y = 0; y < height; ++y) {
        std::uint8_t* target = turned->Row(y);
        // Offsets are taken from the canvas centre to pixel centres, hence the 0.5 here and its
        // removal from sx and sy below.
        const double v = y + 0.5 - height / 2.0;
        for (int x = 0; x < width; ++x) {
            const double u = x + 0.5 - width / 2.0;
            // The inverse turn, from canvas to page. Going this way gives each canvas pixel
            // exactly one value, where pushing page pixels forward would leave holes.
            const double sx = u * c - v * s + w / 2.0 - 0.5;
            const double sy = u * s + v * c + h / 2.0 - 0.5;
            // A cast alone would round towards zero: sx = -0.3 must give column -1 with ax = 0.7,
            // not column 0.
            const double fx = std::floor(sx), fy = std::floor(sy);
            const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
            const double ax = sx - fx, ay = sy - fy;
            for (int channel = 0; channel < channels; ++channel) {
                double value;
                if (nearest) {
                    // One source pixel is taken whole, since a blend would give values between 0
                    // and 255 that this kind of page must not hold.
                    value = sample(static_cast<int>(std::lround(sx)), static_cast<int>(std::lround(sy)), channel);
                } else {
                    value = (sample(x0, y0, channel) * (1 - ax) + sample(x0 + 1, y0, channel) * ax) * (1 - ay) +
                            (sample(x0, y0 + 1, channel) * (1 - ax) + sample(x0 + 1, y0 + 1, channel) * ax) * ay;
                }
                target[static_cast<std::size_t>(x) * channels + channel] =
                    static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
            }
        }
    }
    return turned;
}

// --- Black and white ---

TBitmap BlackAndWhiteFrom(const TPageImage& grey) {
    return NewPageLike(grey, grey.Width(), grey.Height(), TPixelKind::BlackAndWhite);
}

// Floyd-Steinberg: each pixel's error goes on to its neighbours right and below.
TBitmap DiffuseError(const TPageImage& grey) {
    TBitmap mono = BlackAndWhiteFrom(grey);
    const int w = grey.Width();
    // Pixel x has its error in slot x + 1. The spare slot at each end takes what the first and
    // last pixels pass beyond the row, so the loop needs no edge checks.
    std::vector<int> current(static_cast<std::size_t>(w) + 2), next(static_cast<std::size_t>(w) + 2);
    for (int y = 0; y < grey.Height(); ++y) {
        // After the swap below, next still holds the errors of a row already used up.
        std::fill(next.begin(), next.end(), 0);
        const std::uint8_t* source = grey.Row(y);
        std::uint8_t* target = mono->Row(y);
        for (int x = 0; x < w; ++x) {
            // Errors are kept in sixteenths and divided only here, which loses less to rounding. A
            // first pixel of 100 turns black with error 100, and its right neighbour gets 700 / 16
            // = 43 added.
            const int wanted = source[x] + current[static_cast<std::size_t>(x) + 1] / 16;
            const int made = wanted < 128 ? 0 : 255;
            target[x] = static_cast<std::uint8_t>(made);
            // Negative when the pixel turned white: 200 gives -55, which darkens the neighbours.
            // The shares 7, 3, 5 and 1 add up to 16, so the whole error is handed on.
            const int error = wanted - made;
            current[static_cast<std::size_t>(x) + 2] += error * 7;
            next[static_cast<std::size_t>(x)] += error * 3;
            next[static_cast<std::size_t>(x) + 1] += error * 5;
            next[static_cast<std::size_t>(x) + 2] += error;
        }
        current.swap(next);
    }
    return mono;
}

// The order in which the cells of an n x n Bayer tile turn white, spread as
// far apart as they can be.
std::vector<int> BayerOrder(int n) {
    // n has to be a power of two, because the tile doubles from 1 x 1 until it reaches n; another
    // n would give a tile larger than n x n.
    std::vector<int> order{0};
    for (int size = 1; size < n; size *= 2) {
        std::vector<int> larger(static_cast<std::size_t>(size) * size * 4);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const int base = 4 * order[static_cast<std::size_t>(y) * size + x];
                const auto at = [&](int dx, int dy) -> int& {
                    return larger[static_cast<std::size_t>(y + dy * size) * (2 * size) + x + dx * size];
                };
                // Each cell becomes four, one in each quadrant, so consecutive ranks land far
                // apart. The first doubling gives the rows 0 2 and 3 1; the ranks always run from
                // 0 without gaps or repeats.
                at(0, 0) = base, at(1, 0) = base + 2, at(0, 1) = base + 3, at(1, 1) = base + 1;
            }
        order = std::move(larger);
    }
    return order;
}

// A clustered-dot tile: black grows as one round dot from the tile's centre,
// as in print halftones, so the dots survive printing and copying.
std::vector<int> ClusterOrder(int n) {
    std::vector<int> cells(static_cast<std::size_t>(n) * n);
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<int>(i);
    const auto distance = [n](int cell) {
        // Squared distance from the tile's centre to the cell's centre. The angle orders cells at
        // equal distance, so the dot grows around its rim step by step.
        const double dx = cell % n + 0.5 - n / 2.0, dy = cell / n + 0.5 - n / 2.0;
        return std::make_pair(dx * dx + dy * dy, std::atan2(dy, dx));
    };
    // The cells farthest from the centre turn white first.
    std::stable_sort(cells.begin(), cells.end(), [&](int a, int b) { return distance(a) > distance(b); });
    // cells lists the cells by rank, while OrderedDither needs the rank of each cell, so the list
    // is inverted.
    std::vector<int> order(cells.size());
    for (std::size_t rank = 0; rank < cells.size(); ++rank) order[static_cast<std::size_t>(cells[rank])] = static_cast<int>(rank);
    return order;
}

// order must hold n x n ranks from 0 up, row by row. The tile repeats from the page's top left
// corner.
TBitmap OrderedDither(const TPageImage& grey, int n, const std::vector<int>& order) {
    TBitmap mono = BlackAndWhiteFrom(grey);
    const int cells = n * n;
    std::vector<int> limits(order.size());
    // Puts each limit in the middle of its step: 16 cells give 7 for rank 0 up to 247 for rank 15.
    // The limits stay within 0..254, so with the strict comparison below pure black gets no white
    // dots and pure white no black ones.
    for (std::size_t i = 0; i < order.size(); ++i) limits[i] = (2 * order[i] + 1) * 255 / (2 * cells);
    for (int y = 0; y < grey.Height(); ++y) {
        const std::uint8_t* source = grey.Row(y);
        std::uint8_t* target = mono->Row(y);
        const int* row = limits.data() + static_cast<std::ptrdiff_t>(y % n) * n;
        for (int x = 0; x < grey.Width(); ++x) target[x] = source[x] > row[x % n] ? 255 : 0;
    }
    return mono;
}

// --- JPEG ---

// libjpeg's and libpng's default on an error ends the process or prints;
// come back here instead.
struct TJpegErrors {
    // Must stay the first member: JumpBack is handed a pointer to it and casts that to the whole
    // struct.
    jpeg_error_mgr manager;
    std::jmp_buf back;
};

// libjpeg does not expect error_exit to return, so this leaves through the setjmp in CompressRows.
[[noreturn]] void JumpBack(j_common_ptr jpeg) {
    std::longjmp(reinterpret_cast<TJpegErrors*>(jpeg->err)->back, 1);
}

// JPEG stores density as a 16-bit whole number, so 299.7 becomes 300 and anything below 1 becomes
// 1.
unsigned short WholeDpi(double dpi) {
    return static_cast<unsigned short>(std::clamp(std::lround(dpi), 1L, 65535L));
}

// Only plain values live here: longjmp skips destructors. The output buffer
// is libjpeg's (malloc), freed by the caller in every case.
bool CompressRows(const TPageImage* page, int quality, unsigned char** out, unsigned long* size) {
    jpeg_compress_struct jpeg{};
    TJpegErrors errors{};
    jpeg.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = JumpBack;
    // Set before the first libjpeg call that can fail; an error further down lands here with a
    // nonzero result.
    if (setjmp(errors.back)) {
        jpeg_destroy_compress(&jpeg);
        return false;
    }
    jpeg_create_compress(&jpeg);
    jpeg_mem_dest(&jpeg, out, size);
    const int height = page->Height();
    jpeg.image_width = static_cast<JDIMENSION>(page->Width());
    jpeg.image_height = static_cast<JDIMENSION>(height);
    // Channels and colour space have to be known before jpeg_set_defaults, which picks the file's
    // own colour space from them.
    jpeg.input_components = page->Channels();
    jpeg.in_color_space = page->Channels() == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&jpeg);
    jpeg_set_quality(&jpeg, quality, TRUE);
    // The resolution stays in the file.
    jpeg.density_unit = 1;
    // Density is set after jpeg_set_defaults, which would reset it. Unit 1 means dots per inch.
    jpeg.X_density = WholeDpi(page->xdpi);
    jpeg.Y_density = WholeDpi(page->ydpi);
    jpeg_start_compress(&jpeg, TRUE);
    while (jpeg.next_scanline < jpeg.image_height) {
        // libjpeg wants a non-const row pointer. next_scanline moves on by itself as rows are
        // written, so it serves as the loop counter.
        JSAMPROW row = const_cast<std::uint8_t*>(page->Row(static_cast<int>(jpeg.next_scanline)));
        jpeg_write_scanlines(&jpeg, &row, 1);
    }
    jpeg_finish_compress(&jpeg);
    jpeg_destroy_compress(&jpeg);
    return true;
}

// --- PNG and TIFF ---

// A black-and-white row at one bit a pixel, the first pixel in the high bit; 1 is white.
void PackRow(const std::uint8_t* row, int width, std::uint8_t* packed) {
    // Bits are only ever set below, so the bytes have to start at zero; this also leaves the
    // unused bits of the last byte at 0. For a width of 10, pixel 9 is bit 0x40 of the second
    // byte.
    std::memset(packed, 0, static_cast<std::size_t>(width + 7) / 8);
    for (int x = 0; x < width; ++x)
        if (row[x]) packed[x / 8] = static_cast<std::uint8_t>(packed[x / 8] | (0x80 >> (x % 8)));
}

// Rounded up to whole bytes: 10 pixels take 2.
std::size_t PackedRowBytes(const TPageImage& page) { return static_cast<std::size_t>(page.Width() + 7) / 8; }

// PNG states resolution per metre: 300 dpi becomes 11811, 72 dpi becomes 2835.
long DotsPerMetre(double dpi) { return std::lround(dpi / 0.0254); }

void AppendPng(png_structp png, png_bytep data, png_size_t length) {
    // A C++ exception must not unwind through libpng's C code, so running out of memory is passed
    // on as a libpng error.
    try {
        static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
        png_error(png, "out of memory");
    }
}

void IgnorePngWarning(png_structp, png_const_charp) {}

// libpng requires that its error handler never returns; the jump goes to the setjmp in WritePng.
void ReportPngError(png_structp png, png_const_charp message) {
    spdlog::warn("PNG: {}", message);
    png_longjmp(png, 1);
}

// No compression wins over a level. Low bits outside 1..9 fall back to 6, so 0x0203 gives 3, and
// both 0 and 0x000C give 6.
int PngLevel(std::int32_t flags) {
    if (flags & kPngNoCompression) return 0;
    const int level = flags & 0x0F;
    return level >= 1 && level <= 9 ? level : 6;
}

// Only plain values live here: longjmp skips destructors.
bool WritePng(const TPageImage* page, std::int32_t flags, png_bytepp rows, std::string* out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, ReportPngError, IgnorePngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // info is assigned before setjmp, so its value still holds after a jump back.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, AppendPng, nullptr);
    const bool mono = page->Kind() == TPixelKind::BlackAndWhite;
    png_set_IHDR(png, info, static_cast<png_uint_32>(page->Width()), static_cast<png_uint_32>(page->Height()),
                 mono ? 1 : 8, page->Channels() == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
                 (flags & kPngInterlaced) ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_pHYs(png, info, static_cast<png_uint_32>(DotsPerMetre(page->xdpi)),
                 static_cast<png_uint_32>(DotsPerMetre(page->ydpi)), PNG_RESOLUTION_METER);
    png_set_compression_level(png, PngLevel(flags));
    // libpng keeps the row pointers and reads them in png_write_png, so the caller's rows must
    // live until then.
    png_set_rows(png, info, rows);
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Serves errors and warnings alike. Text beyond 511 characters is cut off.
void LogTiffMessage(const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    spdlog::warn("TIFF {}: {}", module ? module : "", text);
}

// Needed although the file is being written: libtiff can read back earlier parts to link the
// pages' directories. At or past the end it returns 0.
tmsize_t BufferRead(thandle_t handle, void* out, tmsize_t size) {
    auto* buffer = static_cast<TMultipageTiff::TBuffer*>(handle);
    if (size <= 0 || buffer->at >= buffer->bytes.size()) return 0;
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(size), buffer->bytes.size() - buffer->at);
    std::memcpy(out, buffer->bytes.data() + buffer->at, count);
    buffer->at += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t BufferWrite(thandle_t handle, void* data, tmsize_t size) {
    auto* buffer = static_cast<TMultipageTiff::TBuffer*>(handle);
    if (size <= 0) return 0;
    try {
        const std::size_t end = buffer->at + static_cast<std::size_t>(size);
        // Writing after a seek past the end fills the gap with zero bytes; writing inside the file
        // overwrites and leaves the length alone.
        if (end > buffer->bytes.size()) buffer->bytes.resize(end);
        std::memcpy(buffer->bytes.data() + buffer->at, data, static_cast<std::size_t>(size));
        buffer->at = end;
        return size;
    } catch (const std::exception&) {
        return 0;  // libtiff reports the short write
    }
}

// Moving past the end is allowed and does not grow the buffer; only a write does. An offset that
// would overflow 64 bits gives -1 and leaves the position as it was.
toff_t BufferSeek(thandle_t handle, toff_t offset, int whence) {
    auto* buffer = static_cast<TMultipageTiff::TBuffer*>(handle);
    const std::uint64_t base = whence == SEEK_CUR ? buffer->at : whence == SEEK_END ? buffer->bytes.size() : 0;
    if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
    buffer->at = base + offset;
    return buffer->at;
}

// Nothing to release: the bytes belong to the TMultipageTiff and are still wanted after the close.
int BufferClose(thandle_t) { return 0; }
toff_t BufferSize(thandle_t handle) { return static_cast<TMultipageTiff::TBuffer*>(handle)->bytes.size(); }
// 0 tells libtiff that the file cannot be mapped, so it uses BufferRead.
int BufferNoMap(thandle_t, void**, toff_t*) { return 0; }
void BufferNoUnmap(thandle_t, void*, toff_t) {}

// libtiff keeps the buffer's address, so the buffer must stay in place until TIFFClose. The
// message handlers are global to the process and are therefore set once.
TIFF* OpenTiffBuffer(TMultipageTiff::TBuffer* buffer) {
    static std::once_flag routed;
    std::call_once(routed, [] {
        TIFFSetErrorHandler(LogTiffMessage);
        TIFFSetWarningHandler(LogTiffMessage);
    });
    return TIFFClientOpen("scan", "wm", buffer, BufferRead, BufferWrite, BufferSeek, BufferClose, BufferSize,
                          BufferNoMap, BufferNoUnmap);
}

// The first matching flag wins, in the order of these lines. A flag that does not suit the page is
// passed over: Fax4 on a grey page ends as LZW, JPEG on a black-and-white page as Fax4.
std::uint16_t TiffCompression(std::int32_t flags, TPixelKind kind) {
    const bool mono = kind == TPixelKind::BlackAndWhite;
    if (flags & kTiffPackBits) return COMPRESSION_PACKBITS;
    if (flags & kTiffDeflate) return COMPRESSION_DEFLATE;
    if (flags & kTiffAdobeDeflate) return COMPRESSION_ADOBE_DEFLATE;
    if (flags & kTiffNoCompression) return COMPRESSION_NONE;
    if ((flags & kTiffCcittFax3) && mono) return COMPRESSION_CCITTFAX3;
    if ((flags & kTiffCcittFax4) && mono) return COMPRESSION_CCITTFAX4;
    if (flags & kTiffLzw) return COMPRESSION_LZW;
    if ((flags & kTiffJpeg) && !mono) return COMPRESSION_JPEG;
    return mono ? COMPRESSION_CCITTFAX4 : COMPRESSION_LZW;
}

// The tags are set anew for each page, as TIFFWriteDirectory ends one page's directory and starts
// an empty one.
void WriteTiffPage(TIFF* tiff, const TPageImage& page, std::int32_t flags) {
    const bool mono = page.Kind() == TPixelKind::BlackAndWhite;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(page.Width()));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(page.Height()));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, mono ? 1 : 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, page.Channels());
    // Min-is-black matches PackRow, where a 1 bit is white.
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, page.Channels() == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, TiffCompression(flags, page.Kind()));
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, page.xdpi);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, page.ydpi);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    // Comes after the other tags because the default strip size is worked out from the row size
    // and the compression.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
    // Rows go through this copy since libtiff takes a non-const buffer and may alter it; the
    // caller's page stays untouched.
    std::vector<std::uint8_t> row(mono ? PackedRowBytes(page) : page.RowBytes());
    for (int y = 0; y < page.Height(); ++y) {
        if (mono) {
            PackRow(page.Row(y), page.Width(), row.data());
        } else {
            std::memcpy(row.data(), page.Row(y), row.size());
        }
        if (TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0) < 0)
            throw std::runtime_error("The page could not be written as TIFF.");
    }
    if (!TIFFWriteDirectory(tiff)) throw std::runtime_error("The page could not be written as TIFF.");
}

}  // namespace

TPageImage::TPageImage(int width, int height, TPixelKind kind) : width_(width), height_(height), kind_(kind) {
    if (width <= 0 || height <= 0) throw std::runtime_error("A page has no pixels.");
    // RowBytes reads width_ and kind_, already set by the initialiser list. The product is
    // computed in std::size_t, not int, and nothrow lets a failed allocation raise the message
    // below.
    pixels_.reset(new (std::nothrow) std::uint8_t[RowBytes() * static_cast<std::size_t>(height)]);
    if (!pixels_)
        throw std::runtime_error("Not enough memory for a page of " + std::to_string(width) + " x " +
                                 std::to_string(height) + " pixels.");
}

// Can only shorten: the height never grows back, and 0 or less still keeps one row.
void TPageImage::KeepTopRows(int rows) { height_ = std::clamp(rows, 1, height_); }

TBitmap AllocatePage(int width, int height, int channels) {
    return std::make_unique<TPageImage>(width, height, KindOf(channels));
}

// A page shortened by KeepTopRows matches only a request for its shortened height. A kept bitmap
// that does not fit stays for a later call, and the allocation runs outside the lock.
TBitmap TPageRecycler::Take(int width, int height, int channels) {
    {
        std::lock_guard guard(lock_);
        if (kept_ && kept_->Width() == width && kept_->Height() == height && kept_->Kind() == KindOf(channels)) {
            // The previous page may have left its own resolution here.
            kept_->xdpi = kept_->ydpi = 72;
            // Moving out empties kept_, so the same bitmap is not handed out twice.
            return std::move(kept_);
        }
    }
    return AllocatePage(width, height, channels);
}

// Replaces and frees any bitmap kept before.
void TPageRecycler::Give(TBitmap page) {
    std::lock_guard guard(lock_);
    kept_ = std::move(page);
}

// Always a new page of kind Grey, even from black and white, whose 0 and 255 are valid grey values
// and are copied row by row.
TBitmap ToGrey(const TPageImage* page) {
    TBitmap grey = NewPageLike(*page, page->Width(), page->Height(), TPixelKind::Grey);
    for (int y = 0; y < page->Height(); ++y) {
        if (page->Channels() == 1) {
            std::memcpy(grey->Row(y), page->Row(y), grey->RowBytes());
            continue;
        }
        const std::uint8_t* source = page->Row(y);
        std::uint8_t* target = grey->Row(y);
        for (int x = 0; x < page->Width(); ++x, source += 3) target[x] = Luminance(source);
    }
    return grey;
}

TBitmap Threshold(const TPageImage* page, std::uint8_t threshold) {
    const TBitmap grey = ToGrey(page);
    TBitmap mono = BlackAndWhiteFrom(*grey);
    for (int y = 0; y < grey->Height(); ++y) {
        const std::uint8_t* source = grey->Row(y);
        std::uint8_t* target = mono->Row(y);
        // A pixel equal to the threshold turns white: with 128, 127 is black and 128 is white. A
        // threshold of 0 makes the whole page white.
        for (int x = 0; x < grey->Width(); ++x) target[x] = source[x] < threshold ? 0 : 255;
    }
    return mono;
}

// method counts from 0, one less than the job's number. The tile size given to OrderedDither must
// match the one its order was built with.
TBitmap Dither(const TPageImage* page, std::int32_t method) {
    const TBitmap grey = ToGrey(page);
    switch (static_cast<TDither>(method)) {
        case TDither::FloydSteinberg: return DiffuseError(*grey);
        case TDither::Bayer4: return OrderedDither(*grey, 4, BayerOrder(4));
        case TDither::Bayer8: return OrderedDither(*grey, 8, BayerOrder(8));
        case TDither::Bayer16: return OrderedDither(*grey, 16, BayerOrder(16));
        case TDither::Cluster6: return OrderedDither(*grey, 6, ClusterOrder(6));
        case TDither::Cluster8: return OrderedDither(*grey, 8, ClusterOrder(8));
        case TDither::Cluster16: return OrderedDither(*grey, 16, ClusterOrder(16));
    }
    return nullptr;
}

TBitmap Rotate(const TPageImage* page, std::int32_t angle) {
    if (angle <= 0) return nullptr;
    // Full turns drop out: 450 becomes 90 and takes the exact path, 360 becomes 0 and gives a
    // plain copy.
    const int degrees = angle % 360;
    // A whole turn gives a copy, as a turn always gives a new page.
    if (degrees % 90 == 0) return RotateQuarters(*page, degrees / 90);
    return RotateAnyAngle(*page, degrees);
}

// Turning comes first so that it blends the full tones and the dots are laid on the final pixel
// grid; turning afterwards would break up their pattern.
TBitmap ApplySteps(const TPageImage* page, const TImageSteps& steps) {
    TBitmap turned = Rotate(page, steps.angle);
    if (!steps.blackAndWhite || steps.dither < 0) return turned;
    const TPageImage* current = turned ? turned.get() : page;
    // The job's 3 becomes method 2, Bayer8. A number beyond the last method gives null and raises
    // below.
    TBitmap mono = steps.dither == 0 ? Threshold(current, steps.threshold) : Dither(current, steps.dither - 1);
    if (!mono) throw std::runtime_error("The page could not be made black and white.");
    return mono;
}

std::string EncodeJpeg(const TPageImage* page, int quality) {
    if (!page) return {};
    // Null and 0 make jpeg_mem_dest allocate its own buffer; both are filled in when compression
    // finishes.
    unsigned char* bytes = nullptr;
    unsigned long size = 0;
    const bool done = CompressRows(page, quality, &bytes, &size);
    std::string jpeg = done && bytes ? std::string(reinterpret_cast<const char*>(bytes), size) : std::string();
    std::free(bytes);
    return jpeg;
}

// The vectors and the string live here rather than in WritePng, so a longjmp there skips none of
// their destructors.
std::string EncodePng(const TPageImage* page, std::int32_t flags) {
    if (!page) return {};
    const bool mono = page->Kind() == TPixelKind::BlackAndWhite;
    std::vector<std::uint8_t> packed;
    // Sized once, up front, because rows holds pointers into it that a later growth would break.
    if (mono) packed.resize(PackedRowBytes(*page) * static_cast<std::size_t>(page->Height()));
    std::vector<png_bytep> rows(static_cast<std::size_t>(page->Height()));
    for (int y = 0; y < page->Height(); ++y) {
        if (mono) {
            rows[static_cast<std::size_t>(y)] = packed.data() + PackedRowBytes(*page) * static_cast<std::size_t>(y);
            PackRow(page->Row(y), page->Width(), rows[static_cast<std::size_t>(y)]);
        } else {
            rows[static_cast<std::size_t>(y)] = const_cast<std::uint8_t*>(page->Row(y));
        }
    }
    std::string png;
    if (!WritePng(page, flags, rows.data(), &png)) return {};
    return png;
}

TMultipageTiff::TMultipageTiff(const TImageSteps& steps, std::int32_t flags) : steps_(steps), flags_(flags) {}

TMultipageTiff::~TMultipageTiff() {
    // Reached with an open file when Finish was not called. TIFFClose may still write, which works
    // because buffer_ is destroyed after this body.
    if (tiff_) TIFFClose(tiff_);
}

void TMultipageTiff::AddPage(const TPageImage* page) {
    const TBitmap processed = ApplySteps(page, steps_);
    // Opened with the first page, so a libtiff that cannot load fails that page.
    if (!tiff_) tiff_ = OpenTiffBuffer(&buffer_);
    if (!tiff_) throw std::runtime_error("The TIFF file could not be started.");
    // processed is null when no step applied, and then the page is written as it came.
    WriteTiffPage(tiff_, processed ? *processed : *page, flags_);
    // Counts only pages written in full, so if none succeeded Finish returns an empty string
    // instead of a file without pages.
    ++pages_;
}

std::string TMultipageTiff::Finish() {
    if (!tiff_) return {};
    // Closing flushes what libtiff still holds, so it has to come before the bytes are taken.
    // Clearing tiff_ keeps the destructor from closing it again.
    TIFFClose(tiff_);
    tiff_ = nullptr;
    if (pages_ == 0) return {};
    return std::move(buffer_.bytes);
}

}  // namespace kalv::scanning
