// FreeImage behind the image and TIFF print files: a bitmap read from a file
// (or one page of a multi-page file), its size and resolution, and its pixels
// handed to cairo for drawing on the printer canvas.
#pragma once

#include "jobs/ImagePlacement.h"

#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct FIBITMAP;
struct FIMULTIBITMAP;

namespace kalv {

// Decoded pixels one bitmap may hold: a page asks for the memory of what it
// sends, and a small compressed file can stand for an enormous bitmap.
inline constexpr std::uint64_t kMaxBitmapPixels = std::uint64_t{1} << 27;  // 134 megapixels
inline constexpr std::string_view kImageTooLarge = "%s: The image is too large to print";

struct TBitmapDeleter {
    void operator()(FIBITMAP* bitmap) const;
};
using TBitmapPtr = std::unique_ptr<FIBITMAP, TBitmapDeleter>;

struct TSurfaceDeleter {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using TSurfacePtr = std::unique_ptr<cairo_surface_t, TSurfaceDeleter>;

// FreeImage knows the file's format (by its content, else by its name) and
// can read it.
bool IsReadableImage(const std::filesystem::path& path);

// The bitmap's size and resolution.
TBitmapSize SizeOf(FIBITMAP* bitmap);

// Throws EJobFile (kImageTooLarge with `name`) for a bitmap beyond kMaxBitmapPixels.
void CheckBitmapSize(const TBitmapSize& size, std::string_view name);

// Reads only the header of an image file: size and resolution. Empty when
// FreeImage cannot read the file.
std::optional<TBitmapSize> ReadImageHeader(const std::filesystem::path& path);

// Reads the whole image; null when FreeImage cannot.
TBitmapPtr LoadImage(const std::filesystem::path& path);

// A cairo surface with the bitmap's pixels, top row first; grey when asked.
// The bitmap itself is left as it is. Throws EJobFile when FreeImage cannot
// convert it.
TSurfacePtr MakeCairoSurface(FIBITMAP* bitmap, bool grayscale);

// A JPEG file (grey or RGB) as a surface that carries the file's own bytes:
// the PDF holds the photo as it came instead of its pixels compressed anew,
// and the full-size pixels are never decoded (the data is still read through,
// at an eighth of the size, so a file FreeImage cannot read is refused). Null
// for any other file. Throws EJobFile when the surface cannot be made.
TSurfacePtr MakeJpegSurface(const std::filesystem::path& path);

// The largest bitmap a GIF file's header asks for: its logical screen or its
// first image, whichever is larger (FreeImage cannot read a GIF's header
// alone, and allocates before it decodes). Empty when the bytes are no GIF.
std::optional<TBitmapSize> GifBitmapSize(std::string_view bytes);

// The number of colour components a JPEG file's frame header states; 0 when
// the bytes are no JPEG or have no frame header.
int JpegComponents(std::string_view bytes);

// Paints the surface turned `angle` degrees counter-clockwise into `rect`.
void DrawSurface(cairo_t* cr, cairo_surface_t* surface, int angle, const TDrawRect& rect);

// A multi-page file (TIFF) opened read-only; pages are read one at a time.
class TMultiPageImage {
public:
    // Empty (Valid() false) when FreeImage cannot open the file. With
    // headerOnly, pages carry their size and resolution but no pixels, and a
    // format FreeImage cannot read that way is not opened.
    TMultiPageImage(const std::filesystem::path& path, bool headerOnly);
    ~TMultiPageImage();
    TMultiPageImage(const TMultiPageImage&) = delete;
    TMultiPageImage& operator=(const TMultiPageImage&) = delete;

    bool Valid() const { return image_ != nullptr; }
    int PageCount() const;

    // One page, locked while the object lives.
    class TPage {
    public:
        TPage(FIMULTIBITMAP* image, int index);
        ~TPage();
        TPage(const TPage&) = delete;
        TPage& operator=(const TPage&) = delete;
        FIBITMAP* Bitmap() const { return bitmap_; }

    private:
        FIMULTIBITMAP* image_;
        FIBITMAP* bitmap_;
    };
    // Throws EJobFile when the page cannot be read.
    std::unique_ptr<TPage> LockPage(int index) const;

private:
    FIMULTIBITMAP* image_ = nullptr;
};

}  // namespace kalv
