/*
 * Turns the bytes of an image file, already in memory, into a cairo surface of 32-bit pixels, or
 * just into its size and resolution. DecodeHeader and DecodeImage choose the reader by format; a
 * decoder reads its header first, then takes its surface from NewImage, which runs the caller's
 * size check before any pixel memory is allocated, and marks the surface dirty once the rows are
 * written. Data that cannot be read gives null or an empty optional, while a failed size check or
 * a cairo error leaves as an exception. The bytes are read in place, so they must outlive the
 * call, and for TTiffPages the object, whose open libtiff handle also keeps a current directory
 * that Decode moves.
 */
#include "jobs/ImageDecoders.h"

// jpeglib.h needs FILE declared first.
#include <cstdio>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <spdlog/spdlog.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <csetjmp>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace kalv {

namespace {

// --- Shared helpers ---

unsigned Byte(std::string_view bytes, std::size_t at) { return static_cast<unsigned char>(bytes[at]); }
// Neither this nor the two readers below check bounds: the caller must know that the bytes up to
// at + 3 (at + 1 for 16 bits) exist. Byte gives an unsigned value, so a high byte does not spread
// its sign when shifted: 00 00 01 2C reads as 300.
std::uint32_t BigEndian32(std::string_view bytes, std::size_t at) {
    return (Byte(bytes, at) << 24) | (Byte(bytes, at + 1) << 16) | (Byte(bytes, at + 2) << 8) | Byte(bytes, at + 3);
}
std::uint32_t LittleEndian16(std::string_view bytes, std::size_t at) {
    return Byte(bytes, at) | (Byte(bytes, at + 1) << 8);
}
std::uint32_t LittleEndian32(std::string_view bytes, std::size_t at) {
    return LittleEndian16(bytes, at) | (LittleEndian16(bytes, at + 2) << 16);
}

// Files without a usable resolution come here as 0, and the comparison also sends negative values
// and NaN to 72.
double DpiOr72(double dpi) { return dpi > 0 ? dpi : 72.0; }

// A surface of the checked size; its memory is taken only here.
std::unique_ptr<TDecodedImage> NewImage(const TBitmapSize& size, bool alpha, const TSizeCheck& check) {
    // An empty image gives null, which the decoders pass on as unreadable data; it is not an
    // exception.
    if (size.width <= 0 || size.height <= 0) return nullptr;
    // The check refuses by throwing, so it has to stand before the surface is created: a few
    // compressed bytes can state a huge width and height.
    check(size);
    auto image = std::make_unique<TDecodedImage>();
    image->size = size;
    // Both formats take 32 bits a pixel, so Row and the fill loops work for either; RGB24 ignores
    // the top byte, ARGB32 reads it as alpha. cairo hands the pixels over zeroed, which DecodeGif
    // relies on for the parts it leaves untouched.
    image->surface.reset(
        cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, size.width, size.height));
    if (cairo_surface_status(image->surface.get()) != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error(std::string("The image cannot be drawn: ") +
                                 cairo_status_to_string(cairo_surface_status(image->surface.get())));
    return image;
}

// Goes by cairo's stride, not by width * 4. There is no check on y, and because the pixels are
// written behind cairo's back, cairo_surface_mark_dirty must follow the last write.
std::uint32_t* Row(cairo_surface_t* surface, int y) {
    return reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(surface) +
                                            static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(surface));
}

// Adding 127 before the division rounds to nearest: alpha 128 with red 200 gives (25600 + 127) /
// 255 = 100. Opaque pixels skip the arithmetic and keep their exact colour.
std::uint32_t Premultiplied(unsigned alpha, unsigned red, unsigned green, unsigned blue) {
    if (alpha != 255) {
        red = (red * alpha + 127) / 255;
        green = (green * alpha + 127) / 255;
        blue = (blue * alpha + 127) / 255;
    }
    return (alpha << 24) | (red << 16) | (green << 8) | blue;
}

