// A "scan_job" request's parameters, read from its data object. Members are
// read tolerantly: one that is absent or of another JSON type takes its
// default. The checks raise the texts a page reads.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace kalv::scanning {

inline constexpr std::string_view kVideoDeviceNameRequired = "Video device name is required";
inline constexpr std::string_view kScannerNameRequired = "Scanner name is required";
inline constexpr std::string_view kResolutionRequired = "Resolution is required";
inline constexpr std::string_view kInvalidPixelMode = "Invalid pixel mode";
inline constexpr std::string_view kInvalidOutputImageFormat = "Invalid output image format";

enum class TPixelMode : int { Grayscale = 0, Color = 1, BlackAndWhite = 2 };
enum class TImageFormat : int { Jpg = 0, Png = 1, Tiff = 2, Pdf = 3 };

struct TScanJob {
    bool useVideoDevice = false;
    std::string videoDeviceName;
    std::string scannerName;
    std::int32_t resolution = 0;  // dpi
    bool enableDuplex = false;
    bool enableFeeder = false;
    std::int32_t feederCount = 1;  // below 1: every page the feeder holds
    bool showUI = false;
    bool showProgressUI = true;
    TPixelMode pixelMode = TPixelMode::Color;
    TImageFormat imageFormat = TImageFormat::Jpg;
    std::int32_t jpgCompressionQuality = 100;
    std::uint8_t threshold = 128;
    std::int32_t dither = 0;  // 0: threshold; n > 0: dither method n - 1
    std::string pdfTitle;
    std::int32_t tiffCompression = 0;
    std::int32_t pngCompression = 0;
    // Counter-clockwise degrees, as the image library turns; 0: none.
    std::int32_t rotAngle = 0;
    bool enableDecodeBarcode = false;
};

// Raises with the page's text when a check fails.
TScanJob ParseScanJob(const boost::json::object& data);

// The page's clockwise "rot_angle" as the counter-clockwise angle stored:
// 1..359 becomes 360 - angle, 360 or more becomes 0, the rest stays.
std::int32_t StoredRotation(std::int32_t clockwise);

// The JPEG encoder's quality: the low 8 bits of the page's number, within 1..100.
int JpegQuality(std::int32_t requested);

}  // namespace kalv::scanning
