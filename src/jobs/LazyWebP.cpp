// libwebp, opened on first use (see core/LazyLibrary.h). Its header marks
// every declaration for export; without that mark the definitions here are
// hidden as LazyLibrary.h asks.
#include "core/LazyLibrary.h"

#define WEBP_EXTERN extern
#include <webp/decode.h>

namespace {

kalv::TLazyLibrary& WebP() {
    static kalv::TLazyLibrary library("libwebp.so.7");
    return library;
}

}  // namespace

VP8StatusCode WebPGetFeaturesInternal(const uint8_t* data, size_t size, WebPBitstreamFeatures* features,
                                      int version) {
    return KALV_LAZY_FUNCTION(WebP(), WebPGetFeaturesInternal)(data, size, features, version);
}
int WebPInitDecoderConfigInternal(WebPDecoderConfig* config, int version) {
    return KALV_LAZY_FUNCTION(WebP(), WebPInitDecoderConfigInternal)(config, version);
}
VP8StatusCode WebPDecode(const uint8_t* data, size_t size, WebPDecoderConfig* config) {
    return KALV_LAZY_FUNCTION(WebP(), WebPDecode)(data, size, config);
}
void WebPFreeDecBuffer(WebPDecBuffer* buffer) { KALV_LAZY_FUNCTION(WebP(), WebPFreeDecBuffer)(buffer); }