// Rows written as straight (not premultiplied) ARGB: cairo wants colour
// multiplied by alpha.
void Premultiply(cairo_surface_t* surface) {
    // Works in place and must run just once per surface: a second pass would multiply the colours
    // by alpha again and darken every translucent pixel.
    const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
    for (int y = 0; y < height; ++y) {
        std::uint32_t* row = Row(surface, y);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t p = row[x];
            row[x] = Premultiplied(p >> 24, (p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
        }
    }
}

// --- JPEG (libjpeg-turbo) ---

// libjpeg's default on an error ends the process: come back here instead.
struct TJpegErrors {
    // Must stay the first member: libjpeg knows only a pointer to the manager, and JpegJumpBack
    // casts that pointer back to the whole struct to find the jump buffer.
    jpeg_error_mgr manager;
    std::jmp_buf back;
};

[[noreturn]] void JpegJumpBack(j_common_ptr jpeg) { std::longjmp(reinterpret_cast<TJpegErrors*>(jpeg->err)->back, 1); }
// libjpeg reports recoverable damage, such as data that ends early, as a warning and decodes on.
// Swallowing the message keeps it off standard error; the image still counts as read.
void JpegWarning(j_common_ptr) {}

// A progressive JPEG may carry any number of scans, each a pass over the
// whole image: a small file could keep a thread busy for minutes.
constexpr int kMaxJpegScans = 256;
// libjpeg calls this during its passes over the data, so the limit takes effect in the middle of a
// decode. Scan 257 ends it through the same jump as a real error, and the caller sees a file that
// cannot be read.
void JpegProgress(j_common_ptr jpeg) {
    if (jpeg->is_decompressor && reinterpret_cast<j_decompress_ptr>(jpeg)->input_scan_number > kMaxJpegScans)
        JpegJumpBack(jpeg);
}

struct TJpegInfo {
    int width = 0, height = 0;
    double xdpi = 0, ydpi = 0;
    bool cmyk = false;
};

// The order matters. The error manager goes in first because creating the decompressor can already
// fail; the progress hook goes in after it because jpeg_create_decompress clears the struct.
// jpeg_mem_src keeps a pointer and copies nothing, so `bytes` must stay alive until the
// decompressor is destroyed.
void SetUpJpeg(jpeg_decompress_struct& jpeg, TJpegErrors& errors, jpeg_progress_mgr& progress, std::string_view bytes) {
    jpeg.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = JpegJumpBack;
    errors.manager.output_message = JpegWarning;
    jpeg_create_decompress(&jpeg);
    progress.progress_monitor = JpegProgress;
    jpeg.progress = &progress;
    jpeg_mem_src(&jpeg, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
}

// Only plain values live in the functions that call setjmp: longjmp skips destructors.
bool ReadJpegHeader(std::string_view bytes, TJpegInfo* info) {
    jpeg_decompress_struct jpeg{};
    TJpegErrors errors{};
    jpeg_progress_mgr progress{};
    // Set before SetUpJpeg so that a failure while creating the decompressor lands here too. The
    // struct starts zeroed, so destroying it is harmless even when creation did not finish.
    if (setjmp(errors.back)) {
        jpeg_destroy_decompress(&jpeg);
        return false;
    }
    SetUpJpeg(jpeg, errors, progress, bytes);
    jpeg_read_header(&jpeg, TRUE);
    info->width = static_cast<int>(jpeg.image_width);
    info->height = static_cast<int>(jpeg.image_height);
    // Unit 1 is dots per inch and unit 2 dots per centimetre: 118 per centimetre becomes 299.72.
    // With any other unit the densities are only an aspect ratio, so the factor 0 makes JpegHeader
    // fall back to 72.
    const double perInch = jpeg.density_unit == 1 ? 1.0 : jpeg.density_unit == 2 ? 2.54 : 0.0;
    info->xdpi = jpeg.X_density * perInch;
    info->ydpi = jpeg.Y_density * perInch;
    info->cmyk = jpeg.jpeg_color_space == JCS_CMYK || jpeg.jpeg_color_space == JCS_YCCK;
    jpeg_destroy_decompress(&jpeg);
    return true;
}

// CMYK as Photoshop writes it (inverted, an Adobe marker) or plain, to cairo's RGB.
void CmykRowToRgb(std::uint32_t* row, int width, bool adobe) {
    auto* bytes = reinterpret_cast<unsigned char*>(row);
    // The four CMYK bytes and the RGB pixel share the same memory, so a pixel's bytes are copied
    // out before it is overwritten. In the inverted form 255 means no ink, so ink multiplies as
    // light: c = 128 and k = 128 give red 64. Plain values are flipped into that form first.
    for (int x = 0; x < width; ++x) {
        unsigned c = bytes[4 * x], m = bytes[4 * x + 1], y = bytes[4 * x + 2], k = bytes[4 * x + 3];
        if (!adobe) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        row[x] = 0xFF000000u | ((c * k / 255) << 16) | ((m * k / 255) << 8) | (y * k / 255);
    }
}

// Decodes into `surface` (of the header's size), or, without one, reads every
// row at an eighth of the size into libjpeg's own buffer.
bool DecodeJpegRows(std::string_view bytes, cairo_surface_t* surface) {
    jpeg_decompress_struct jpeg{};
    TJpegErrors errors{};
    jpeg_progress_mgr progress{};
    // Every libjpeg error below, and the size mismatch further down, returns here, so this is the
    // one place that cleans up after a failure.
    if (setjmp(errors.back)) {
        jpeg_destroy_decompress(&jpeg);
        return false;
    }
    SetUpJpeg(jpeg, errors, progress, bytes);
    jpeg_read_header(&jpeg, TRUE);
    const bool cmyk = jpeg.jpeg_color_space == JCS_CMYK || jpeg.jpeg_color_space == JCS_YCCK;
    // Output settings count only between reading the header and starting the decompression.
    // JCS_EXT_BGRX, a libjpeg-turbo extension, writes blue, green, red and a filler byte, as RGB24
    // has them on a little-endian machine. libjpeg does not turn CMYK into RGB, so those rows
    // arrive as CMYK, also four bytes a pixel, and are converted one by one.
    jpeg.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRX;
    // Without a surface only the readability of the data matters, so quality is traded for speed:
    // a 4000 pixel row comes out as 500.
    if (!surface) {
        jpeg.scale_num = 1;
        jpeg.scale_denom = 8;
        jpeg.dct_method = JDCT_IFAST;
    }
    jpeg_start_decompress(&jpeg);
    // The surface was sized by an earlier, separate read of the header. Should libjpeg now be
    // about to write any other width, height or pixel size, the rows would run past the surface's
    // memory.
    if (surface && (static_cast<int>(jpeg.output_width) != cairo_image_surface_get_width(surface) ||
                    static_cast<int>(jpeg.output_height) != cairo_image_surface_get_height(surface) ||
                    jpeg.output_components != 4))
        JpegJumpBack(reinterpret_cast<j_common_ptr>(&jpeg));
    // The row buffer comes from libjpeg's own image pool, so jpeg_destroy_decompress frees it even
    // after a longjmp; a std::vector here would have its destructor skipped.
    JSAMPARRAY spare = surface ? nullptr
                               : (*jpeg.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&jpeg), JPOOL_IMAGE,
                                                           jpeg.output_width * jpeg.output_components, 1);
    // libjpeg advances output_scanline itself, so y has to be taken before the read to name the
    // row being filled.
    while (jpeg.output_scanline < jpeg.output_height) {
        const int y = static_cast<int>(jpeg.output_scanline);
        JSAMPROW row = surface ? reinterpret_cast<JSAMPROW>(Row(surface, y)) : spare[0];
        jpeg_read_scanlines(&jpeg, &row, 1);
        if (surface && cmyk) CmykRowToRgb(Row(surface, y), static_cast<int>(jpeg.output_width), jpeg.saw_Adobe_marker);
    }
    jpeg_finish_decompress(&jpeg);
    jpeg_destroy_decompress(&jpeg);
    return true;
}

std::optional<TBitmapSize> JpegHeader(std::string_view bytes) {
    TJpegInfo info;
    if (!ReadJpegHeader(bytes, &info)) return std::nullopt;
    return TBitmapSize{info.width, info.height, DpiOr72(info.xdpi), DpiOr72(info.ydpi)};
}

std::unique_ptr<TDecodedImage> DecodeJpeg(std::string_view bytes, const TSizeCheck& check) {
    // The header is read in a pass of its own so that the size check and the surface come before
    // the decode. The surface's owner also lives in this function, outside the one that calls
    // setjmp, so a failed decode still frees it normally.
    const std::optional<TBitmapSize> size = JpegHeader(bytes);
    if (!size) return nullptr;
    auto image = NewImage(*size, false, check);
    if (!image || !DecodeJpegRows(bytes, image->surface.get())) return nullptr;
    cairo_surface_mark_dirty(image->surface.get());
    return image;
}

// --- PNG (libpng's simplified reader, which keeps its errors to itself) ---

// The resolution from a pHYs chunk before the image data, in dots per metre.
void ReadPngResolution(std::string_view bytes, TBitmapSize& size) {
    // The walk starts after the 8-byte signature. A chunk is a 4-byte length, a 4-byte type, the
    // data and a 4-byte checksum, so one without data takes 12 bytes, the least that must be left
    // to read on.
    for (std::size_t at = 8; at + 12 <= bytes.size();) {
        const std::uint32_t length = BigEndian32(bytes, at);
        const std::string_view type = bytes.substr(at + 4, 4);
        if (type == "IDAT") return;
        // The nine data bytes are two 32-bit densities and a unit byte at offset 16 of the chunk.
        // Unit 1 is the metre; any other unit gives only an aspect ratio, and the size keeps its
        // 72.
        if (type == "pHYs" && length == 9 && at + 17 <= bytes.size() && Byte(bytes, at + 16) == 1) {
            size.xdpi = DotsPerInch(BigEndian32(bytes, at + 8));
            size.ydpi = DotsPerInch(BigEndian32(bytes, at + 12));
            return;
        }
        // Also guards the step below, which is added up in 32 bits: a length of 0xFFFFFFF4 plus 12
        // would wrap to 0 and the loop would stand still.
        if (length > bytes.size()) return;
        at += 12 + length;
    }
}

// Owns libpng's reading state, so that each way out of PngHeader and DecodePng, a throwing size
// check included, frees it. libpng wants the version set before the read begins.
struct TPngImage {
    png_image image{};
    TPngImage() { image.version = PNG_IMAGE_VERSION; }
    ~TPngImage() { png_image_free(&image); }
    TPngImage(const TPngImage&) = delete;
    TPngImage& operator=(const TPngImage&) = delete;
};

// Leaves the image open on success, so DecodePng can go on to the pixels from the same `png`. The
// resolution is looked up separately in the raw chunks, because the simplified reader does not
// report it.
bool BeginPng(TPngImage& png, std::string_view bytes, TBitmapSize& size) {
    if (!png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size())) return false;
    size = {static_cast<int>(png.image.width), static_cast<int>(png.image.height), 72, 72};
    if (png.image.width > 0x7FFFFFFF || png.image.height > 0x7FFFFFFF) return false;
    ReadPngResolution(bytes, size);
    return true;
}

