/*
 * Reads a scan request's JSON object into a TScanJob. ParseScanJob takes each member through a
 * small reader that falls back to a default, and raises on the first check that fails, so the
 * order of the checks decides which text is reported. Rotation is converted while parsing, whereas
 * the JPEG quality is stored as sent and brought into range by JpegQuality.
 */
#include "scanning/ScanJob.h"

#include <algorithm>
#include <stdexcept>

namespace kalv::scanning {

namespace {

// Only a JSON true or false counts: 1 or "true" gives the fallback.
bool ReadBool(const boost::json::object& data, std::string_view name, bool fallback) {
    const boost::json::value* member = data.if_contains(name);
    return member && member->is_bool() ? member->get_bool() : fallback;
}

std::string ReadText(const boost::json::object& data, std::string_view name) {
    const boost::json::value* member = data.if_contains(name);
    return member && member->is_string() ? std::string(member->get_string()) : std::string();
}

// A JSON whole number, kept to its low 32 bits as a signed number.
std::int32_t ReadInt(const boost::json::object& data, std::string_view name, std::int32_t fallback) {
    // 4294967295 comes out as -1. A number held as a double, such as 300.0, is no whole number
    // here and gives the fallback.
    const boost::json::value* member = data.if_contains(name);
    if (!member) return fallback;
    if (member->is_int64()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(member->get_int64()));
    if (member->is_uint64()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(member->get_uint64()));
    return fallback;
}

void Require(bool condition, std::string_view text) {
    if (!condition) throw std::runtime_error(std::string(text));
}

}  // namespace

// A turn of 90 is stored as 270. Larger angles are not reduced, so 450 gives 0 just as 360 does.
std::int32_t StoredRotation(std::int32_t clockwise) {
    if (clockwise >= 360) return 0;
    if (clockwise >= 1) return 360 - clockwise;
    return clockwise;
}

int JpegQuality(std::int32_t requested) {
    // The mask comes before the clamp: 300 gives 44, 256 gives 0 and so 1, and -1 gives 255 and so
    // 100.
    return std::clamp(static_cast<int>(static_cast<std::uint32_t>(requested) & 0xFF), 1, 100);
}

TScanJob ParseScanJob(const boost::json::object& data) {
    TScanJob job;
    job.useVideoDevice = ReadBool(data, "use_video_device", false);
    // The two kinds of device need different members; those of the other kind are not read and
    // keep their defaults.
    if (job.useVideoDevice) {
        job.videoDeviceName = ReadText(data, "video_device_name");
        Require(!job.videoDeviceName.empty(), kVideoDeviceNameRequired);
    } else {
        job.scannerName = ReadText(data, "scanner_name");
        Require(!job.scannerName.empty(), kScannerNameRequired);
        // The fallback of 0 makes a missing or mistyped resolution fail the check below.
        job.resolution = ReadInt(data, "resolution", 0);
        Require(job.resolution != 0, kResolutionRequired);
        job.enableDuplex = ReadBool(data, "enable_duplex", false);
        job.enableFeeder = ReadBool(data, "enable_feeder", false);
        job.feederCount = ReadInt(data, "feeder_count", 1);
        job.showUI = ReadBool(data, "show_UI", false);
        job.showProgressUI = ReadBool(data, "show_progress_UI", true);
    }
    const std::int32_t pixelMode = ReadInt(data, "pixel_mode", 1);
    // The range is checked before the cast, so the enum holds only named values.
    Require(pixelMode >= 0 && pixelMode <= 2, kInvalidPixelMode);
    job.pixelMode = static_cast<TPixelMode>(pixelMode);
    const std::int32_t format = ReadInt(data, "output_image_format", 0);
    Require(format >= 0 && format <= 3, kInvalidOutputImageFormat);
    job.imageFormat = static_cast<TImageFormat>(format);
    job.jpgCompressionQuality = ReadInt(data, "jpg_compression_quality", 100);
    // Keeps the low 8 bits instead of clamping: 256 becomes 0.
    job.threshold = static_cast<std::uint8_t>(ReadInt(data, "threshold", 128) & 0xFF);
    job.dither = ReadInt(data, "dither", 0);
    job.pdfTitle = ReadText(data, "pdf_title");
    job.tiffCompression = ReadInt(data, "tiff_compression", 0);
    job.pngCompression = ReadInt(data, "png_compression", 0);
    job.rotAngle = StoredRotation(ReadInt(data, "rot_angle", 0));
    job.enableDecodeBarcode = ReadBool(data, "enable_decode_barcode", false);
    return job;
}

}  // namespace kalv::scanning
