// Reading a scan job's parameters: defaults, checks and the stored rotation.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

#include "scanning/ScanJob.h"

namespace kalv::scanning {
namespace {

using boost::json::object;

// Gives the text of the exception that refused the job, or an empty text when the job was
// accepted, so that one table can hold both outcomes.
std::string ParseError(const object& data) {
    try {
        ParseScanJob(data);
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

// The rows also fix the order of the checks: an empty object lacks both members, yet the scanner's
// name is reported before the resolution. With use_video_device set, neither is asked for. Both
// enums are tried just past their ends: pixel_mode at -1 and 3, output_image_format at -1 and 4,
// with 3 still accepted.
TEST(ScanJob, ChecksRaiseThePagesTexts) {
    const struct {
        object data;
        std::string_view text;
    } cases[] = {
        {{{"use_video_device", true}}, kVideoDeviceNameRequired},
        {{{"use_video_device", true}, {"video_device_name", "cam"}}, ""},
        {{}, kScannerNameRequired},
        {{{"scanner_name", "X"}}, kResolutionRequired},
        {{{"scanner_name", 5}, {"resolution", 100}}, kScannerNameRequired},  // another JSON type is absent
        {{{"scanner_name", "X"}, {"resolution", 100}, {"pixel_mode", 3}}, kInvalidPixelMode},
        {{{"scanner_name", "X"}, {"resolution", 100}, {"pixel_mode", -1}}, kInvalidPixelMode},
        {{{"scanner_name", "X"}, {"resolution", 100}, {"output_image_format", 4}}, kInvalidOutputImageFormat},
        {{{"scanner_name", "X"}, {"resolution", 100}, {"output_image_format", -1}}, kInvalidOutputImageFormat},
        {{{"scanner_name", "X"}, {"resolution", 100}, {"output_image_format", 3}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(boost::json::serialize(c.data));
        EXPECT_EQ(ParseError(c.data), c.text);
    }
}

TEST(ScanJob, AbsentMembersTakeTheirDefaults) {
    const TScanJob job = ParseScanJob({{"scanner_name", "test:0"}, {"resolution", 150}});
    EXPECT_EQ(job.feederCount, 1);
    EXPECT_TRUE(job.showProgressUI);
    EXPECT_EQ(job.pixelMode, TPixelMode::Color);
    EXPECT_EQ(job.imageFormat, TImageFormat::Jpg);
    EXPECT_EQ(job.jpgCompressionQuality, 100);
    EXPECT_EQ(job.threshold, 128);
    EXPECT_EQ(job.rotAngle, 0);
    EXPECT_FALSE(job.enableDecodeBarcode);
}

TEST(ScanJob, ThresholdKeepsItsLowEightBits) {
    // 300 is 256 + 44, so 44 is left.
    EXPECT_EQ(ParseScanJob({{"scanner_name", "X"}, {"resolution", 1}, {"threshold", 300}}).threshold, 44);
}

// 90 clockwise is stored as 360 - 90 = 270. A negative angle stays as it is, and 450 gives 0, not
// 270: an angle past a full turn is not wrapped.
TEST(ScanJob, ClockwiseRotationIsStoredCounterClockwise) {
    const struct {
        int clockwise, stored;
    } cases[] = {{0, 0}, {-90, -90}, {90, 270}, {180, 180}, {270, 90}, {359, 1}, {360, 0}, {450, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clockwise);
        EXPECT_EQ(StoredRotation(c.clockwise), c.stored);
    }
}

// 356 is 256 + 100, so its low byte is 100. The low byte of -1 is 255, which is cut to 100, and a
// low byte of 0 is raised to 1.
TEST(ScanJob, JpegQualityIsTheLowByteWithinTheEncodersRange) {
    const struct {
        int requested, quality;
    } cases[] = {{100, 100}, {75, 75}, {0, 1}, {356, 100}, {200, 100}, {-1, 100}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        EXPECT_EQ(JpegQuality(c.requested), c.quality);
    }
}

}  // namespace
}  // namespace kalv::scanning