std::optional<TBitmapSize> PngHeader(std::string_view bytes) {
    TPngImage png;
    TBitmapSize size;
    if (!BeginPng(png, bytes, size)) return std::nullopt;
    return size;
}

std::unique_ptr<TDecodedImage> DecodePng(std::string_view bytes, const TSizeCheck& check) {
    TPngImage png;
    TBitmapSize size;
    if (!BeginPng(png, bytes, size)) return nullptr;
    // Has to be read before the format is replaced below: until then it describes the file,
    // afterwards the output that is asked for.
    const bool alpha = (png.image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    auto image = NewImage(size, alpha, check);
    if (!image) return nullptr;
    // Blue, green, red, alpha in memory: cairo's order on a little-endian machine.
    png.image.format = PNG_FORMAT_BGRA;
    cairo_surface_t* surface = image->surface.get();
    if (!png_image_finish_read(&png.image, nullptr, cairo_image_surface_get_data(surface),
                               cairo_image_surface_get_stride(surface), nullptr))
        return nullptr;
    // libpng delivers straight alpha. Without alpha the surface is RGB24, whose top byte cairo
    // ignores, so nothing needs multiplying.
    if (alpha) Premultiply(surface);
    cairo_surface_mark_dirty(surface);
    return image;
}

// --- GIF (giflib): the first image, on its logical screen ---

struct TGifSource {
    std::string_view bytes;
    std::size_t at = 0;
};

// Hands out at most what is left, so `at` never passes the end and the subtraction cannot wrap. At
// the end of the data the count falls short, which giflib takes as a read error.
int ReadGifBytes(GifFileType* gif, GifByteType* out, int length) {
    auto* source = static_cast<TGifSource*>(gif->UserData);
    const std::size_t count =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), source->bytes.size() - source->at);
    std::memcpy(out, source->bytes.data() + source->at, count);
    source->at += count;
    return static_cast<int>(count);
}

struct TGifClose {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

// The colour index a graphic control extension makes transparent; -1 for none.
int TransparentIndex(const GifByteType* extension) {
    // Byte 0 is the block's length, byte 1 holds the flags, whose lowest bit says that there is a
    // transparent colour, bytes 2 and 3 are the delay and byte 4 is the index. The length test
    // keeps the read of byte 4 inside the block.
    if (!extension || extension[0] < 4 || !(extension[1] & 1)) return -1;
    return extension[4];
}

std::unique_ptr<TDecodedImage> DecodeGif(std::string_view bytes, const TSizeCheck& check) {
    TGifSource source{bytes};
    int error = 0;
    std::unique_ptr<GifFileType, TGifClose> gif(DGifOpen(&source, ReadGifBytes, &error));
    if (!gif) return nullptr;
    int transparent = -1;
    // Walks the records up to the first image. A file that ends, or holds another kind of record,
    // before any image gives null.
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return nullptr;
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* extension = nullptr;
            if (DGifGetExtension(gif.get(), &code, &extension) == GIF_ERROR) return nullptr;
            // A later graphic control extension replaces an earlier one, so the one nearest the
            // image decides.
            if (code == GRAPHICS_EXT_FUNC_CODE) transparent = TransparentIndex(extension);
            // The extension's remaining sub-blocks have to be read to the end, otherwise the next
            // record type would be taken from the middle of its data.
            while (extension)
                if (DGifGetExtensionNext(gif.get(), &extension) == GIF_ERROR) return nullptr;
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE) return nullptr;
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return nullptr;
        break;
    }
    const GifImageDesc& frame = gif->Image;
    // The image's own colour table goes before the one shared by the whole file; without either
    // the indices mean nothing.
    const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!colours || frame.Width <= 0 || frame.Height <= 0) return nullptr;
    // A frame may reach past the logical screen, so the bitmap grows to hold it: screen width 100
    // with a frame of 90 at left 20 gives 110. GifBitmapSize uses the same rule, so the header and
    // the decoded image agree in size, and the writes below stay inside the surface.
    const TBitmapSize size{std::max(gif->SWidth, frame.Left + frame.Width),
                           std::max(gif->SHeight, frame.Top + frame.Height), 72, 72};
    // Where the frame leaves the screen uncovered, the paper shows.
    auto image = NewImage(size, true, check);
    if (!image) return nullptr;
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    // Interlaced rows come in four passes: every 8th from 0, every 8th from 4,
    // every 4th from 2, every 2nd from 1.
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const int step = frame.Interlace ? kStep[pass] : 1;
        // Lines arrive in pass order, not from top to bottom. With 10 interlaced rows, they are
        // written to rows 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
        for (int y = frame.Interlace ? kStart[pass] : 0; y < frame.Height; y += step) {
            if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) return nullptr;
            std::uint32_t* row = Row(image->surface.get(), frame.Top + y) + frame.Left;
            for (int x = 0; x < frame.Width; ++x) {
                const int index = line[static_cast<std::size_t>(x)];
                // A skipped pixel stays zero, fully transparent. Indices past the end of the
                // colour table are treated the same way, since there is no entry to read for them.
                if (index == transparent || index >= colours->ColorCount) continue;
                const GifColorType& c = colours->Colors[index];
                row[x] = 0xFF000000u | (unsigned{c.Red} << 16) | (unsigned{c.Green} << 8) | c.Blue;
            }
        }
    }
    cairo_surface_mark_dirty(image->surface.get());
    return image;
}

// --- WebP (libwebp): still images ---

std::optional<TBitmapSize> WebPHeader(std::string_view bytes, bool* alpha = nullptr) {
    // The features come from the header alone, without decoding. An animation is refused here, and
    // so for both the header read and the decode. The format's basic header holds no resolution,
    // hence 72.
    WebPBitstreamFeatures features{};
    if (WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &features) !=
            VP8_STATUS_OK ||
        features.has_animation)
        return std::nullopt;
    if (alpha) *alpha = features.has_alpha != 0;
    return TBitmapSize{features.width, features.height, 72, 72};
}

