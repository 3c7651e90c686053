#include "jobs/ImageBitmap.h"

#include "jobs/FileBase.h"
#include "printer/OstPrinters.h"

#include <FreeImage.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

namespace kalv {

namespace {

// FreeImage and the format libraries under it (libtiff's warnings about tags it
// does not know, for one) report through one callback; without it they write
// to the service's standard error.
void LogFreeImageMessage(FREE_IMAGE_FORMAT format, const char* message) {
    spdlog::debug("Image reader ({}): {}",
                  FreeImage_GetFormatFromFIF(format) ? FreeImage_GetFormatFromFIF(format) : "?",
                  message ? message : "");
}

FREE_IMAGE_FORMAT FormatOf(const std::filesystem::path& path) {
    static std::once_flag routed;
    std::call_once(routed, [] { FreeImage_SetOutputMessage(LogFreeImageMessage); });
    FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path.c_str(), 0);
    if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path.c_str());
    if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format)) return FIF_UNKNOWN;
    return format;
}

// FreeImage keeps rows bottom-up in 32-bit BGRA, which on a little-endian
// machine is cairo's ARGB32 memory order; cairo wants the top row first and
// colour premultiplied by alpha.
TBitmapPtr ThirtyTwoBitTopDown(FIBITMAP* bitmap, bool grayscale) {
    TBitmapPtr standard;
    if (FreeImage_GetImageType(bitmap) != FIT_BITMAP) {
        // 16-bit and floating-point pixels come down to 8 bits per channel first.
        standard.reset(FreeImage_ConvertToType(bitmap, FIT_BITMAP, TRUE));
        if (!standard) return nullptr;
        bitmap = standard.get();
    }
    TBitmapPtr grey;
    if (grayscale) {
        grey.reset(FreeImage_ConvertToGreyscale(bitmap));
        if (!grey) return nullptr;
        bitmap = grey.get();
    }
    TBitmapPtr converted(FreeImage_ConvertTo32Bits(bitmap));
    if (converted) FreeImage_FlipVertical(converted.get());
    return converted;
}

void Premultiply(FIBITMAP* bitmap) {
    const unsigned width = FreeImage_GetWidth(bitmap), height = FreeImage_GetHeight(bitmap);
    for (unsigned y = 0; y < height; ++y) {
        BYTE* pixel = FreeImage_GetScanLine(bitmap, static_cast<int>(y));
        for (unsigned x = 0; x < width; ++x, pixel += 4) {
            const unsigned alpha = pixel[FI_RGBA_ALPHA];
            if (alpha == 255) continue;
            for (int channel : {FI_RGBA_RED, FI_RGBA_GREEN, FI_RGBA_BLUE})
                pixel[channel] = static_cast<BYTE>((pixel[channel] * alpha + 127) / 255);
        }
    }
}

const cairo_user_data_key_t kBitmapKey{};

void UnloadBitmap(void* bitmap) { FreeImage_Unload(static_cast<FIBITMAP*>(bitmap)); }

}  // namespace

void TBitmapDeleter::operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }

bool IsReadableImage(const std::filesystem::path& path) { return ReadImageHeader(path).has_value(); }

TBitmapSize SizeOf(FIBITMAP* bitmap) {
    return {static_cast<int>(FreeImage_GetWidth(bitmap)), static_cast<int>(FreeImage_GetHeight(bitmap)),
            DotsPerInch(FreeImage_GetDotsPerMeterX(bitmap)), DotsPerInch(FreeImage_GetDotsPerMeterY(bitmap))};
}

void CheckBitmapSize(const TBitmapSize& size, std::string_view name) {
    const auto pixels = static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height);
    if (pixels > kMaxBitmapPixels) throw EJobFile(FormatPrinterMessage(kImageTooLarge, name));
}

