// Scanned pages turned into the bytes a job sends: PDF pages sized by the
// resolution, one encoding at the quality asked for, each format in each
// pixel mode read back, rotation, black and white, the compression flags, and
// multi-page TIFF files that leave nothing behind.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "ImageReadBack.h"
#include "scanning/Barcodes.h"
#include "scanning/ScanImage.h"
#include "scanning/ScanJob.h"
#include "scanning/ScanOutput.h"
#include "scanning/ScanPdf.h"
#include "support/TestSupport.h"

namespace kalv::scanning {
namespace {

using test::ReadBack;
using test::TReadBack;

// Red, green and blue all hold (x + y) % 256, so a test can work out any pixel: (10, 20) is 30.
TBitmap GreyGradient(int width, int height) {
    TBitmap page = AllocatePage(width, height, 3);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* line = page->Row(y);
        for (int x = 0; x < width * 3; ++x) line[x] = static_cast<std::uint8_t>((x / 3 + y) % 256);
    }
    return page;
}

// Every pixel the same colour (grey pages take the red).
TBitmap Filled(int width, int height, int channels, std::array<std::uint8_t, 3> colour) {
    TBitmap page = AllocatePage(width, height, channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            std::memcpy(page->Row(y) + static_cast<std::size_t>(x) * channels, colour.data(), channels);
    return page;
}

// A white page with a black block in its top left corner.
TBitmap MarkedPage(int width, int height) {
    TBitmap page = Filled(width, height, 3, {255, 255, 255});
    // The block covers a quarter of each side: 20 by 10 pixels on an 80 by 40 page, 16 by 8 on a
    // 64 by 32 one.
    for (int y = 0; y < height / 4; ++y) std::memset(page->Row(y), 0, static_cast<std::size_t>(width / 4) * 3);
    return page;
}

// Takes one page through the whole output and expects exactly one image. If none comes, the
// failure is recorded and an empty string returned, which ReadBack turns into a blank result.
std::string OneImage(const TScanJob& job, TPageImage* page) {
    TScanOutput output(job);
    output.AddPage(page, 0);
    TScanResult result = output.Finish();
    EXPECT_EQ(result.images.size(), 1u);
    return result.images.empty() ? std::string() : result.images[0];
}

// Points are pixels * 72 / resolution: 472 at 150 dpi is 226.56, so 227, and 27 at 144 dpi is
// 13.5, so 14. Plain rounding up would pass that last case but turn the 12.5 of 25 pixels into 13.
TEST(ScanPdf, PagePointsFollowPixelsAndResolutionRoundingHalfToEven) {
    const struct {
        int pixels, resolution;
        double points;
    } cases[] = {{2550, 300, 612}, {3300, 300, 792}, {472, 150, 227}, {590, 150, 283},
                 // 12.5 points: ties go to the even neighbour.
                 {25, 144, 12}, {27, 144, 14}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pixels);
        EXPECT_EQ(PagePoints(c.pixels, c.resolution), c.points);
    }
}

TEST(ScanPdf, AnEmptyTitleIsMadeFromTheTime) {
    // Searching backwards from position 0 can only match at the very start, so this checks the
    // prefix.
    EXPECT_EQ(DefaultScanTitle(std::chrono::system_clock::now()).rfind("Scan-", 0), 0u);
    // The sample only lends its length: a month or hour written without its leading zero would
    // make the title shorter.
    EXPECT_EQ(DefaultScanTitle(std::chrono::system_clock::now()).size(), std::string("Scan-2024-03-07-14-05-09").size());
}

// A PDF finds its objects by byte offset, so a producer of another length would break the file.
// The old value has parentheses of its own, and stopping at the first closing one would leave part
// of it behind.
TEST(ScanPdf, ProducerIsReplacedWithoutMovingAnyByte) {
    std::string pdf = "<< /Producer (cairo 1.16.0 (https://cairographics.org))\n/Title (x) >>";
    const std::size_t size = pdf.size();
    ReplaceProducer(pdf, "Calvane 1.0.0.1");
    EXPECT_EQ(pdf.size(), size);
    // The spaces after the closing parenthesis are the padding that fills the room left over from
    // the longer value.
    EXPECT_NE(pdf.find("/Producer (Calvane 1.0.0.1)  "), std::string::npos) << pdf;
    EXPECT_NE(pdf.find("/Title (x)"), std::string::npos);

    // Two characters of room cannot hold the new text, and cutting or growing it is not accepted.
    std::string small = "/Producer (ab)";
    ReplaceProducer(small, "too long for the room");
    EXPECT_EQ(small, "/Producer (ab)") << "left as it was";
}

TEST(ScanPdf, LandscapeAndPortraitPagesKeepTheirShape) {
    // At 300 dpi 2550 by 3300 pixels are 612 by 792 points. The second page swaps the sides, so
    // its box must be swapped too rather than taken from the first page.
    TScanPdf pdf(ScanPdfInfo("t"), 300, 0, 75);
    pdf.AddPage(GreyGradient(2550, 3300).get());
    pdf.AddPage(GreyGradient(3300, 2550).get());
    const std::string bytes = pdf.Finish();
    EXPECT_NE(bytes.find("/MediaBox [ 0 0 612 792 ]"), std::string::npos);
    EXPECT_NE(bytes.find("/MediaBox [ 0 0 792 612 ]"), std::string::npos);
}

TEST(ScanPdf, PagesShowTheScannedPixels) {
    // A white page with a black left half, drawn back by poppler.
    TBitmap page = AllocatePage(200, 100, 3);
    for (int y = 0; y < 100; ++y) {
        std::uint8_t* line = page->Row(y);
        for (int x = 0; x < 200 * 3; ++x) line[x] = x < 100 * 3 ? 0 : 255;
    }
    // At 72 dpi a pixel is one point, and pdftoppm draws at 72 dpi below, so the drawing has the
    // page's own 200 by 100 pixels and can be indexed directly.
    TScanPdf pdf(ScanPdfInfo("t"), 72, 0, 90);
    pdf.AddPage(page.get());
    const test::TTempDir folder;
    test::WriteFile(folder / "page.pdf", pdf.Finish());
    // Needs pdftoppm on the path. The check is an assertion because without a drawing there is no
    // file to read next.
    ASSERT_EQ(std::system(("pdftoppm -r 72 -gray " + (folder / "page.pdf").string() + " " +
                           (folder / "page").string()).c_str()),
              0);
    const std::string pgm = test::ReadFile(folder / "page-1.pgm");
    // "P5\n200 100\n255\n" and one byte a pixel.
    const std::string pixels = pgm.substr(pgm.size() - 200 * 100);
    // Row 50, at columns 20 and 180: both far from the edge at column 100, with some room in the
    // limits for lossy encoding.
    EXPECT_LT(static_cast<unsigned char>(pixels[50 * 200 + 20]), 30);
    EXPECT_GT(static_cast<unsigned char>(pixels[50 * 200 + 180]), 225);
}

TEST(ScanOutput, JpegPagesKeepTheQualityAsked) {
    const TBitmap page = GreyGradient(400, 300);
    std::size_t sizes[2] = {};
    const int qualities[2] = {100, 20};
    // Each quality gets a job and an output of its own, while the page stays the same, so only the
    // quality can account for a difference in size.
    for (int i = 0; i < 2; ++i) {
        TScanJob job;
        job.imageFormat = TImageFormat::Jpg;
        job.jpgCompressionQuality = qualities[i];
        TScanOutput output(job);
        output.AddPage(page.get(), 0);
        const TScanResult result = output.Finish();
        ASSERT_EQ(result.images.size(), 1u);
        sizes[i] = result.images[0].size();
    }
    // The encoder's default quality (75) would give both the same size.
    EXPECT_GT(sizes[0], sizes[1] * 2);
}

TEST(ScanOutput, EachFormatInEachModeReadsBackWithItsSizeDepthResolutionAndColours) {
    // The scanner's page: colour, or grey when the job asks for grey; black
    // and white is made from it for PNG and TIFF and left to the scanner for JPEG.
    const struct {
        TImageFormat format;
        TPixelMode mode;
        const char* decoded;
        int bitsPerPixel;
    } cases[] = {
        {TImageFormat::Jpg, TPixelMode::Color, "JPEG", 24},
        {TImageFormat::Jpg, TPixelMode::Grayscale, "JPEG", 8},
        {TImageFormat::Jpg, TPixelMode::BlackAndWhite, "JPEG", 24},
        {TImageFormat::Png, TPixelMode::Color, "PNG", 24},
        {TImageFormat::Png, TPixelMode::Grayscale, "PNG", 8},
        {TImageFormat::Png, TPixelMode::BlackAndWhite, "PNG", 1},
        {TImageFormat::Tiff, TPixelMode::Color, "TIFF", 24},
        {TImageFormat::Tiff, TPixelMode::Grayscale, "TIFF", 8},
        {TImageFormat::Tiff, TPixelMode::BlackAndWhite, "TIFF", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.decoded) + " " + std::to_string(static_cast<int>(c.mode)));
        // Left half dark red, right half light blue: grey keeps them apart, black and white splits them.
        TBitmap page = AllocatePage(64, 48, c.mode == TPixelMode::Grayscale ? 1 : 3);
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x) {
                // On a grey page only the first byte of each colour is copied, so the halves
                // become 150 and 170. That is why the grey checks below expect the red values.
                const std::array<std::uint8_t, 3> colour =
                    x < 32 ? std::array<std::uint8_t, 3>{150, 0, 0} : std::array<std::uint8_t, 3>{170, 200, 255};
                std::memcpy(page->Row(y) + static_cast<std::size_t>(x) * page->Channels(), colour.data(),
                            page->Channels());
            }
        // The file can learn its resolution only from the page here, since the job sets none. The
        // half dpi allowed below covers PNG, which stores whole pixels per metre.
        page->xdpi = page->ydpi = 300;
        TScanJob job;
        job.imageFormat = c.format;
        job.pixelMode = c.mode;
        job.jpgCompressionQuality = 95;
        const TReadBack image = ReadBack(OneImage(job, page.get()));
        EXPECT_EQ(image.format, c.decoded);
        EXPECT_EQ(image.width, 64);
        EXPECT_EQ(image.height, 48);
        EXPECT_EQ(image.bitsPerPixel, c.bitsPerPixel);
        EXPECT_NEAR(image.xdpi, 300, 0.5);
        EXPECT_NEAR(image.ydpi, 300, 0.5);
        // Pixel would read past an empty buffer. A failed decoding has already been reported by
        // the checks above, so the other cases can still run.
        if (image.pixels.empty()) continue;
        // The middle of each half, away from the edge at x = 32, where JPEG smears colours.
        const std::array<int, 3> left = image.Pixel(8, 24), right = image.Pixel(56, 24);
        if (c.bitsPerPixel == 24) {
            // Colour gets more leeway than grey because JPEG also converts between colour spaces
            // and usually stores colour more coarsely than brightness.
            EXPECT_NEAR(left[0], 150, 8);
            EXPECT_NEAR(left[2], 0, 8);
            EXPECT_NEAR(right[1], 200, 8);
            EXPECT_NEAR(right[2], 255, 8);
        } else if (c.bitsPerPixel == 8) {
            EXPECT_NEAR(left[0], 150, 3);
            EXPECT_NEAR(right[0], 170, 3);
        } else {
            // By the usual luma weights the dark red is about 45 and the light blue about 197, so
            // they fall on opposite sides of a middling threshold.
            EXPECT_EQ(left[0], 0) << "dark red is below the threshold";
            EXPECT_EQ(right[0], 255);
        }
    }
}