std::unique_ptr<TDecodedImage> DecodeWebP(std::string_view bytes, const TSizeCheck& check) {
    bool alpha = false;
    const std::optional<TBitmapSize> size = WebPHeader(bytes, &alpha);
    if (!size) return nullptr;
    auto image = NewImage(*size, alpha, check);
    if (!image) return nullptr;
    cairo_surface_t* surface = image->surface.get();
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return nullptr;
    // Premultiplied blue, green, red, alpha: cairo's own layout.
    config.output.colorspace = MODE_bgrA;
    // libwebp writes straight into the cairo surface, which saves a copy of the image. Because the
    // memory is marked as external, WebPFreeDecBuffer leaves it alone and the surface remains its
    // owner.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = cairo_image_surface_get_data(surface);
    config.output.u.RGBA.stride = cairo_image_surface_get_stride(surface);
    // Tells libwebp how much it may write, full rows with their stride, so it can refuse a buffer
    // too small for the image.
    config.output.u.RGBA.size =
        static_cast<std::size_t>(cairo_image_surface_get_stride(surface)) * static_cast<std::size_t>(size->height);
    const VP8StatusCode status = WebPDecode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) return nullptr;
    cairo_surface_mark_dirty(surface);
    return image;
}

// --- BMP: uncompressed or bit fields, 1 to 32 bits a pixel ---

struct TBmpHeader {
    TBitmapSize size;
    bool topDown = false;
    unsigned bits = 0, compression = 0;
    std::size_t pixels = 0, palette = 0, paletteEntry = 4, colours = 0;
    std::uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
};

constexpr unsigned kBmpRgb = 0, kBmpBitFields = 3, kBmpAlphaBitFields = 6;

std::optional<TBmpHeader> ReadBmpHeader(std::string_view bytes) {
    // 26 bytes cover the 14-byte file header and the smallest info header of 12, so the reads in
    // that branch need no further check; the larger headers are checked on their own.
    if (bytes.size() < 26 || bytes.substr(0, 2) != "BM") return std::nullopt;
    TBmpHeader header;
    header.pixels = LittleEndian32(bytes, 10);
    const std::uint32_t infoSize = LittleEndian32(bytes, 14);
    std::int64_t width = 0, height = 0;
    if (infoSize == 12) {  // the oldest header: 16-bit sizes, three-byte palette entries
        width = LittleEndian16(bytes, 18);
        height = LittleEndian16(bytes, 20);
        header.bits = LittleEndian16(bytes, 24);
        header.paletteEntry = 3;
    } else if (infoSize >= 40 && bytes.size() >= 14 + std::size_t{infoSize}) {
        // Sizes are signed here: a negative height means that the rows run from top to bottom.
        // They are held in 64 bits so that the sign can be turned below without overflow.
        width = static_cast<std::int32_t>(LittleEndian32(bytes, 18));
        height = static_cast<std::int32_t>(LittleEndian32(bytes, 22));
        header.bits = LittleEndian16(bytes, 28);
        header.compression = LittleEndian32(bytes, 30);
        header.size.xdpi = DotsPerInch(LittleEndian32(bytes, 38));
        header.size.ydpi = DotsPerInch(LittleEndian32(bytes, 42));
        header.colours = LittleEndian32(bytes, 46);
        // Bit fields follow a 40-byte header, or sit inside a larger one.
        const std::size_t masks = 54;
        // 54 is the end of a 40-byte info header (14 + 40). An info header of 56 bytes or more has
        // room for a fourth mask, alpha, and the alpha variant of the compression brings one in
        // any case; otherwise there are three.
        const int count = header.compression == kBmpAlphaBitFields || infoSize >= 56 ? 4 : 3;
        if ((header.compression == kBmpBitFields || header.compression == kBmpAlphaBitFields) &&
            bytes.size() >= masks + 4u * count)
            for (int i = 0; i < count; ++i) header.masks[i] = LittleEndian32(bytes, masks + 4u * i);
    } else {
        return std::nullopt;
    }
    // The palette comes after the info header, and after the masks when they are stored outside
    // it: 12 bytes for three, 16 for four. With a 40-byte header and three masks it starts at 14 +
    // 40 + 12 = 66.
    header.palette = 14 + infoSize + (infoSize == 40 && header.compression == kBmpBitFields ? 12 : 0) +
                     (infoSize == 40 && header.compression == kBmpAlphaBitFields ? 16 : 0);
    // The smallest 32-bit height is refused because its positive counterpart, 2147483648, does not
    // fit the int that the size is kept in.
    if (height == INT32_MIN || width <= 0 || height == 0) return std::nullopt;
    header.topDown = height < 0;
    header.size.width = static_cast<int>(width);
    header.size.height = static_cast<int>(height < 0 ? -height : height);
    return header;
}

// 8 bits of a field under `mask`, however wide the field.
unsigned Field(std::uint32_t pixel, std::uint32_t mask) {
    // An absent field reads as 0, and leaving early also avoids counting the trailing zeros of 0,
    // which is undefined, and dividing by 0 below.
    if (mask == 0) return 0;
    const int shift = __builtin_ctz(mask);
    const std::uint32_t top = mask >> shift;
    // Scales the field so that its largest value becomes 255. For mask 0x7C00 the shift is 10 and
    // the top 31, so a stored 16 becomes 16 * 255 / 31 = 131.
    return static_cast<unsigned>(((pixel >> shift) & top) * 255u / top);
}

