// Scanned pages as FreeImage bitmaps (24-bit BGR or 8-bit grey, bottom-up),
// and turning them into the bytes a scan job sends: one JPEG, PNG or TIFF
// image with rotation and the black-and-white step, or one multi-page TIFF.
#pragma once

#include <FreeImage.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace kalv::scanning {

struct TFreeImageUnload {
    void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
using TBitmap = std::unique_ptr<FIBITMAP, TFreeImageUnload>;

// A blank page to fill: 3 channels give 24-bit colour, 1 gives 8-bit grey
// (with a grey palette). Raises when it cannot be allocated.
TBitmap AllocatePage(int width, int height, int channels);

// The bitmap of a page that has been converted, kept for the next page of
// the same size: the pages of one scan are alike, and a fresh bitmap costs its
// allocation and clearing (an A4 page at 300 dpi is 25 MB). Keeps one.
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
    std::int32_t dither = 0;  // negative: none, 0: threshold, n > 0: FreeImage dither n - 1
    std::uint8_t threshold = 128;
};

// The page turned counter-clockwise; null when the angle is not above 0.
TBitmap Rotate(FIBITMAP* page, std::int32_t angle);
// A new page after the steps; null when no step applies (the page stays as it is).
TBitmap ApplySteps(FIBITMAP* page, const TImageSteps& steps);

// The page saved in the format with FreeImage's save flags; empty when the
// format cannot hold the page's depth.
std::string SaveImage(FIBITMAP* page, FREE_IMAGE_FORMAT format, int flags);

// The page as a JPEG file at `quality` (1..100). Colour and grey pages go
// straight to libjpeg-turbo in FreeImage's own pixel order, which saves a
// pass over every pixel; other depths go through SaveImage. Empty on failure.
std::string EncodeJpeg(FIBITMAP* page, int quality);

// One TIFF file of many pages, built a page at a time in a private folder
// (FreeImage keeps multi-page bitmaps in a file), removed in every case.
class TMultipageTiff {
public:
    TMultipageTiff(const TImageSteps& steps, int flags);
    ~TMultipageTiff();
    TMultipageTiff(const TMultipageTiff&) = delete;
    TMultipageTiff& operator=(const TMultipageTiff&) = delete;

    void AddPage(FIBITMAP* page);
    // The whole file; empty when it could not be made.
    std::string Finish();

private:
    std::filesystem::path folder_;
    std::filesystem::path file_;
    TImageSteps steps_;
    int flags_;
    FIMULTIBITMAP* multi_ = nullptr;
};

}  // namespace kalv::scanning
