// The decoders behind image print files, one per printed format, each reading
// from bytes in memory: libjpeg-turbo, libpng, giflib, libwebp and libtiff,
// and short readers of our own for BMP, PNM and TGA. Each reads the header first
// and asks the caller to accept the size before a single pixel is allocated;
// the pixels go straight into a cairo image surface, top row first.
#pragma once

#include "jobs/ImageFormat.h"
#include "jobs/ImagePlacement.h"

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

typedef struct tiff TIFF;

namespace kalv {

struct TSurfaceDeleter {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using TSurfacePtr = std::unique_ptr<cairo_surface_t, TSurfaceDeleter>;

// One decoded image: cairo's ARGB32 (premultiplied) when it has transparency,
// else RGB24, with the size and resolution its header states.
struct TDecodedImage {
    TBitmapSize size;
    TSurfacePtr surface;
};

// The largest bitmap a GIF file's header asks for: its logical screen or its
// first image, whichever is larger (giflib has no header-only read). Empty
// when the bytes are no GIF.
std::optional<TBitmapSize> GifBitmapSize(std::string_view bytes);

// Throws to refuse an image of this size before its pixels are allocated.
using TSizeCheck = std::function<void(const TBitmapSize&)>;

// The size and resolution from the header alone; empty when the bytes are no
// readable image of `format`.
std::optional<TBitmapSize> DecodeHeader(TImageFormat format, std::string_view bytes);

// The (first) image's pixels; null when the data is damaged or the format is
// not one printed. `check` sees the size first.
std::unique_ptr<TDecodedImage> DecodeImage(TImageFormat format, std::string_view bytes, const TSizeCheck& check);

// Reads every byte of a JPEG at an eighth of its size, decoding nothing at
// full size: false when libjpeg cannot read the data through.
bool JpegDecodesThrough(std::string_view bytes);

// Where libtiff reads a TIFF held in memory.
struct TTiffSource {
    std::string_view bytes;
    std::uint64_t at = 0;
};

// Opens the TIFF in `source` for reading, its messages in the log and each of
// libtiff's own allocations bounded; null when it is no TIFF. Close with TIFFClose.
TIFF* OpenTiff(TTiffSource* source);

// The pages of a TIFF, found in one pass over its directories; a page is
// decoded by going straight to its own directory.
class TTiffPages {
public:
    explicit TTiffPages(std::string_view bytes);
    ~TTiffPages();
    TTiffPages(const TTiffPages&) = delete;
    TTiffPages& operator=(const TTiffPages&) = delete;

    bool Valid() const { return tiff_ != nullptr && !sizes_.empty(); }
    int Count() const { return static_cast<int>(sizes_.size()); }
    const TBitmapSize& Size(int index) const { return sizes_.at(static_cast<std::size_t>(index)); }
    // Null when the page cannot be read.
    std::unique_ptr<TDecodedImage> Decode(int index, const TSizeCheck& check);

private:
    TTiffSource source_;
    TIFF* tiff_ = nullptr;
    std::vector<std::uint64_t> offsets_;
    std::vector<TBitmapSize> sizes_;
};

}  // namespace kalv