std::unique_ptr<TDecodedImage> DecodeBmp(std::string_view bytes, const TSizeCheck& check) {
    std::optional<TBmpHeader> header = ReadBmpHeader(bytes);
    if (!header) return nullptr;
    TBmpHeader& h = *header;
    const bool fields = h.compression == kBmpBitFields || h.compression == kBmpAlphaBitFields;
    if (h.compression != kBmpRgb && !fields) return nullptr;  // run-length and embedded JPEG/PNG: not read
    if (h.bits != 1 && h.bits != 4 && h.bits != 8 && h.bits != 16 && h.bits != 24 && h.bits != 32) return nullptr;
    if (fields && h.bits != 16 && h.bits != 32) return nullptr;
    // Without bit fields the layout is fixed: five bits each for red, green and blue in 16-bit
    // pixels, eight each in 32-bit ones. The alpha mask stays 0 in both, so the fourth byte of
    // such a 32-bit pixel is ignored and the image is opaque.
    if (!fields && h.bits == 16) h.masks[0] = 0x7C00, h.masks[1] = 0x03E0, h.masks[2] = 0x001F;
    if (!fields && h.bits == 32) h.masks[0] = 0xFF0000, h.masks[1] = 0xFF00, h.masks[2] = 0xFF;
    const bool alpha = h.masks[3] != 0;
    // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32
    // * 4 = 16 bytes for 15 used.
    const std::uint64_t stride = (std::uint64_t{h.bits} * static_cast<std::uint64_t>(h.size.width) + 31) / 32 * 4;
    // Makes sure every row is present before the surface is allocated, and lets the pixel loop
    // read without checks of its own. The offset is compared first so that the subtraction cannot
    // wrap.
    if (h.pixels > bytes.size() || stride * static_cast<std::uint64_t>(h.size.height) > bytes.size() - h.pixels)
        return nullptr;
    std::vector<std::uint32_t> palette;
    if (h.bits <= 8) {
        // A colour count of 0 stands for the full table, 2 to the power of the bits a pixel. A
        // stated count is cut to 256, the most an index of 8 bits can reach.
        const std::size_t count = h.colours == 0 ? std::size_t{1} << h.bits : std::min<std::size_t>(h.colours, 256);
        if (h.palette > bytes.size() || count * h.paletteEntry > bytes.size() - h.palette) return nullptr;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at = h.palette + i * h.paletteEntry;
            palette.push_back(0xFF000000u | (Byte(bytes, at + 2) << 16) | (Byte(bytes, at + 1) << 8) | Byte(bytes, at));
        }
    }
    auto image = NewImage(h.size, alpha, check);
    if (!image) return nullptr;
    for (int y = 0; y < h.size.height; ++y) {
        // Rows are stored from the bottom up unless the height was negative, so the surface's row
        // 0 normally comes from the last stored row.
        const std::size_t source = h.pixels + static_cast<std::size_t>(stride) *
                                                  static_cast<std::size_t>(h.topDown ? y : h.size.height - 1 - y);
        std::uint32_t* row = Row(image->surface.get(), y);
        for (int x = 0; x < h.size.width; ++x) {
            const auto ux = static_cast<std::size_t>(x);
            if (h.bits <= 8) {
                const std::size_t bit = ux * h.bits;
                // The leftmost pixel sits in the highest bits. At 4 bits, x = 0 shifts by 4 and
                // takes the upper half of the byte, x = 1 shifts by 0 and takes the lower.
                const unsigned index = (Byte(bytes, source + bit / 8) >> (8 - h.bits - bit % 8)) & ((1u << h.bits) - 1);
                // A file may state fewer colours than its pixels use; an index beyond the palette
                // is drawn as opaque black.
                row[x] = index < palette.size() ? palette[index] : 0xFF000000u;
            } else if (h.bits == 24) {
                const std::size_t at = source + 3 * ux;
                row[x] = 0xFF000000u | (Byte(bytes, at + 2) << 16) | (Byte(bytes, at + 1) << 8) | Byte(bytes, at);
            } else {
                const std::uint32_t p =
                    h.bits == 16 ? LittleEndian16(bytes, source + 2 * ux) : LittleEndian32(bytes, source + 4 * ux);
                row[x] = Premultiplied(alpha ? Field(p, h.masks[3]) : 255, Field(p, h.masks[0]), Field(p, h.masks[1]),
                                       Field(p, h.masks[2]));
            }
        }
    }
    cairo_surface_mark_dirty(image->surface.get());
    return image;
}

// --- PNM: bitmaps, grey and colour, plain or raw ---

struct TPnmHeader {
    int kind = 0;  // the digit after "P"
    TBitmapSize size;
    unsigned maximum = 1;
    std::size_t data = 0;  // where the samples begin
};

// A header number after white space and comments; 0 when there is none.
std::uint64_t PnmNumber(std::string_view bytes, std::size_t& at) {
    for (;;) {
        while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
        if (at < bytes.size() && bytes[at] == '#') {
            while (at < bytes.size() && bytes[at] != '\n') ++at;
            continue;
        }
        break;
    }
    std::uint64_t value = 0;
    const std::size_t start = at;
    // Stopping after 10 digits keeps the value far from overflowing 64 bits, while leaving room
    // for values above the limits that ReadPnmHeader tests.
    while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9' && at - start < 10)
        value = value * 10 + static_cast<unsigned>(bytes[at++] - '0');
    return at == start ? 0 : value;
}

std::optional<TPnmHeader> ReadPnmHeader(std::string_view bytes) {
    if (bytes.size() < 3 || bytes[0] != 'P' || bytes[1] < '1' || bytes[1] > '6') return std::nullopt;
    TPnmHeader header;
    header.kind = bytes[1] - '0';
    std::size_t at = 2;
    // Each call moves `at` past what it read, so the numbers have to be asked for in the file's
    // order: width, height, then the maximum.
    const std::uint64_t width = PnmNumber(bytes, at), height = PnmNumber(bytes, at);
    const bool bitmap = header.kind == 1 || header.kind == 4;
    // The two bitmap kinds have no maximum in their header; asking for one would swallow the start
    // of the pixel data.
    const std::uint64_t maximum = bitmap ? 1 : PnmNumber(bytes, at);
    if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF || maximum == 0 || maximum > 65535)
        return std::nullopt;
    // Just one character is skipped after the last number, since in a raw file the next byte is
    // already a sample, even when its value happens to be that of a space. The test also keeps
    // `data` from lying beyond the end of the bytes.
    if (at >= bytes.size() || !std::isspace(static_cast<unsigned char>(bytes[at]))) return std::nullopt;
    header.data = at + 1;  // one white space character ends the header
    header.size = {static_cast<int>(width), static_cast<int>(height), 72, 72};
    header.maximum = static_cast<unsigned>(maximum);
    return header;
}

std::unique_ptr<TDecodedImage> DecodePnm(std::string_view bytes, const TSizeCheck& check) {
    const std::optional<TPnmHeader> header = ReadPnmHeader(bytes);
    if (!header) return nullptr;
    const int kind = header->kind;
    const bool plain = kind <= 3, bitmap = kind == 1 || kind == 4;
    const int channels = kind == 3 || kind == 6 ? 3 : 1;
    const std::size_t sampleBytes = header->maximum > 255 ? 2 : 1;
    const auto width = static_cast<std::size_t>(header->size.width);
    // Raw data must be all there before anything is allocated.
    const std::uint64_t rowBytes = kind == 4 ? (width + 7) / 8 : width * channels * sampleBytes;
    if (!plain && rowBytes * static_cast<std::uint64_t>(header->size.height) > bytes.size() - header->data)
        return nullptr;
    // A plain file spends at least two characters on each sample.
    if (plain && std::uint64_t{width} * channels * static_cast<std::uint64_t>(header->size.height) >
                     (bytes.size() - header->data + 1) / (bitmap ? 1 : 2))
        return nullptr;
    auto image = NewImage(header->size, false, check);
    if (!image) return nullptr;
    std::size_t at = header->data;
    // For plain files `x` and `channel` are ignored: each call takes the next sample from the text
    // and moves `at`. The calls must therefore follow the file's order, row by row, and red,
    // green, blue within a pixel. For raw files `at` is the start of the row and the position is
    // computed from it.
    auto sample = [&](std::size_t x, int channel) -> unsigned {
        if (plain) {
            if (bitmap) {  // digits may run together
                while (at < bytes.size() && bytes[at] != '0' && bytes[at] != '1') ++at;
                // In a bitmap 1 is black and 0 is white, the reverse of the grey kinds. When the
                // text runs out early, the pixels left over are white.
                return at < bytes.size() && bytes[at++] == '1' ? 0 : 255;
            }
            // Scales to 0..255 after capping at the maximum: 7 of 15 becomes 119. PnmNumber gives
            // 0 once the text has run out, so missing grey or colour samples are black.
            return static_cast<unsigned>(std::min<std::uint64_t>(PnmNumber(bytes, at), header->maximum) * 255 /
                                         header->maximum);
        }
        // The leftmost pixel is the highest bit: x = 10 reads byte 1 of the row, shifted by 5.
        if (bitmap) return (Byte(bytes, at + x / 8) >> (7 - x % 8)) & 1 ? 0 : 255;
        const std::size_t offset = at + (x * channels + static_cast<std::size_t>(channel)) * sampleBytes;
        // Samples of two bytes have the high byte first, unlike the little-endian fields of BMP
        // and TGA.
        const unsigned value =
            sampleBytes == 2 ? (Byte(bytes, offset) << 8) | Byte(bytes, offset + 1) : Byte(bytes, offset);
        return std::min(value, header->maximum) * 255 / header->maximum;
    };
    for (int y = 0; y < header->size.height; ++y) {
        std::uint32_t* row = Row(image->surface.get(), y);
        for (std::size_t x = 0; x < width; ++x) {
            const unsigned red = sample(x, 0);
            const unsigned green = channels == 3 ? sample(x, 1) : red, blue = channels == 3 ? sample(x, 2) : red;
            row[x] = 0xFF000000u | (red << 16) | (green << 8) | blue;
        }
        // Raw rows are stepped over as a whole, which also passes a bitmap row's unused last bits.
        // Plain text has already been advanced by `sample`.
        if (!plain) at += static_cast<std::size_t>(rowBytes);
    }
    cairo_surface_mark_dirty(image->surface.get());
    return image;
}

