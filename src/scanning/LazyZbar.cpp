// ZBar, opened on first use (see core/LazyLibrary.h): the first scan that
// asks for barcodes opens libzbar with its video libraries. Its header
// declares the C functions inside namespace zbar; they are defined there.
#include "core/LazyLibrary.h"

#include <zbar.h>

namespace {

// Shared by all wrappers below and built by the first call that needs it. It stands outside
// namespace zbar, whose functions still find it by ordinary name look-up.
kalv::TLazyLibrary& Zbar() {
    static kalv::TLazyLibrary library("libzbar.so.0");
    return library;
}

}  // namespace

namespace zbar {

// Each wrapper has to repeat the header's parameter list exactly: a different one would define
// another overload and leave the function that callers use without a definition.
const char* zbar_get_symbol_name(zbar_symbol_type_t sym) {
    return KALV_LAZY_FUNCTION(Zbar(), zbar_get_symbol_name)(sym);
}

// DecodeBarcodes reaches this wrapper before the others, through CreateScanner, whose catch block
// turns a failed opening into a scan without barcodes. Its later ZBar calls stand outside that
// block, so creating the scanner has to stay the first step.
zbar_image_scanner_t* zbar_image_scanner_create(void) { return KALV_LAZY_FUNCTION(Zbar(), zbar_image_scanner_create)(); }
void zbar_image_scanner_destroy(zbar_image_scanner_t* scanner) {
    KALV_LAZY_FUNCTION(Zbar(), zbar_image_scanner_destroy)(scanner);
}
int zbar_image_scanner_set_config(zbar_image_scanner_t* scanner, zbar_symbol_type_t symbology, zbar_config_t config,
                                  int value) {
    return KALV_LAZY_FUNCTION(Zbar(), zbar_image_scanner_set_config)(scanner, symbology, config, value);
}
int zbar_scan_image(zbar_image_scanner_t* scanner, zbar_image_t* image) {
    return KALV_LAZY_FUNCTION(Zbar(), zbar_scan_image)(scanner, image);
}

zbar_image_t* zbar_image_create(void) { return KALV_LAZY_FUNCTION(Zbar(), zbar_image_create)(); }
void zbar_image_destroy(zbar_image_t* image) { KALV_LAZY_FUNCTION(Zbar(), zbar_image_destroy)(image); }
void zbar_image_set_format(zbar_image_t* image, unsigned long format) {
    KALV_LAZY_FUNCTION(Zbar(), zbar_image_set_format)(image, format);
}
void zbar_image_set_size(zbar_image_t* image, unsigned width, unsigned height) {
    KALV_LAZY_FUNCTION(Zbar(), zbar_image_set_size)(image, width, height);
}
// Hands on the pointer, not a copy of the pixels.
void zbar_image_set_data(zbar_image_t* image, const void* data, unsigned long data_byte_length,
                         zbar_image_cleanup_handler_t* cleanup_hndlr) {
    KALV_LAZY_FUNCTION(Zbar(), zbar_image_set_data)(image, data, data_byte_length, cleanup_hndlr);
}
const zbar_symbol_t* zbar_image_first_symbol(const zbar_image_t* image) {
    return KALV_LAZY_FUNCTION(Zbar(), zbar_image_first_symbol)(image);
}

// Null after the last symbol, which ends the loop in DecodeBarcodes.
const zbar_symbol_t* zbar_symbol_next(const zbar_symbol_t* symbol) {
    return KALV_LAZY_FUNCTION(Zbar(), zbar_symbol_next)(symbol);
}
zbar_symbol_type_t zbar_symbol_get_type(const zbar_symbol_t* symbol) {
    return KALV_LAZY_FUNCTION(Zbar(), zbar_symbol_get_type)(symbol);
}
// The text belongs to the symbol, so DecodeBarcodes copies it while the image still exists.
const char* zbar_symbol_get_data(const zbar_symbol_t* symbol) {
    return KALV_LAZY_FUNCTION(Zbar(), zbar_symbol_get_data)(symbol);
}
unsigned int zbar_symbol_get_data_length(const zbar_symbol_t* symbol) {
    return KALV_LAZY_FUNCTION(Zbar(), zbar_symbol_get_data_length)(symbol);
}
// The number of location points; valid indexes for the two functions below run from 0 to one less.
unsigned zbar_symbol_get_loc_size(const zbar_symbol_t* symbol) {
    return KALV_LAZY_FUNCTION(Zbar(), zbar_symbol_get_loc_size)(symbol);
}
int zbar_symbol_get_loc_x(const zbar_symbol_t* symbol, unsigned index) {
    return KALV_LAZY_FUNCTION(Zbar(), zbar_symbol_get_loc_x)(symbol, index);
}
int zbar_symbol_get_loc_y(const zbar_symbol_t* symbol, unsigned index) {
    return KALV_LAZY_FUNCTION(Zbar(), zbar_symbol_get_loc_y)(symbol, index);
}

}  // namespace zbar
