// giflib, opened on first use (see core/LazyLibrary.h).
#include "core/LazyLibrary.h"

#include <gif_lib.h>

namespace {

// Built once, on the first call, even if threads race for it; all wrappers below share it. The
// number in the name is the library's binary interface, which must match the gif_lib.h compiled
// in.
kalv::TLazyLibrary& Gif() {
    static kalv::TLazyLibrary library("libgif.so.7");
    return library;
}

}  // namespace

GifFileType* DGifOpen(void* user, InputFunc read, int* error) {
    return KALV_LAZY_FUNCTION(Gif(), DGifOpen)(user, read, error);
}
int DGifCloseFile(GifFileType* gif, int* error) { return KALV_LAZY_FUNCTION(Gif(), DGifCloseFile)(gif, error); }
int DGifGetRecordType(GifFileType* gif, GifRecordType* type) {
    return KALV_LAZY_FUNCTION(Gif(), DGifGetRecordType)(gif, type);
}
int DGifGetImageDesc(GifFileType* gif) { return KALV_LAZY_FUNCTION(Gif(), DGifGetImageDesc)(gif); }
int DGifGetLine(GifFileType* gif, GifPixelType* line, int length) {
    return KALV_LAZY_FUNCTION(Gif(), DGifGetLine)(gif, line, length);
}
int DGifGetExtension(GifFileType* gif, int* code, GifByteType** extension) {
    return KALV_LAZY_FUNCTION(Gif(), DGifGetExtension)(gif, code, extension);
}
// After the last block of an extension giflib returns success with a null pointer, so callers must
// test both.
int DGifGetExtensionNext(GifFileType* gif, GifByteType** extension) {
    return KALV_LAZY_FUNCTION(Gif(), DGifGetExtensionNext)(gif, extension);
}