// --- TGA: colour-mapped, true colour and grey, plain or run-length encoded ---

struct TTgaHeader {
    TBitmapSize size;
    unsigned type = 0, depth = 0;  // type without the run-length bit
    bool runLength = false, alpha = false, topDown = false, rightToLeft = false;
    std::vector<std::uint32_t> palette;  // straight ARGB
    unsigned paletteFirst = 0;
    std::size_t data = 0;
};

// A pixel of `bits` bits at `at` as straight ARGB; 15 and 16 bits are 5 each.
std::uint32_t TgaColour(std::string_view bytes, std::size_t at, unsigned bits, bool alpha) {
    // Multiplying by 0x010101 copies the grey byte into all three colours: 0x40 becomes 0x404040.
    if (bits == 8) return 0xFF000000u | (Byte(bytes, at) * 0x010101u);
    if (bits == 15 || bits == 16) {
        const std::uint32_t v = LittleEndian16(bytes, at);
        // Five bits are stretched so that 31 becomes 255. The highest bit of a 16-bit pixel is not
        // used, and the colour is always opaque.
        const auto five = [](std::uint32_t x) { return (x & 0x1F) * 255 / 31; };
        return 0xFF000000u | (five(v >> 10) << 16) | (five(v >> 5) << 8) | five(v);
    }
    const std::uint32_t rgb = (Byte(bytes, at + 2) << 16) | (Byte(bytes, at + 1) << 8) | Byte(bytes, at);
    return ((bits == 32 && alpha ? Byte(bytes, at + 3) : 255u) << 24) | rgb;
}

std::optional<TTgaHeader> ReadTgaHeader(std::string_view bytes) {
    if (bytes.size() < 18) return std::nullopt;
    TTgaHeader h;
    // The kinds are 1 for colour-mapped, 2 for true colour and 3 for grey, with 8 added for
    // run-length encoding: a stored 10 is true colour, encoded.
    h.type = Byte(bytes, 2) & 7;
    h.runLength = (Byte(bytes, 2) & 8) != 0;
    h.depth = Byte(bytes, 16);
    const unsigned descriptor = Byte(bytes, 17);
    // A depth of 32 alone does not mean alpha: the descriptor's low four bits state how many alpha
    // bits there are, and with 0 the fourth byte is ignored.
    h.alpha = h.depth == 32 && (descriptor & 0x0F) != 0;
    h.topDown = (descriptor & 0x20) != 0;
    h.rightToLeft = (descriptor & 0x10) != 0;
    h.size = {static_cast<int>(LittleEndian16(bytes, 12)), static_cast<int>(LittleEndian16(bytes, 14)), 72, 72};
    if (h.size.width == 0 || h.size.height == 0 || h.type < 1 || h.type > 3) return std::nullopt;
    // TGA has no signature at its start, so these tests also help to turn away data that is
    // something else. Grey values and palette indices are read at 8 bits only.
    if (h.type == 1 ? h.depth != 8 : h.type == 3 ? h.depth != 8
                                                 : h.depth != 15 && h.depth != 16 && h.depth != 24 && h.depth != 32)
        return std::nullopt;
    // Byte 0 is the length of a free text that follows the 18 header bytes. The sum may lie past
    // the end of a short file, which DecodeTga checks before it subtracts.
    std::size_t at = 18 + Byte(bytes, 0);
    // A true colour file may carry a palette too. It is read whatever the type, because the pixels
    // begin after it.
    if (Byte(bytes, 1) == 1) {
        h.paletteFirst = LittleEndian16(bytes, 3);
        const std::size_t count = LittleEndian16(bytes, 5), bits = Byte(bytes, 7), entry = (bits + 7) / 8;
        if (bits != 15 && bits != 16 && bits != 24 && bits != 32) return std::nullopt;
        if (at > bytes.size() || count * entry > bytes.size() - at) return std::nullopt;
        for (std::size_t i = 0; i < count; ++i)
            h.palette.push_back(TgaColour(bytes, at + i * entry, static_cast<unsigned>(bits), bits == 32));
        at += count * entry;
    } else if (h.type == 1) {
        return std::nullopt;
    }
    h.data = at;
    return h;
}

