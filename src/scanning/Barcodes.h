// Barcodes on a scanned page, read with ZBar from an 8-bit grey copy of it,
// and the entries a scan job reports for them.
#pragma once


#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "scanning/ScanImage.h"

namespace kalv::scanning {

struct TBarcodePoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct TBarcodeBounds {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct TBarcodeResult {
    std::int32_t typeId = 0;
    std::string typeName;
    std::string data;
    std::vector<TBarcodePoint> polygon;  // ZBar's location points, in its order
    TBarcodeBounds bounds;               // right and bottom are one past the last point
};

// One byte a pixel, rows from the top: (29 blue + 150 green + 77 red) >> 8 for
// 24- and 32-bit pixels, the first byte of any other pixel.
std::vector<std::uint8_t> BitmapToGray8(const TPageImage* page);

TBarcodeBounds BoundsOf(const std::vector<TBarcodePoint>& points);

// Every symbol ZBar finds, all symbologies enabled; empty when none, or when
// ZBar cannot be loaded.
std::vector<TBarcodeResult> DecodeBarcodes(const TPageImage* page);

// Decoded data, at least two points, and a box of at least 20 by 10 pixels
// (20 by 20 when square).
bool IsUsableBarcode(const TBarcodeResult& result);

// {"page_index", "type", "type_id", "data", "bounding_rect", "polygon"}
boost::json::object BarcodeEntry(const TBarcodeResult& result, int pageIndex);

}  // namespace kalv::scanning
