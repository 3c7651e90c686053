/*
 * Reads barcodes from a page image and turns them into JSON entries. DecodeBarcodes makes a grey
 * copy of the page, gives it to a ZBar scanner created for that one call, and copies each symbol
 * into a result that no longer depends on ZBar's memory. The box that BoundsOf puts round a
 * symbol's points is what IsUsableBarcode measures and BarcodeEntry reports. Decoding does not
 * filter, so a caller that wants only plausible barcodes applies IsUsableBarcode itself.
 */
#include "scanning/Barcodes.h"

#include <zbar.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>

namespace kalv::scanning {

namespace {

// One deleter for both ZBar handles; the pointer type picks the overload, and unique_ptr does not
// call it for null.
struct TZbarDestroy {
    void operator()(zbar::zbar_image_scanner_t* scanner) const { zbar::zbar_image_scanner_destroy(scanner); }
    void operator()(zbar::zbar_image_t* image) const { zbar::zbar_image_destroy(image); }
};

// ZBar's scanner; null when ZBar cannot be loaded (it is opened on first use,
// and a machine may lack it): the scan goes on without barcodes, and the log
// says so once.
zbar::zbar_image_scanner_t* CreateScanner() {
    try {
        return zbar::zbar_image_scanner_create();
    } catch (const std::exception& error) {
        static std::once_flag logged;
        std::call_once(logged, [&error] {
            spdlog::warn("Barcodes cannot be read, scans go on without them: {}", error.what());
        });
        return nullptr;
    }
}

}  // namespace

std::vector<std::uint8_t> BitmapToGray8(const TPageImage* page) {
    if (!page) return {};
    const int width = page->Width();
    const int height = page->Height();
    const int channels = page->Channels();
    // The cast comes first so that the product is computed in size_t and not in int.
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        // Each source row is located through Row, while the grey rows follow one another without
        // padding.
        const std::uint8_t* source = page->Row(y);
        std::uint8_t* target = grey.data() + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x, source += channels) {
            // The weights add up to 256, so the shift keeps the result within a byte: 255, 255,
            // 255 gives 255, and 255, 0, 0 gives 76. Any channel count other than 3 takes the
            // first byte as it is.
            target[x] = channels == 3
                            ? static_cast<std::uint8_t>((77u * source[0] + 150u * source[1] + 29u * source[2]) >> 8)
                            : source[0];
        }
    }
    return grey;
}

TBarcodeBounds BoundsOf(const std::vector<TBarcodePoint>& points) {
    if (points.empty()) return {};
    TBarcodeBounds bounds{points[0].x, points[0].y, points[0].x, points[0].y};
    for (const TBarcodePoint& point : points) {
        bounds.left = std::min(bounds.left, point.x);
        bounds.top = std::min(bounds.top, point.y);
        bounds.right = std::max(bounds.right, point.x);
        bounds.bottom = std::max(bounds.bottom, point.y);
    }
    // Makes right and bottom exclusive, so that a difference counts pixels: points at x 10 and 29
    // give left 10, right 30 and width 20.
    ++bounds.right;
    ++bounds.bottom;
    return bounds;
}

std::vector<TBarcodeResult> DecodeBarcodes(const TPageImage* page) {
    std::vector<TBarcodeResult> results;
    std::vector<std::uint8_t> grey = BitmapToGray8(page);
    // Empty for a null page and for one without pixels; ZBar is then not even opened.
    if (grey.empty()) return results;
    const std::unique_ptr<zbar::zbar_image_scanner_t, TZbarDestroy> scanner(CreateScanner());
    if (!scanner) return results;
    // ZBAR_NONE as the symbology applies the setting to all of them.
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 1);
    const std::unique_ptr<zbar::zbar_image_t, TZbarDestroy> image(zbar::zbar_image_create());
    zbar::zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(image.get(), static_cast<unsigned>(page->Width()), static_cast<unsigned>(page->Height()));
    // No cleanup handler: the bytes stay ours and outlive the image.
    zbar::zbar_image_set_data(image.get(), grey.data(), grey.size(), nullptr);
    // 0 means that no symbol was found and a negative value that the scan failed; both give an
    // empty list.
    if (zbar::zbar_scan_image(scanner.get(), image.get()) < 1) return results;
    for (const zbar::zbar_symbol_t* symbol = zbar::zbar_image_first_symbol(image.get()); symbol;
         symbol = zbar::zbar_symbol_next(symbol)) {
        TBarcodeResult result;
        result.typeId = static_cast<std::int32_t>(zbar::zbar_symbol_get_type(symbol));
        result.typeName = zbar::zbar_get_symbol_name(zbar::zbar_symbol_get_type(symbol));
        const char* data = zbar::zbar_symbol_get_data(symbol);
        // The explicit length keeps data that contains zero bytes whole.
        result.data.assign(data ? data : "", zbar::zbar_symbol_get_data_length(symbol));
        for (unsigned i = 0; i < zbar::zbar_symbol_get_loc_size(symbol); ++i)
            result.polygon.push_back({zbar::zbar_symbol_get_loc_x(symbol, i), zbar::zbar_symbol_get_loc_y(symbol, i)});
        result.bounds = BoundsOf(result.polygon);
        results.push_back(std::move(result));
    }
    return results;
}

bool IsUsableBarcode(const TBarcodeResult& result) {
    if (result.data.empty() || result.polygon.size() < 2) return false;
    const std::int32_t width = result.bounds.right - result.bounds.left;
    const std::int32_t height = result.bounds.bottom - result.bounds.top;
    // Orientation does not matter: 30 by 12 and 12 by 30 pass, 30 by 9 fails. Points on one
    // horizontal line give a box 1 pixel high, which fails too.
    return std::max(width, height) >= 20 && std::min(width, height) >= 10 && (width != height || width >= 20);
}

boost::json::object BarcodeEntry(const TBarcodeResult& result, int pageIndex) {
    boost::json::object entry;
    entry["page_index"] = pageIndex;
    entry["type"] = result.typeName;
    entry["type_id"] = result.typeId;
    entry["data"] = result.data;
    // The box is held as edges but reported as a corner and a size.
    entry["bounding_rect"] = {{"x", result.bounds.left},
                              {"y", result.bounds.top},
                              {"width", result.bounds.right - result.bounds.left},
                              {"height", result.bounds.bottom - result.bounds.top}};
    boost::json::array polygon;
    for (const TBarcodePoint& point : result.polygon) polygon.push_back({{"x", point.x}, {"y", point.y}});
    entry["polygon"] = std::move(polygon);
    return entry;
}

}  // namespace kalv::scanning