// The block is 20 by 10 pixels in the top left of an 80 by 40 page. After 90 degrees it is 10 wide
// and 20 high, at x 0 to 9 and y 60 to 79, which holds the tested (5, 75). A clockwise turn would
// put it at the top right. 450 must act as 90.
TEST(ScanImage, RotationTurnsCounterClockwiseOntoACanvasThatHoldsThePage) {
    const TBitmap page = MarkedPage(80, 40);
    const struct {
        std::int32_t angle;
        int width, height;
        int markX, markY;  // a pixel of the black block after the turn
    } cases[] = {
        {90, 40, 80, 5, 75},    // the top left corner goes to the bottom left
        {180, 80, 40, 75, 35},  // to the bottom right
        {270, 40, 80, 35, 5},   // to the top right
        {360, 80, 40, 5, 5},    // a whole turn leaves it where it was
        {450, 40, 80, 5, 75},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.angle);
        const TBitmap turned = Rotate(page.get(), c.angle);
        ASSERT_TRUE(turned);
        EXPECT_EQ(turned->Width(), c.width);
        EXPECT_EQ(turned->Height(), c.height);
        EXPECT_EQ(turned->Row(c.markY)[c.markX * 3], 0);
        // The centre lies outside the block in every case, so it shows that the page was copied
        // and the canvas is not simply black.
        EXPECT_EQ(turned->Row(c.height / 2)[(c.width / 2) * 3], 255);
    }
    // Zero and negative angles give no bitmap at all, unlike 360, which gives a page. Callers have
    // to be ready for an empty result.
    EXPECT_FALSE(Rotate(page.get(), 0));
    EXPECT_FALSE(Rotate(page.get(), -90));

    // Any other angle: the canvas grows to hold the turned page, its corners black.
    const TBitmap tilted = Rotate(page.get(), 45);
    ASSERT_TRUE(tilted);
    EXPECT_EQ(tilted->Width(), 85);  // (80 + 40) / sqrt(2)
    EXPECT_EQ(tilted->Height(), 85);
    EXPECT_EQ(tilted->Row(0)[0], 0);
    // 42 is the middle of the 85 pixels.
    EXPECT_EQ(tilted->Row(42)[42 * 3], 255) << "the page's white middle stays in the middle";
}