std::unique_ptr<TDecodedImage> DecodeTga(std::string_view bytes, const TSizeCheck& check) {
    const std::optional<TTgaHeader> header = ReadTgaHeader(bytes);
    if (!header || header->data > bytes.size()) return nullptr;
    const TTgaHeader& h = *header;
    const std::size_t pixelBytes = (h.depth + 7) / 8, available = bytes.size() - h.data;
    const std::uint64_t pixels = std::uint64_t{static_cast<unsigned>(h.size.width)} * static_cast<unsigned>(h.size.height);
    // The data must be able to hold the pixels before they are allocated: a
    // run-length packet of one value covers at most 128 pixels.
    if (h.runLength ? pixels > available / (1 + pixelBytes) * 128 : pixels * pixelBytes > available) return nullptr;
    auto image = NewImage(h.size, h.alpha, check);
    if (!image) return nullptr;
    const auto width = static_cast<std::uint64_t>(h.size.width), height = static_cast<std::uint64_t>(h.size.height);
    // The palette may start at an index other than 0: with paletteFirst 16, index 18 is entry 2.
    // Indices outside it are drawn as opaque black.
    auto colour = [&](std::size_t at) {
        if (h.type != 1) return TgaColour(bytes, at, h.depth, h.alpha);
        const unsigned index = Byte(bytes, at);
        return index >= h.paletteFirst && index - h.paletteFirst < h.palette.size() ? h.palette[index - h.paletteFirst]
                                                                                    : 0xFF000000u;
    };
    // `i` counts pixels in the file's order. In an image 4 wide and 3 high, stored from the bottom
    // up, pixel 5 is row 1, column 1, and pixel 0 goes to the surface's last row. The colour is
    // premultiplied here, so `colour` must hand over straight values.
    auto put = [&](std::uint64_t i, std::uint32_t argb) {
        const std::uint64_t row = i / width, column = i % width;
        std::uint32_t* line = Row(image->surface.get(), static_cast<int>(h.topDown ? row : height - 1 - row));
        line[h.rightToLeft ? width - 1 - column : column] =
            Premultiplied(argb >> 24, (argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF);
    };
    std::size_t at = h.data;
    // `i` moves only in the inner loop, and packets are counted over the whole image, so one that
    // runs on into the next row is placed correctly.
    for (std::uint64_t i = 0; i < pixels;) {
        std::uint64_t count = 1;
        bool repeated = false;
        if (h.runLength) {
            if (at >= bytes.size()) return nullptr;
            repeated = (Byte(bytes, at) & 0x80) != 0;
            // The low seven bits hold the count less one: 0x82 is a repeated packet of 3 pixels,
            // 0x02 a packet of 3 separate ones. The limit keeps the last packet from writing
            // beyond the image.
            count = std::min<std::uint64_t>((Byte(bytes, at) & 0x7F) + 1u, pixels - i);
            ++at;
        }
        for (std::uint64_t n = 0; n < count; ++n, ++i) {
            // The check before allocating is just an upper bound for encoded data, so each pixel
            // is tested again; data that ends early gives null, not a half-filled image.
            if (at + pixelBytes > bytes.size()) return nullptr;
            put(i, colour(at));
            // A repeated packet stores a single value, so `at` stays on it for the whole run and
            // steps over it once, after the loop.
            if (!repeated) at += pixelBytes;
        }
        if (repeated) at += pixelBytes;
    }
    cairo_surface_mark_dirty(image->surface.get());
    return image;
}

// --- TIFF (libtiff), read from memory ---

// libtiff's warnings (tags it does not know, for one) and errors would go to
// the service's standard error.
void LogTiffMessage(const char* module, const char* format, va_list args) {
    // Longer messages are cut to the buffer by vsnprintf, which ends the text with a zero byte in
    // any case.
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    spdlog::debug("TIFF reader ({}): {}", module ? module : "?", text);
}

// Any single allocation of libtiff's own (strips, tiles, tables); the page's
// pixels are ours, sized by the caller's check.
constexpr tmsize_t kMaxTiffAllocation = tmsize_t{256} << 20;

tmsize_t TiffRead(thandle_t handle, void* out, tmsize_t size) {
    auto* source = static_cast<TTiffSource*>(handle);
    // TiffSeek lets the position go past the end, so this test must come before the subtraction
    // below, which would otherwise wrap.
    if (size <= 0 || source->at >= source->bytes.size()) return 0;
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(size), source->bytes.size() - source->at);
    std::memcpy(out, source->bytes.data() + source->at, count);
    source->at += count;
    return static_cast<tmsize_t>(count);
}
// Files are opened for reading only; the callback is there because libtiff asks for a full set.
tmsize_t TiffWrite(thandle_t, void*, tmsize_t) { return 0; }
toff_t TiffSeek(thandle_t handle, toff_t offset, int whence) {
    auto* source = static_cast<TTiffSource*>(handle);
    const std::uint64_t base = whence == SEEK_CUR ? source->at : whence == SEEK_END ? source->bytes.size() : 0;
    // Keeps the sum from wrapping round to a small position that looks valid; -1 is libtiff's sign
    // of a failed seek.
    if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
    source->at = base + offset;
    return source->at;
}
// The bytes belong to the caller, so there is nothing to close; TiffUnmap is empty for the same
// reason.
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t handle) { return static_cast<TTiffSource*>(handle)->bytes.size(); }
// Gives libtiff the whole file as mapped memory, so it can read directly instead of copying
// through TiffRead. The interface wants a pointer without const, though the handle is opened for
// reading.
int TiffMap(thandle_t handle, void** base, toff_t* size) {
    auto* source = static_cast<TTiffSource*>(handle);
    *base = const_cast<char*>(source->bytes.data());
    *size = source->bytes.size();
    return 1;
}
void TiffUnmap(thandle_t, void*, toff_t) {}

// The current directory's size and resolution.
std::optional<TBitmapSize> TiffDirectorySize(TIFF* tiff) {
    std::uint32_t width = 0, height = 0;
    // Both tags must be present, not zero and small enough for the int they are converted to.
    if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) ||
        width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF)
        return std::nullopt;
    TBitmapSize size{static_cast<int>(width), static_cast<int>(height), 72, 72};
    float x = 0, y = 0;
    std::uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    // Resolutions per centimetre are converted: 118.11 becomes 300. A unit of none gives the
    // factor 0, and DpiOr72 then turns the result into 72.
    const double perInch = unit == RESUNIT_INCH ? 1.0 : unit == RESUNIT_CENTIMETER ? 2.54 : 0.0;
    // The comparisons also reject NaN, which a damaged floating point tag can hold, and the upper
    // limit drops absurd values. Each axis keeps its 72 on its own.
    if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x) && x > 0 && x < 1e6) size.xdpi = DpiOr72(x * perInch);
    if (TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y) && y > 0 && y < 1e6) size.ydpi = DpiOr72(y * perInch);
    return size;
}

std::unique_ptr<TDecodedImage> DecodeTiffDirectory(TIFF* tiff, const TBitmapSize& size, const TSizeCheck& check) {
    char message[1024] = "";
    // Asks libtiff whether it can convert this kind of page to RGBA before a surface is allocated
    // for it; the reason for a refusal goes to the log.
    if (!TIFFRGBAImageOK(tiff, message)) {
        spdlog::debug("TIFF reader: {}", message);
        return nullptr;
    }
    std::uint16_t extra = 0;
    std::uint16_t* kinds = nullptr;
    // Samples beyond the colours choose a surface with alpha; for any other page the top byte
    // libtiff writes is ignored.
    const bool alpha = TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extra, &kinds) && extra > 0;
    auto image = NewImage(size, alpha, check);
    if (!image) return nullptr;
    cairo_surface_t* surface = image->surface.get();
    // libtiff fills rows of packed red, green, blue, alpha (premultiplied),
    // red in the lowest byte, with no gap between rows: cairo's ARGB32 stride
    // is exactly that width.
    auto* pixels = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(surface));
    // The rows are asked for from the top down, as cairo has them, and the final 1 makes libtiff
    // stop at the first error, so a damaged page is refused instead of coming out partly blank.
    if (cairo_image_surface_get_stride(surface) != size.width * 4 ||
        !TIFFReadRGBAImageOriented(tiff, static_cast<std::uint32_t>(size.width),
                                   static_cast<std::uint32_t>(size.height), pixels, ORIENTATION_TOPLEFT, 1))
        return nullptr;
    const std::size_t count = static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t p = pixels[i];
        // Swaps red and blue and leaves green and alpha where they are: 0xFF332211 becomes
        // 0xFF112233. The values are premultiplied already, so Premultiply must not follow.
        pixels[i] = (p & 0xFF00FF00u) | ((p & 0xFF) << 16) | ((p >> 16) & 0xFF);
    }
    cairo_surface_mark_dirty(surface);
    return image;
}

}  // namespace

