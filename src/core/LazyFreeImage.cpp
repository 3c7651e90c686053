// FreeImage, opened on first use (see LazyLibrary.h), for the scanned pages
// it holds and writes (no file a page sends is read with it): its shared library
// registers every codec it has, with some 15 image libraries behind them, as
// it loads. Opening it runs that registration, so the first call here finds
// FreeImage set up as it was when the program linked it.
#include "core/LazyLibrary.h"

// Without its usual meaning (a static FreeImage) on Linux: the header's
// declarations lose their explicit default visibility, so the definitions
// here are hidden as LazyLibrary.h asks.
#define FREEIMAGE_LIB
#include <FreeImage.h>

namespace {

// The local static is built when the first forwarder runs, and C++ makes that safe when two
// threads arrive together. Building it only stores the name; the library is opened by the first
// symbol look-up. All forwarders below share this one object, and so one handle.
kalv::TLazyLibrary& FreeImage() {
    static kalv::TLazyLibrary library("libfreeimage.so.3");
    return library;
}

}  // namespace

// Formats.
BOOL FreeImage_FIFSupportsWriting(FREE_IMAGE_FORMAT fif) {
    // The macro passes this very function's address as the template argument, so the forwarder
    // gets a cached pointer of its own, typed from the header. Once it is resolved, calls skip the
    // look-up and its mutex. When the library or symbol is missing, a std::runtime_error leaves
    // this C-style function instead of a FALSE result; the same holds for the forwarders below.
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_FIFSupportsWriting)(fif);
}
BOOL FreeImage_FIFSupportsExportBPP(FREE_IMAGE_FORMAT fif, int bpp) {
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_FIFSupportsExportBPP)(fif, bpp);
}
BOOL FreeImage_FIFSupportsExportType(FREE_IMAGE_FORMAT fif, FREE_IMAGE_TYPE type) {
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_FIFSupportsExportType)(fif, type);
}

// Memory streams.
FIMEMORY* FreeImage_OpenMemory(BYTE* data, DWORD size_in_bytes) {
    // Default arguments belong to the header's declaration and may not be repeated here. A
    // function pointer carries none, so each forwarder passes its full argument list on.
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_OpenMemory)(data, size_in_bytes);
}
void FreeImage_CloseMemory(FIMEMORY* stream) { KALV_LAZY_FUNCTION(FreeImage(), FreeImage_CloseMemory)(stream); }
// The buffer handed back still belongs to the stream: the caller must not free it, and must copy
// what it needs before closing the stream.
BOOL FreeImage_AcquireMemory(FIMEMORY* stream, BYTE** data, DWORD* size_in_bytes) {
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_AcquireMemory)(stream, data, size_in_bytes);
}
BOOL FreeImage_SaveToMemory(FREE_IMAGE_FORMAT fif, FIBITMAP* dib, FIMEMORY* stream, int flags) {
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_SaveToMemory)(fif, dib, stream, flags);
}

// Multi-page bitmaps.
FIMULTIBITMAP* FreeImage_OpenMultiBitmap(FREE_IMAGE_FORMAT fif, const char* filename, BOOL create_new,
                                         BOOL read_only, BOOL keep_cache_in_memory, int flags) {
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_OpenMultiBitmap)(fif, filename, create_new, read_only,
                                                                      keep_cache_in_memory, flags);
}
// Changes to a multi-page file are written out as it closes, so a FALSE here can mean that the
// pages never reached the file.
BOOL FreeImage_CloseMultiBitmap(FIMULTIBITMAP* bitmap, int flags) {
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_CloseMultiBitmap)(bitmap, flags);
}
int FreeImage_GetPageCount(FIMULTIBITMAP* bitmap) {
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_GetPageCount)(bitmap);
}
// FreeImage reports no result for this call, and the caller still owns the appended bitmap and has
// to unload it.
void FreeImage_AppendPage(FIMULTIBITMAP* bitmap, FIBITMAP* data) {
    KALV_LAZY_FUNCTION(FreeImage(), FreeImage_AppendPage)(bitmap, data);
}
BOOL FreeImage_SaveMultiBitmapToMemory(FREE_IMAGE_FORMAT fif, FIMULTIBITMAP* bitmap, FIMEMORY* stream, int flags) {
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_SaveMultiBitmapToMemory)(fif, bitmap, stream, flags);
}