TEST(ScanImage, EveryDitherKeepsTheGreysToneAndBlackAndWhiteStayAsTheyAre) {
    const TBitmap middleGrey = Filled(96, 96, 1, {128, 128, 128});
    const TBitmap black = Filled(96, 96, 1, {0, 0, 0});
    const TBitmap white = Filled(96, 96, 3, {255, 255, 255});
    // Counts bytes of 255, relying on black and white pages holding one byte a pixel here and not
    // packed bits.
    const auto whiteShare = [](const TPageImage& page) {
        int count = 0;
        for (int y = 0; y < page.Height(); ++y)
            for (int x = 0; x < page.Width(); ++x) count += page.Row(y)[x] == 255;
        return static_cast<double>(count) / (page.Width() * page.Height());
    };
    for (std::int32_t method = 0; method <= static_cast<std::int32_t>(TDither::Bayer16); ++method) {
        SCOPED_TRACE(method);
        const TBitmap dithered = Dither(middleGrey.get(), method);
        ASSERT_TRUE(dithered);
        EXPECT_EQ(dithered->Kind(), TPixelKind::BlackAndWhite);
        // 128 of 255 is about half white. The tolerance leaves each method's own pattern about 550
        // of the 9216 pixels.
        EXPECT_NEAR(whiteShare(*dithered), 0.5, 0.06);
        // Exact on purpose: a method that sprinkles dots over pure black or pure white would spoil
        // text pages. The white page has three channels, so colour input is covered too.
        EXPECT_EQ(whiteShare(*Dither(black.get(), method)), 0.0);
        EXPECT_EQ(whiteShare(*Dither(white.get(), method)), 1.0);
    }
    // Dither itself reports an unknown method by returning nothing; the job further down must turn
    // an unknown one into an exception instead of sending a page.
    EXPECT_FALSE(Dither(middleGrey.get(), 7)) << "no such method";

    TScanJob job;
    job.imageFormat = TImageFormat::Png;
    job.pixelMode = TPixelMode::BlackAndWhite;
    job.dither = 8;
    TScanOutput output(job);
    try {
        output.AddPage(middleGrey.get(), 0);
        // Reached only when AddPage did not throw.
        ADD_FAILURE() << "an unknown dither method converts nothing";
    } catch (const std::runtime_error& error) {
        // Only the start of the message is fixed, so details may follow it.
        EXPECT_EQ(std::string(error.what()).rfind(kConversionFailed, 0), 0u) << error.what();
    }
}

