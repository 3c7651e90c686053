// Scanned pages as bitmaps of our own (8-bit samples, top row first), and
// turning them into the bytes a scan job sends: one JPEG, PNG or TIFF image
// with rotation and the black-and-white step, or one multi-page TIFF. The
// files are written by libjpeg-turbo, libpng and libtiff.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

typedef struct tiff TIFF;

namespace kalv::scanning {

enum class TPixelKind {
    Colour,         // red, green, blue
    Grey,           // one sample
    BlackAndWhite,  // one sample, 0 or 255; saved as one bit a pixel
};

// One scanned page. Rows follow each other without padding.
class TPageImage {
public:
    // Raises when the pixels cannot be allocated; they are left unset.
    TPageImage(int width, int height, TPixelKind kind);

    int Width() const { return width_; }
    int Height() const { return height_; }
    TPixelKind Kind() const { return kind_; }
    int Channels() const { return kind_ == TPixelKind::Colour ? 3 : 1; }
    std::size_t RowBytes() const { return static_cast<std::size_t>(width_) * Channels(); }
    std::uint8_t* Row(int y) { return pixels_.get() + RowBytes() * static_cast<std::size_t>(y); }
    const std::uint8_t* Row(int y) const { return pixels_.get() + RowBytes() * static_cast<std::size_t>(y); }

    // A page that ended early keeps its first rows; its memory stays for reuse.
    void KeepTopRows(int rows);

    // Dots per inch the files state: 72 unless told, as image files take it.
    double xdpi = 72, ydpi = 72;

private:
    int width_;
    int height_;
    TPixelKind kind_;
    std::unique_ptr<std::uint8_t[]> pixels_;
};

using TBitmap = std::unique_ptr<TPageImage>;

// A page to fill: 3 channels give colour, 1 gives grey. Raises when it cannot
// be allocated.
TBitmap AllocatePage(int width, int height, int channels);

// The bitmap of a page that has been converted, kept for the next page of
// the same size: the pages of one scan are alike, and a fresh bitmap costs its
// allocation (an A4 page at 300 dpi is 25 MB). Keeps one.
class TPageRecycler {
public:
    // The kept bitmap when it fits, else a new one (its pixels are to be overwritten).
    TBitmap Take(int width, int height, int channels);
    void Give(TBitmap page);

private:
    std::mutex lock_;
    TBitmap kept_;
};

// What to do to a page before it is saved.
struct TImageSteps {
    std::int32_t angle = 0;  // counter-clockwise degrees; only above 0 turns
    bool blackAndWhite = false;
    std::int32_t dither = 0;  // negative: none, 0: threshold, n > 0: dither method n - 1 (TDither)
    std::uint8_t threshold = 128;
};

// The dither methods, in the order the job's "dither" numbers them (from 1).
enum class TDither { FloydSteinberg, Bayer4, Bayer8, Cluster6, Cluster8, Cluster16, Bayer16 };

// The page in grey of the same luminance (Rec. 709 weights).
TBitmap ToGrey(const TPageImage* page);
// Black where the grey is below `threshold`, white elsewhere.
TBitmap Threshold(const TPageImage* page, std::uint8_t threshold);
// Black and white with the grey's tones kept as a pattern of dots; null for
// a method number that does not exist.
TBitmap Dither(const TPageImage* page, std::int32_t method);

// The page turned counter-clockwise about its centre onto a canvas that holds
// all of it (black where no pixel falls); null when the angle is not above 0.
TBitmap Rotate(const TPageImage* page, std::int32_t angle);
// A new page after the steps; null when no step applies (the page stays as it is).
TBitmap ApplySteps(const TPageImage* page, const TImageSteps& steps);

// The page as a JPEG file at `quality` (1..100); black and white as grey.
// Empty on failure.
std::string EncodeJpeg(const TPageImage* page, int quality);

// The job's "png_compression" flags: the zlib level in the low bits (0 is
// the default, 6), no compression, Adam7 interlacing.
inline constexpr std::int32_t kPngNoCompression = 0x0100;
inline constexpr std::int32_t kPngInterlaced = 0x0200;
// The page as a PNG file (1-bit grey for black and white). Empty on failure.
std::string EncodePng(const TPageImage* page, std::int32_t flags);

// The job's "tiff_compression" flags. Without one (0): CCITT Group 4 for
// black and white, LZW for the rest. Fax compressions apply to black and
// white only, JPEG to grey and colour only; elsewhere the default is used.
inline constexpr std::int32_t kTiffPackBits = 0x0100;
inline constexpr std::int32_t kTiffDeflate = 0x0200;
inline constexpr std::int32_t kTiffAdobeDeflate = 0x0400;
inline constexpr std::int32_t kTiffNoCompression = 0x0800;
inline constexpr std::int32_t kTiffCcittFax3 = 0x1000;
inline constexpr std::int32_t kTiffCcittFax4 = 0x2000;
inline constexpr std::int32_t kTiffLzw = 0x4000;
inline constexpr std::int32_t kTiffJpeg = 0x8000;

// One TIFF file of many pages, built in memory a page at a time.
class TMultipageTiff {
public:
    TMultipageTiff(const TImageSteps& steps, std::int32_t flags);
    ~TMultipageTiff();
    TMultipageTiff(const TMultipageTiff&) = delete;
    TMultipageTiff& operator=(const TMultipageTiff&) = delete;

    // Raises when the page cannot be written.
    void AddPage(const TPageImage* page);
    // The whole file; empty when no page was added.
    std::string Finish();

    // Where libtiff writes the file.
    struct TBuffer {
        std::string bytes;
        std::uint64_t at = 0;
    };

private:
    TImageSteps steps_;
    std::int32_t flags_;
    TBuffer buffer_;
    TIFF* tiff_ = nullptr;
    int pages_ = 0;
};

}  // namespace kalv::scanning