// The handle keeps the pointer to `source`, which must stay at its address and alive until
// TIFFClose. Null when libtiff cannot open the data.
TIFF* OpenTiff(TTiffSource* source) {
    static std::once_flag routed;
    // libtiff's handlers are global to the process, so they are set once, even when several
    // threads open their first file together.
    std::call_once(routed, [] {
        TIFFSetErrorHandler(LogTiffMessage);
        TIFFSetWarningHandler(LogTiffMessage);
    });
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    // A damaged tag can ask for a huge table or strip; beyond this limit libtiff's allocation
    // fails, and with it the read.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxTiffAllocation);
    TIFF* tiff = TIFFClientOpenExt("image", "r", source, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize, TiffMap,
                                   TiffUnmap, options);
    TIFFOpenOptionsFree(options);
    return tiff;
}

// Finds the size by stepping over blocks, without giflib and without unpacking any pixels. The
// first 13 bytes are the signature and the screen descriptor; a file without an image gives no
// size, as it gives no picture in DecodeGif.
std::optional<TBitmapSize> GifBitmapSize(std::string_view bytes) {
    auto byteAt = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    auto word = [&](std::size_t at) { return byteAt(at) | (byteAt(at + 1) << 8); };
    if (bytes.size() < 13 || (bytes.substr(0, 6) != "GIF87a" && bytes.substr(0, 6) != "GIF89a")) return std::nullopt;
    TBitmapSize size{word(6), word(8), 72, 72};
    std::size_t at = 13;
    // The low three bits give the table's size as a power of two, less one, at 3 bytes a colour: 7
    // means 256 colours, 768 bytes.
    if (byteAt(10) & 0x80) at += 3u << ((byteAt(10) & 7) + 1);  // global colour table
    while (at < bytes.size()) {
        const unsigned char block = byteAt(at);
        if (block == 0x2C) {  // the first image: its corner and size
            if (at + 9 > bytes.size()) return std::nullopt;
            // Widened as in DecodeGif, so that a layout made from the header fits the bitmap
            // decoded later.
            size.width = std::max(size.width, word(at + 1) + word(at + 5));
            size.height = std::max(size.height, word(at + 3) + word(at + 7));
            return size;
        }
        if (block != 0x21 || at + 2 >= bytes.size()) return std::nullopt;  // only extensions come before it
        // Steps over the extension's introducer and label, to its first sub-block.
        at += 2;
        // Sub-blocks: a length byte, that many bytes, until a length of 0.
        while (at < bytes.size() && byteAt(at) != 0) at += 1 + byteAt(at);
        // Passes the zero length that ended the sub-blocks. When the data ran out instead, the
        // outer loop ends and no size is returned.
        ++at;
    }
    return std::nullopt;
}

// --- The decoders by format ---

std::optional<TBitmapSize> DecodeHeader(TImageFormat format, std::string_view bytes) {
    switch (format) {
        case TImageFormat::Jpeg: return JpegHeader(bytes);
        case TImageFormat::Png: return PngHeader(bytes);
        case TImageFormat::Gif: return GifBitmapSize(bytes);
        case TImageFormat::WebP: return WebPHeader(bytes);
        case TImageFormat::Tiff: {
            // Opening the file this way walks all its directories, though only the first page's
            // size is wanted. The size is copied out before `pages` closes the handle.
            TTiffPages pages(bytes);
            if (!pages.Valid()) return std::nullopt;
            return pages.Size(0);
        }
        case TImageFormat::Bmp: {
            const std::optional<TBmpHeader> header = ReadBmpHeader(bytes);
            if (!header) return std::nullopt;
            return header->size;
        }
        case TImageFormat::Pnm: {
            const std::optional<TPnmHeader> header = ReadPnmHeader(bytes);
            if (!header) return std::nullopt;
            return header->size;
        }
        case TImageFormat::Tga: {
            const std::optional<TTgaHeader> header = ReadTgaHeader(bytes);
            if (!header) return std::nullopt;
            return header->size;
        }
        case TImageFormat::Unknown:
        case TImageFormat::Refused: break;
    }
    return std::nullopt;
}

// Null stands for data that cannot be decoded or a format without a decoder. What `check` or
// NewImage throws passes through to the caller, which can then report the reason.
std::unique_ptr<TDecodedImage> DecodeImage(TImageFormat format, std::string_view bytes, const TSizeCheck& check) {
    switch (format) {
        case TImageFormat::Jpeg: return DecodeJpeg(bytes, check);
        case TImageFormat::Png: return DecodePng(bytes, check);
        case TImageFormat::Gif: return DecodeGif(bytes, check);
        case TImageFormat::WebP: return DecodeWebP(bytes, check);
        case TImageFormat::Tiff: {
            TTiffPages pages(bytes);
            return pages.Valid() ? pages.Decode(0, check) : nullptr;
        }
        case TImageFormat::Bmp: return DecodeBmp(bytes, check);
        case TImageFormat::Pnm: return DecodePnm(bytes, check);
        case TImageFormat::Tga: return DecodeTga(bytes, check);
        case TImageFormat::Unknown:
        case TImageFormat::Refused: break;
    }
    return nullptr;
}

// Having no surface selects the reduced read through every row, so errors past the header are
// found without memory for the full-size pixels.
bool JpegDecodesThrough(std::string_view bytes) { return DecodeJpegRows(bytes, nullptr); }

// --- TTiffPages ---

TTiffPages::TTiffPages(std::string_view bytes) : source_{bytes} {
    // libtiff receives the address of the member source_, so the object must not change its place
    // while the handle is open, and the bytes it views must outlive it; TMultiPageImage declares
    // its file before its pages for that order of destruction.
    tiff_ = OpenTiff(&source_);
    if (!tiff_) return;
    // One pass, directory after directory; libtiff refuses a chain that loops.
    do {
        const std::optional<TBitmapSize> size = TiffDirectorySize(tiff_);
        // The first directory without a usable size ends the list; the pages found before it
        // remain available.
        if (!size) break;
        // The offset and the size are added together, so one index serves both lists.
        offsets_.push_back(TIFFCurrentDirOffset(tiff_));
        sizes_.push_back(*size);
    } while (TIFFReadDirectory(tiff_));
}

TTiffPages::~TTiffPages() {
    if (tiff_) TIFFClose(tiff_);
}

std::unique_ptr<TDecodedImage> TTiffPages::Decode(int index, const TSizeCheck& check) {
    // The index is tested before it is used on the lists; a page that does not exist gives null,
    // the same as one that cannot be read.
    if (!Valid() || index < 0 || index >= Count()) return nullptr;
    // Straight to the page's own directory, not along the chain from the first.
    if (!TIFFSetSubDirectory(tiff_, offsets_[static_cast<std::size_t>(index)])) return nullptr;
    // The handle now stands on this page, and the next call moves it elsewhere, so calls on one
    // object must not overlap. The size is the one noted while the file was opened.
    return DecodeTiffDirectory(tiff_, Size(index), check);
}

}  // namespace kalv