// Bitmaps and what they hold.
FIBITMAP* FreeImage_Allocate(int width, int height, int bpp, unsigned red_mask, unsigned green_mask,
                             unsigned blue_mask) {
    // The masks matter for 16-bit pixels and are zero otherwise. A null result means that the
    // bitmap could not be allocated; any other must be given to FreeImage_Unload.
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_Allocate)(width, height, bpp, red_mask, green_mask, blue_mask);
}
void FreeImage_Unload(FIBITMAP* dib) { KALV_LAZY_FUNCTION(FreeImage(), FreeImage_Unload)(dib); }
FREE_IMAGE_TYPE FreeImage_GetImageType(FIBITMAP* dib) {
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_GetImageType)(dib);
}
FREE_IMAGE_COLOR_TYPE FreeImage_GetColorType(FIBITMAP* dib) {
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_GetColorType)(dib);
}
unsigned FreeImage_GetBPP(FIBITMAP* dib) { return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_GetBPP)(dib); }
unsigned FreeImage_GetWidth(FIBITMAP* dib) { return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_GetWidth)(dib); }
unsigned FreeImage_GetHeight(FIBITMAP* dib) { return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_GetHeight)(dib); }
// Resolution is in whole dots per metre, not per inch: 300 dpi is 300 / 0.0254, stored as 11811.
// Going back gives 299.9994, so a caller must round rather than truncate to see 300 again.
unsigned FreeImage_GetDotsPerMeterX(FIBITMAP* dib) {
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_GetDotsPerMeterX)(dib);
}
unsigned FreeImage_GetDotsPerMeterY(FIBITMAP* dib) {
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_GetDotsPerMeterY)(dib);
}
BYTE* FreeImage_GetScanLine(FIBITMAP* dib, int scanline) {
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_GetScanLine)(dib, scanline);
}
// Null for bitmaps without a palette, such as 24-bit ones; otherwise the entries belong to the
// bitmap.
RGBQUAD* FreeImage_GetPalette(FIBITMAP* dib) { return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_GetPalette)(dib); }

// Conversions and transforms.
FIBITMAP* FreeImage_ConvertToGreyscale(FIBITMAP* dib) {
    // Like the other transforms here, this returns a new bitmap or null and leaves the source
    // alone, so the caller has two bitmaps to unload.
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_ConvertToGreyscale)(dib);
}
FIBITMAP* FreeImage_Dither(FIBITMAP* dib, FREE_IMAGE_DITHER algorithm) {
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_Dither)(dib, algorithm);
}
FIBITMAP* FreeImage_Threshold(FIBITMAP* dib, BYTE T) {
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_Threshold)(dib, T);
}
// The right and bottom edges are exclusive: left 0 and right 100 copy 100 columns. Here top counts
// from the upper edge, unlike the scan line numbers.
FIBITMAP* FreeImage_Copy(FIBITMAP* dib, int left, int top, int right, int bottom) {
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_Copy)(dib, left, top, right, bottom);
}
// The colour is an untyped pointer because its layout depends on the bitmap's pixel type.
FIBITMAP* FreeImage_Rotate(FIBITMAP* dib, double angle, const void* bkcolor) {
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_Rotate)(dib, angle, bkcolor);
}

// Read back by the tests, which check the images the program writes.
FREE_IMAGE_FORMAT FreeImage_GetFileTypeFromMemory(FIMEMORY* stream, int size) {
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_GetFileTypeFromMemory)(stream, size);
}
FIBITMAP* FreeImage_LoadFromMemory(FREE_IMAGE_FORMAT fif, FIMEMORY* stream, int flags) {
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_LoadFromMemory)(fif, stream, flags);
}
// Pages are read from the stream when they are asked for, so the stream has to stay open until the
// multi-page bitmap is closed.
FIMULTIBITMAP* FreeImage_LoadMultiBitmapFromMemory(FREE_IMAGE_FORMAT fif, FIMEMORY* stream, int flags) {
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_LoadMultiBitmapFromMemory)(fif, stream, flags);
}
// This serves bitmaps that hold colours, and FreeImage_GetPixelIndex those that hold palette
// indexes; each returns FALSE for the other kind. In both, y counts from the bottom row.
BOOL FreeImage_GetPixelColor(FIBITMAP* dib, unsigned x, unsigned y, RGBQUAD* value) {
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_GetPixelColor)(dib, x, y, value);
}
BOOL FreeImage_GetPixelIndex(FIBITMAP* dib, unsigned x, unsigned y, BYTE* value) {
    return KALV_LAZY_FUNCTION(FreeImage(), FreeImage_GetPixelIndex)(dib, x, y, value);
}
void FreeImage_SetDotsPerMeterX(FIBITMAP* dib, unsigned res) {
    KALV_LAZY_FUNCTION(FreeImage(), FreeImage_SetDotsPerMeterX)(dib, res);
}
void FreeImage_SetDotsPerMeterY(FIBITMAP* dib, unsigned res) {
    KALV_LAZY_FUNCTION(FreeImage(), FreeImage_SetDotsPerMeterY)(dib, res);
}