std::optional<TBitmapSize> ReadImageHeader(const std::filesystem::path& path) {
    const FREE_IMAGE_FORMAT format = FormatOf(path);
    if (format == FIF_UNKNOWN) return std::nullopt;
    if (format == FIF_GIF) {
        // Sized from the bytes, so that a GIF asking for a huge bitmap is
        // refused before FreeImage allocates it.
        std::ifstream file(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const std::optional<TBitmapSize> size = GifBitmapSize(bytes);
        if (!size) return std::nullopt;
        CheckBitmapSize(*size, path.filename().string());
    }
    // Formats whose reader cannot stop after the header load the pixels too.
    TBitmapPtr header(
        FreeImage_Load(format, path.c_str(), FreeImage_FIFSupportsNoPixels(format) ? FIF_LOAD_NOPIXELS : 0));
    if (!header) return std::nullopt;
    return SizeOf(header.get());
}

TBitmapPtr LoadImage(const std::filesystem::path& path) {
    const FREE_IMAGE_FORMAT format = FormatOf(path);
    if (format == FIF_UNKNOWN) return nullptr;
    return TBitmapPtr(FreeImage_Load(format, path.c_str(), 0));
}

TSurfacePtr MakeCairoSurface(FIBITMAP* bitmap, bool grayscale) {
    TBitmapPtr pixels = ThirtyTwoBitTopDown(bitmap, grayscale);
    if (!pixels) throw EJobFile("The image's pixels could not be converted for printing");
    const bool transparent = FreeImage_IsTransparent(bitmap) != FALSE;
    if (transparent) Premultiply(pixels.get());
    const cairo_format_t format = transparent ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24;
    const int width = static_cast<int>(FreeImage_GetWidth(pixels.get()));
    const int height = static_cast<int>(FreeImage_GetHeight(pixels.get()));
    const int pitch = static_cast<int>(FreeImage_GetPitch(pixels.get()));
    if (pitch != cairo_format_stride_for_width(format, width))
        throw EJobFile("The image's rows are laid out in a way cairo cannot draw");
    // The surface draws from the bitmap's own memory and frees it when cairo
    // lets go, which may be after the page is finished.
    TSurfacePtr surface(
        cairo_image_surface_create_for_data(FreeImage_GetBits(pixels.get()), format, width, height, pitch));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        throw EJobFile(std::string("The image cannot be drawn: ") +
                       cairo_status_to_string(cairo_surface_status(surface.get())));
    if (cairo_surface_set_user_data(surface.get(), &kBitmapKey, pixels.get(), UnloadBitmap) != CAIRO_STATUS_SUCCESS)
        throw EJobFile("The image cannot be drawn: out of memory");
    pixels.release();
    return surface;
}

std::optional<TBitmapSize> GifBitmapSize(std::string_view bytes) {
    auto byteAt = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    auto word = [&](std::size_t at) { return byteAt(at) | (byteAt(at + 1) << 8); };
    if (bytes.size() < 13 || (bytes.substr(0, 6) != "GIF87a" && bytes.substr(0, 6) != "GIF89a")) return std::nullopt;
    TBitmapSize size{word(6), word(8), 72, 72};
    std::size_t at = 13;
    if (byteAt(10) & 0x80) at += 3u << ((byteAt(10) & 7) + 1);  // global colour table
    while (at < bytes.size()) {
        const unsigned char block = byteAt(at);
        if (block == 0x2C) {  // the first image: its corner and size
            if (at + 9 > bytes.size()) return std::nullopt;
            size.width = std::max(size.width, word(at + 1) + word(at + 5));
            size.height = std::max(size.height, word(at + 3) + word(at + 7));
            return size;
        }
        if (block != 0x21 || at + 2 >= bytes.size()) return std::nullopt;  // only extensions come before it
        at += 2;
        // Sub-blocks: a length byte, that many bytes, until a length of 0.
        while (at < bytes.size() && byteAt(at) != 0) at += 1 + byteAt(at);
        ++at;
    }
    return std::nullopt;
}

int JpegComponents(std::string_view bytes) {
    if (bytes.size() < 4 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
        static_cast<unsigned char>(bytes[1]) != 0xD8)
        return 0;
    std::size_t at = 2;
    // Marker segments: FF, the marker, a 16-bit length that counts itself.
    while (at + 4 <= bytes.size()) {
        if (static_cast<unsigned char>(bytes[at]) != 0xFF) return 0;
        const auto marker = static_cast<unsigned char>(bytes[at + 1]);
        if (marker == 0xFF) {
            ++at;  // fill byte
            continue;
        }
        const std::size_t length =
            (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
        // Start of frame: every SOFn but DHT (C4), JPG (C8) and DAC (CC); its
        // component count follows precision (1), height (2) and width (2).
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) return at + 9 < bytes.size() ? static_cast<unsigned char>(bytes[at + 9]) : 0;
        if (marker == 0xDA || length < 2) return 0;  // scan data before any frame header
        at += 2 + length;
    }
    return 0;
}

TSurfacePtr MakeJpegSurface(const std::filesystem::path& path) {
    if (FreeImage_GetFileType(path.c_str(), 0) != FIF_JPEG) return nullptr;
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return nullptr;
    const std::streamsize size = file.tellg();
    if (size <= 0) return nullptr;
    std::unique_ptr<unsigned char, decltype(&std::free)> data(
        static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(size))), &std::free);
    if (!data) return nullptr;
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(data.get()), size)) return nullptr;
    // CMYK photos keep the decoded path: how a printer reads their inverted
    // Adobe variant is not something to leave to chance.
    const int components = JpegComponents({reinterpret_cast<const char*>(data.get()), static_cast<std::size_t>(size)});
    if (components != 1 && components != 3) return nullptr;
    // A requested size in the upper 16 bits makes FreeImage decode at a scale
    // of 1/2 to 1/8: every byte of the data is still read.
    TBitmapPtr check(FreeImage_Load(FIF_JPEG, path.c_str(), JPEG_FAST | (64 << 16)));
    TBitmapPtr header(FreeImage_Load(FIF_JPEG, path.c_str(), FIF_LOAD_NOPIXELS));
    if (!check || !header) return nullptr;
    const int width = static_cast<int>(FreeImage_GetWidth(header.get()));
    const int height = static_cast<int>(FreeImage_GetHeight(header.get()));
    // The pixels stay unwritten, so the memory behind them is never touched:
    // the PDF takes the JPEG data instead.
    TSurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        throw EJobFile(std::string("The image cannot be drawn: ") +
                       cairo_status_to_string(cairo_surface_status(surface.get())));
    if (cairo_surface_set_mime_data(surface.get(), CAIRO_MIME_TYPE_JPEG, data.get(), static_cast<unsigned long>(size),
                                    std::free, data.get()) != CAIRO_STATUS_SUCCESS)
        throw EJobFile("The image cannot be drawn: out of memory");
    data.release();
    return surface;
}

