// libtiff, opened on first use (see core/LazyLibrary.h): the first TIFF a job
// prints or a scan saves opens it, with the compression libraries behind it.
// TIFFGetField, TIFFGetFieldDefaulted and TIFFSetField take their values as
// variable arguments: they forward through libtiff's own va_list forms.
#include "core/LazyLibrary.h"

#include <tiffio.h>

#include <cstdarg>

namespace {

// One object serves every forwarder here, built on the first call. The number in the name fixes
// the binary interface: on a system with only another one, the first call throws.
kalv::TLazyLibrary& Tiff() {
    static kalv::TLazyLibrary library("libtiff.so.6");
    return library;
}

}  // namespace

// Installing a handler is itself a forwarded call, so it opens libtiff even if no TIFF follows.
// The handler is global to the library and lasts, since the library is never closed.
TIFFErrorHandler TIFFSetErrorHandler(TIFFErrorHandler handler) {
    return KALV_LAZY_FUNCTION(Tiff(), TIFFSetErrorHandler)(handler);
}
TIFFErrorHandler TIFFSetWarningHandler(TIFFErrorHandler handler) {
    return KALV_LAZY_FUNCTION(Tiff(), TIFFSetWarningHandler)(handler);
}

// The library allocates this object, so it must go back through TIFFOpenOptionsFree. That may
// happen as soon as the file is open.
TIFFOpenOptions* TIFFOpenOptionsAlloc(void) { return KALV_LAZY_FUNCTION(Tiff(), TIFFOpenOptionsAlloc)(); }
void TIFFOpenOptionsFree(TIFFOpenOptions* options) { KALV_LAZY_FUNCTION(Tiff(), TIFFOpenOptionsFree)(options); }
void TIFFOpenOptionsSetMaxSingleMemAlloc(TIFFOpenOptions* options, tmsize_t max) {
    KALV_LAZY_FUNCTION(Tiff(), TIFFOpenOptionsSetMaxSingleMemAlloc)(options, max);
}
// libtiff does its input and output through these callbacks, passing them the handle untouched.
// Both must stay usable until TIFFClose, which may still write pending data before it calls the
// close callback.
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
// C++ cannot pass a "..." on to another variadic function, so the arguments are packed into a
// va_list for the forwarder above. They are pointers to receive the values; on 0 the tag is
// absent, and the caller should not rely on them.
int TIFFGetField(TIFF* tiff, uint32_t tag, ...) {
    va_list args;
    va_start(args, tag);
    const int found = TIFFVGetField(tiff, tag, args);
    va_end(args);
    return found;
}
// Differs from TIFFGetField for absent tags that have a standard default: a missing BitsPerSample,
// for example, yields 1.
int TIFFGetFieldDefaulted(TIFF* tiff, uint32_t tag, ...) {
    va_list args;
    va_start(args, tag);
    const int found = TIFFVGetFieldDefaulted(tiff, tag, args);
    va_end(args);
    return found;
}

uint64_t TIFFCurrentDirOffset(TIFF* tiff) { return KALV_LAZY_FUNCTION(Tiff(), TIFFCurrentDirOffset)(tiff); }
// Returns 0 both after the last directory and on an error, so the result alone does not tell them
// apart.
int TIFFReadDirectory(TIFF* tiff) { return KALV_LAZY_FUNCTION(Tiff(), TIFFReadDirectory)(tiff); }
int TIFFSetSubDirectory(TIFF* tiff, uint64_t offset) {
    return KALV_LAZY_FUNCTION(Tiff(), TIFFSetSubDirectory)(tiff, offset);
}
// The 1024 is not enforced, as an array parameter is just a pointer: the caller must supply that
// much room for the reason of a refusal.
int TIFFRGBAImageOK(TIFF* tiff, char message[1024]) {
    return KALV_LAZY_FUNCTION(Tiff(), TIFFRGBAImageOK)(tiff, message);
}
// The raster needs width * height elements of 4 bytes: 2480 by 3508 pixels take 34,799,360 bytes.
int TIFFReadRGBAImageOriented(TIFF* tiff, uint32_t width, uint32_t height, uint32_t* raster, int orientation,
                              int stop) {
    return KALV_LAZY_FUNCTION(Tiff(), TIFFReadRGBAImageOriented)(tiff, width, height, raster, orientation, stop);
}

// Writing, for scans saved as TIFF.
TIFF* TIFFClientOpen(const char* name, const char* mode, thandle_t handle, TIFFReadWriteProc read,
                     TIFFReadWriteProc write, TIFFSeekProc seek, TIFFCloseProc close, TIFFSizeProc size,
                     TIFFMapFileProc map, TIFFUnmapFileProc unmap) {
    return KALV_LAZY_FUNCTION(Tiff(), TIFFClientOpen)(name, mode, handle, read, write, seek, close, size, map, unmap);
}
int TIFFVSetField(TIFF* tiff, uint32_t tag, va_list args) {
    return KALV_LAZY_FUNCTION(Tiff(), TIFFVSetField)(tiff, tag, args);
}
// Values passed through "..." are promoted: a uint16_t arrives as int and a float as double, and
// libtiff reads them back by the tag's type.
int TIFFSetField(TIFF* tiff, uint32_t tag, ...) {
    va_list args;
    va_start(args, tag);
    const int set = TIFFVSetField(tiff, tag, args);
    va_end(args);
    return set;
}
uint32_t TIFFDefaultStripSize(TIFF* tiff, uint32_t request) {
    return KALV_LAZY_FUNCTION(Tiff(), TIFFDefaultStripSize)(tiff, request);
}
// The row is not const because libtiff may alter it in place while encoding, so it should not be
// reused as if unchanged.
int TIFFWriteScanline(TIFF* tiff, void* row, uint32_t line, uint16_t sample) {
    return KALV_LAZY_FUNCTION(Tiff(), TIFFWriteScanline)(tiff, row, line, sample);
}
// Ends the current page and starts an empty one, whose tags must all be set again.
int TIFFWriteDirectory(TIFF* tiff) { return KALV_LAZY_FUNCTION(Tiff(), TIFFWriteDirectory)(tiff); }
int TIFFReadScanline(TIFF* tiff, void* row, uint32_t line, uint16_t sample) {
    return KALV_LAZY_FUNCTION(Tiff(), TIFFReadScanline)(tiff, row, line, sample);
}
tdir_t TIFFNumberOfDirectories(TIFF* tiff) { return KALV_LAZY_FUNCTION(Tiff(), TIFFNumberOfDirectories)(tiff); }
int TIFFSetDirectory(TIFF* tiff, tdir_t index) { return KALV_LAZY_FUNCTION(Tiff(), TIFFSetDirectory)(tiff, index); }
