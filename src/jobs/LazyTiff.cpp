// libtiff, opened on first use (see core/LazyLibrary.h): the first TIFF a job
// prints opens it, with the compression libraries behind it. TIFFGetField
// and TIFFGetFieldDefaulted take their values as variable arguments: they
// forward through libtiff's own va_list forms.
#include "core/LazyLibrary.h"

#include <tiffio.h>

#include <cstdarg>

namespace {

// One object, built on the first call, serves all wrappers, so handlers, options and TIFF handles
// stay within the same copy of libtiff.
kalv::TLazyLibrary& Tiff() {
    static kalv::TLazyLibrary library("libtiff.so.6");
    return library;
}

}  // namespace

// A handler holds for the whole process, not for one file; the previous one is returned.
TIFFErrorHandler TIFFSetErrorHandler(TIFFErrorHandler handler) {
    return KALV_LAZY_FUNCTION(Tiff(), TIFFSetErrorHandler)(handler);
}
TIFFErrorHandler TIFFSetWarningHandler(TIFFErrorHandler handler) {
    return KALV_LAZY_FUNCTION(Tiff(), TIFFSetWarningHandler)(handler);
}

TIFFOpenOptions* TIFFOpenOptionsAlloc(void) { return KALV_LAZY_FUNCTION(Tiff(), TIFFOpenOptionsAlloc)(); }
void TIFFOpenOptionsFree(TIFFOpenOptions* options) { KALV_LAZY_FUNCTION(Tiff(), TIFFOpenOptionsFree)(options); }
void TIFFOpenOptionsSetMaxSingleMemAlloc(TIFFOpenOptions* options, tmsize_t max) {
    KALV_LAZY_FUNCTION(Tiff(), TIFFOpenOptionsSetMaxSingleMemAlloc)(options, max);
}
// libtiff keeps handle and the callbacks with the TIFF and uses them until TIFFClose, so what
// handle refers to must live that long.
TIFF* TIFFClientOpenExt(const char* name, const char* mode, thandle_t handle, TIFFReadWriteProc read,
                        TIFFReadWriteProc write, TIFFSeekProc seek, TIFFCloseProc close, TIFFSizeProc size,
                        TIFFMapFileProc map, TIFFUnmapFileProc unmap, TIFFOpenOptions* options) {
    return KALV_LAZY_FUNCTION(Tiff(), TIFFClientOpenExt)(name, mode, handle, read, write, seek, close, size, map, unmap,
                                                         options);
}
void TIFFClose(TIFF* tiff) { KALV_LAZY_FUNCTION(Tiff(), TIFFClose)(tiff); }

int TIFFVGetField(TIFF* tiff, uint32_t tag, va_list args) {
    return KALV_LAZY_FUNCTION(Tiff(), TIFFVGetField)(tiff, tag, args);
}
int TIFFVGetFieldDefaulted(TIFF* tiff, uint32_t tag, va_list args) {
    return KALV_LAZY_FUNCTION(Tiff(), TIFFVGetFieldDefaulted)(tiff, tag, args);
}
// C++ cannot pass "..." on to another variadic function, so the arguments go as a va_list to the
// wrapper above. Nothing checks that the pointers fit the tag: TIFFTAG_IMAGEWIDTH needs a uint32_t
// pointer.
int TIFFGetField(TIFF* tiff, uint32_t tag, ...) {
    va_list args;
    va_start(args, tag);
    const int found = TIFFVGetField(tiff, tag, args);
    va_end(args);
    return found;
}
// Unlike TIFFGetField, a tag the file lacks yields its default where libtiff defines one.
int TIFFGetFieldDefaulted(TIFF* tiff, uint32_t tag, ...) {
    va_list args;
    va_start(args, tag);
    const int found = TIFFVGetFieldDefaulted(tiff, tag, args);
    va_end(args);
    return found;
}

uint64_t TIFFCurrentDirOffset(TIFF* tiff) { return KALV_LAZY_FUNCTION(Tiff(), TIFFCurrentDirOffset)(tiff); }
int TIFFReadDirectory(TIFF* tiff) { return KALV_LAZY_FUNCTION(Tiff(), TIFFReadDirectory)(tiff); }
int TIFFSetSubDirectory(TIFF* tiff, uint64_t offset) {
    return KALV_LAZY_FUNCTION(Tiff(), TIFFSetSubDirectory)(tiff, offset);
}
// The parameter is really a plain pointer, so the compiler does not hold callers to the 1024
// bytes.
int TIFFRGBAImageOK(TIFF* tiff, char message[1024]) {
    return KALV_LAZY_FUNCTION(Tiff(), TIFFRGBAImageOK)(tiff, message);
}
// The raster must hold width * height pixels of 4 bytes: 100 by 50 takes 20000 bytes. A nonzero
// stop ends decoding at the first error.
int TIFFReadRGBAImageOriented(TIFF* tiff, uint32_t width, uint32_t height, uint32_t* raster, int orientation,
                              int stop) {
    return KALV_LAZY_FUNCTION(Tiff(), TIFFReadRGBAImageOriented)(tiff, width, height, raster, orientation, stop);
}