// The values 99 and 100 sit on either side of the limit: a grey equal to the threshold becomes
// white.
TEST(ScanImage, ThresholdSplitsAtTheValueAsked) {
    TBitmap page = AllocatePage(4, 1, 1);
    const std::uint8_t greys[4] = {0, 99, 100, 255};
    std::memcpy(page->Row(0), greys, 4);
    const TBitmap mono = Threshold(page.get(), 100);
    EXPECT_EQ(std::vector<std::uint8_t>(mono->Row(0), mono->Row(0) + 4), (std::vector<std::uint8_t>{0, 0, 255, 255}));
}

TEST(ScanOutput, TiffCompressionFlagsChooseTheCodecAndThePixelsSurvive) {
    const struct {
        std::int32_t flags;
        TPixelMode mode;
        int compression;
    } cases[] = {
        {0, TPixelMode::Color, COMPRESSION_LZW},
        {0, TPixelMode::BlackAndWhite, COMPRESSION_CCITTFAX4},
        {kTiffNoCompression, TPixelMode::Color, COMPRESSION_NONE},
        {kTiffPackBits, TPixelMode::BlackAndWhite, COMPRESSION_PACKBITS},
        {kTiffDeflate, TPixelMode::Grayscale, COMPRESSION_DEFLATE},
        {kTiffAdobeDeflate, TPixelMode::Color, COMPRESSION_ADOBE_DEFLATE},
        {kTiffLzw, TPixelMode::BlackAndWhite, COMPRESSION_LZW},
        {kTiffJpeg, TPixelMode::Color, COMPRESSION_JPEG},
        {kTiffCcittFax3, TPixelMode::BlackAndWhite, COMPRESSION_CCITTFAX3},
        // Fax codecs hold black and white only; JPEG holds no black and white.
        {kTiffCcittFax4, TPixelMode::Color, COMPRESSION_LZW},
        {kTiffJpeg, TPixelMode::BlackAndWhite, COMPRESSION_CCITTFAX4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        // A grey job gets a grey page, as a scanner would deliver it; for black and white the
        // colour page goes in and the output has to convert it.
        const TBitmap page = c.mode == TPixelMode::Grayscale ? ToGrey(MarkedPage(64, 32).get()) : MarkedPage(64, 32);
        TScanJob job;
        job.imageFormat = TImageFormat::Tiff;
        job.pixelMode = c.mode;
        job.tiffCompression = c.flags;
        const TReadBack image = ReadBack(OneImage(job, page.get()));
        // An assertion, since the pixel checks below would read outside the buffer of a blank
        // result.
        ASSERT_EQ(image.format, "TIFF");
        EXPECT_EQ(image.compression, c.compression);
        // (2, 2) is inside the 16 by 8 block and (40, 20) outside it, so a codec that swapped
        // black and white would fail both checks. The tolerance is for the JPEG case; the other
        // codecs are lossless.
        EXPECT_NEAR(image.Pixel(2, 2)[0], 0, 10) << "the black block";
        EXPECT_NEAR(image.Pixel(40, 20)[0], 255, 10);
    }
}

TEST(ScanOutput, PngFlagsChooseTheLevelAndInterlacing) {
    const TBitmap page = GreyGradient(300, 200);
    TScanJob job;
    job.imageFormat = TImageFormat::Png;
    // The job is captured by reference and only its flags change between calls, so size
    // differences come from the flags alone.
    const auto encoded = [&](std::int32_t flags) {
        job.pngCompression = flags;
        return OneImage(job, page.get());
    };
    const std::string stored = encoded(kPngNoCompression), fast = encoded(1), best = encoded(9);
    // The raw samples are 300 * 200 * 3 = 180000 bytes, and headers and a filter byte for each row
    // come on top, so stored data must exceed that.
    EXPECT_GT(stored.size(), 300u * 200 * 3) << "no compression";
    EXPECT_LT(best.size(), fast.size());
    // Equal sizes stand for equal levels: flags of 0 must not mean zlib's level 0, which stores
    // without compressing.
    EXPECT_EQ(encoded(0).size(), encoded(6).size()) << "the default level is 6";
    const std::string interlaced = encoded(kPngInterlaced);
    // Byte 28 is the last of the IHDR data, the interlace method, so the string has to reach past
    // it before it is indexed.
    ASSERT_GT(interlaced.size(), 28u);
    EXPECT_EQ(interlaced[28], 1) << "Adam7 in the header";
    EXPECT_EQ(encoded(0)[28], 0);
    const TReadBack image = ReadBack(interlaced);
    EXPECT_EQ(image.width, 300);
    // The gradient holds 10 + 20 = 30 here, and PNG is lossless, so the match is exact even after
    // interlacing.
    EXPECT_EQ(image.Pixel(10, 20)[0], 30);
}

TEST(ScanOutput, BlackAndWhitePngIsOneBitAndRotationTurnsThePage) {
    TScanJob job;
    job.imageFormat = TImageFormat::Png;
    job.pixelMode = TPixelMode::BlackAndWhite;
    job.dither = 0;
    job.threshold = 128;
    // The job holds the angle in the form StoredRotation returns, so tests should not assign
    // degrees directly. A quarter turn makes the 40 by 30 page 30 by 40.
    job.rotAngle = StoredRotation(90);
    const TReadBack png = ReadBack(OneImage(job, GreyGradient(40, 30).get()));
    EXPECT_EQ(png.bitsPerPixel, 1);
    EXPECT_EQ(png.width, 30);
    EXPECT_EQ(png.height, 40);
}

TEST(ScanOutput, ThreePagesMakeOneTiffAndNoFileIsLeft) {
    // A temporary folder of the test's own: other tests come and go in the shared one.
    const ::kalv::test::TTempDir folder;
    // Set before the output exists and kept until the end, so temporary files that follow TMPDIR
    // would land in the folder checked below.
    const ::kalv::test::TEnvGuard tmpdir("TMPDIR", folder.Path().string());
    TScanJob job;
    job.imageFormat = TImageFormat::Tiff;
    TScanResult result;
    {
        // The inner block destroys the output before the folder is checked, so cleaning up in its
        // destructor counts as well.
        TScanOutput output(job);
        // Widths of 50, 51 and 52 tell the pages apart, and the 50 read back shows that the first
        // added comes first. Each page is destroyed once its AddPage call is over, so the output
        // cannot use the pointer later.
        for (int i = 0; i < 3; ++i) output.AddPage(GreyGradient(50 + i, 60).get(), i);
        result = output.Finish();
    }
    ASSERT_EQ(result.images.size(), 1u);
    const TReadBack tiff = ReadBack(result.images[0]);
    EXPECT_EQ(tiff.format, "TIFF");
    EXPECT_EQ(tiff.pages, 3);
    EXPECT_EQ(tiff.width, 50);
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path())) << "nothing written to disk";
}

