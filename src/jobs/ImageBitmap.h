// The image and TIFF print files' bitmaps: a file's format told and checked
// against the formats printed, its size and resolution, its pixels decoded
// (ImageDecoders.h) into a cairo surface for drawing on the printer canvas.
#pragma once

#include "jobs/ImageDecoders.h"
#include "jobs/ImagePlacement.h"

#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kalv {

// Decoded pixels one bitmap may hold: a page asks for the memory of what it
// sends, and a small compressed file can stand for an enormous bitmap.
inline constexpr std::uint64_t kMaxBitmapPixels = std::uint64_t{1} << 27;  // 134 megapixels
inline constexpr std::string_view kImageTooLarge = "%s: The image is too large to print";

using TBitmapPtr = std::unique_ptr<TDecodedImage>;

// A file mapped read-only for the decoders; empty when it cannot be.
class TMappedFile {
public:
    explicit TMappedFile(const std::filesystem::path& path);
    ~TMappedFile();
    TMappedFile(const TMappedFile&) = delete;
    TMappedFile& operator=(const TMappedFile&) = delete;
    std::string_view Bytes() const { return {static_cast<const char*>(data_), size_}; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

// The file is in a printed format and its header reads.
bool IsReadableImage(const std::filesystem::path& path);

// Throws EJobFile (kImageFormatRefused) naming the format of a file in an
// image format that is not printed; `name` is the file's name for the
// message. A file in no known format passes, for the header read to refuse.
void RefuseUnprintedFormat(const std::filesystem::path& path, std::string_view name);

// Throws EJobFile (kImageTooLarge with `name`) for a bitmap beyond kMaxBitmapPixels.
void CheckBitmapSize(const TBitmapSize& size, std::string_view name);

// Reads only the header of an image file in a printed format: size and
// resolution. Empty when the file is in no printed format or its header is
// damaged.
std::optional<TBitmapSize> ReadImageHeader(const std::filesystem::path& path);

// Reads the whole (first) image; its size is checked against
// kMaxBitmapPixels before any pixel is allocated. Null when the data is
// damaged or the format is not printed.
TBitmapPtr LoadImage(const std::filesystem::path& path, std::string_view name);

// The bitmap's pixels as a cairo surface, grey when asked.
TSurfacePtr MakeCairoSurface(TBitmapPtr bitmap, bool grayscale);

// A JPEG file (grey or RGB) as a surface that carries the file's own bytes:
// the PDF holds the photo as it came instead of its pixels compressed anew,
// and the full-size pixels are never decoded (the data is still read through,
// at an eighth of the size, so a file libjpeg cannot read is refused). Null
// for any other file. Throws EJobFile when the surface cannot be made.
TSurfacePtr MakeJpegSurface(const std::filesystem::path& path);

// The number of colour components a JPEG file's frame header states; 0 when
// the bytes are no JPEG or have no frame header.
int JpegComponents(std::string_view bytes);

// Paints the surface turned `angle` degrees counter-clockwise into `rect`.
void DrawSurface(cairo_t* cr, cairo_surface_t* surface, int angle, const TDrawRect& rect);

// A multi-page file (TIFF) opened read-only; its pages are found in one pass
// and read one at a time.
class TMultiPageImage {
public:
    // Empty (Valid() false) when the file is no TIFF libtiff can open.
    explicit TMultiPageImage(const std::filesystem::path& path);

    bool Valid() const { return pages_ && pages_->Valid(); }
    int PageCount() const { return Valid() ? pages_->Count() : 0; }
    // A page's size and resolution, from its directory.
    const TBitmapSize& PageSize(int index) const { return pages_->Size(index); }

    // Throws EJobFile when the page does not exist or cannot be read, and
    // kImageTooLarge (with `name`) before its pixels are allocated.
    TBitmapPtr LoadPage(int index, std::string_view name) const;

private:
    TMappedFile file_;
    std::unique_ptr<TTiffPages> pages_;
};

}  // namespace kalv