void DrawSurface(cairo_t* cr, cairo_surface_t* surface, int angle, const TDrawRect& rect) {
    if (rect.width <= 0 || rect.height <= 0) return;
    const TAffine m =
        BitmapToRect(angle, cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface), rect);
    const cairo_matrix_t toRect{m.xx, m.yx, m.xy, m.yy, m.x0, m.y0};
    cairo_save(cr);
    cairo_transform(cr, &toRect);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS)
        throw EPrinter(std::string("Unable to draw the image: ") + cairo_status_to_string(cairo_status(cr)));
}

// --- TMultiPageImage ---

TMultiPageImage::TMultiPageImage(const std::filesystem::path& path, bool headerOnly) {
    const FREE_IMAGE_FORMAT format = FormatOf(path);
    if (format == FIF_UNKNOWN) return;
    // A format whose pages cannot be sized without decoding them (multi-page
    // GIF) is not opened: each page would be allocated before its size is known.
    if (headerOnly && !FreeImage_FIFSupportsNoPixels(format)) return;
    image_ = FreeImage_OpenMultiBitmap(format, path.c_str(), FALSE, TRUE, FALSE, headerOnly ? FIF_LOAD_NOPIXELS : 0);
}

TMultiPageImage::~TMultiPageImage() {
    if (image_) FreeImage_CloseMultiBitmap(image_, 0);
}

int TMultiPageImage::PageCount() const { return image_ ? FreeImage_GetPageCount(image_) : 0; }

TMultiPageImage::TPage::TPage(FIMULTIBITMAP* image, int index)
    : image_(image), bitmap_(FreeImage_LockPage(image, index)) {}

TMultiPageImage::TPage::~TPage() {
    if (bitmap_) FreeImage_UnlockPage(image_, bitmap_, FALSE);
}

std::unique_ptr<TMultiPageImage::TPage> TMultiPageImage::LockPage(int index) const {
    if (!image_ || index < 0 || index >= PageCount())
        throw EJobFile("TIF page " + std::to_string(index + 1) + " does not exist");
    auto page = std::make_unique<TPage>(image_, index);
    if (!page->Bitmap()) throw EJobFile("TIF page " + std::to_string(index + 1) + " could not be read");
    return page;
}

}  // namespace kalv