TEST(Barcodes, GreyIsWeightedLikeTheEye) {
    TBitmap page = AllocatePage(2, 1, 3);
    const std::uint8_t redThenWhite[6] = {255, 0, 0, 255, 255, 255};
    std::memcpy(page->Row(0), redThenWhite, 6);
    // Red counts for 0.299: 255 * 0.299 is 76.2, so 76. The weights add up to one, so white stays
    // 255.
    EXPECT_EQ(BitmapToGray8(page.get()), (std::vector<std::uint8_t>{76, 255}));
}

TEST(Barcodes, OnlySymbolsLargeEnoughAreUsable) {
    const auto symbol = [](std::vector<TBarcodePoint> points, std::string data = "x") {
        TBarcodeResult result;
        result.data = std::move(data);
        result.polygon = std::move(points);
        result.bounds = BoundsOf(result.polygon);
        return result;
    };
    // The right and bottom bounds lie one past the last point, so the width is 41 - 10 = 31 and
    // the height 15 - 5 = 10.
    const TBarcodeResult wide = symbol({{10, 5}, {40, 14}});
    EXPECT_EQ(wide.bounds.left, 10);
    EXPECT_EQ(wide.bounds.top, 5);
    EXPECT_EQ(wide.bounds.right, 41);
    EXPECT_EQ(wide.bounds.bottom, 15);
    EXPECT_TRUE(IsUsableBarcode(wide));
    EXPECT_FALSE(IsUsableBarcode(symbol({{0, 0}, {24, 8}}))) << "25 by 9";
    EXPECT_FALSE(IsUsableBarcode(symbol({{3, 3}}))) << "one point";
    // The same points as the usable symbol, so only the missing data can be the reason for
    // refusing it.
    EXPECT_FALSE(IsUsableBarcode(symbol({{10, 5}, {40, 14}}, ""))) << "no data";
    // Refused although it is higher than the usable 31 by 10 symbol, so the shorter side alone
    // does not decide.
    EXPECT_FALSE(IsUsableBarcode(symbol({{0, 0}, {14, 14}}))) << "15 by 15";
    EXPECT_TRUE(IsUsableBarcode(symbol({{0, 0}, {19, 19}}))) << "20 by 20";
}

}  // namespace
}  // namespace kalv::scanning
