// Scanned pages turned into the bytes a job sends: PDF pages sized by the
// resolution, one encoding at the quality asked for, black and white, and
// multi-page TIFF files that leave nothing behind.
#include <gtest/gtest.h>

#include <FreeImage.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "scanning/Barcodes.h"
#include "scanning/ScanImage.h"
#include "scanning/ScanJob.h"
#include "scanning/ScanOutput.h"
#include "scanning/ScanPdf.h"
#include "support/TestSupport.h"

namespace kalv::scanning {
namespace {

TBitmap GreyGradient(int width, int height) {
    TBitmap page = AllocatePage(width, height, 3);
    for (int y = 0; y < height; ++y) {
        BYTE* line = FreeImage_GetScanLine(page.get(), y);
        for (int x = 0; x < width * 3; ++x) line[x] = static_cast<BYTE>((x / 3 + y) % 256);
    }
    return page;
}

TBitmap Load(const std::string& bytes) {
    FIMEMORY* memory = FreeImage_OpenMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                            static_cast<DWORD>(bytes.size()));
    TBitmap bitmap(FreeImage_LoadFromMemory(FreeImage_GetFileTypeFromMemory(memory, 0), memory, 0));
    FreeImage_CloseMemory(memory);
    return bitmap;
}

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
    EXPECT_EQ(DefaultScanTitle(std::chrono::system_clock::now()).rfind("Scan-", 0), 0u);
    EXPECT_EQ(DefaultScanTitle(std::chrono::system_clock::now()).size(), std::string("Scan-2024-03-07-14-05-09").size());
}

TEST(ScanPdf, ProducerIsReplacedWithoutMovingAnyByte) {
    std::string pdf = "<< /Producer (cairo 1.16.0 (https://cairographics.org))\n/Title (x) >>";
    const std::size_t size = pdf.size();
    ReplaceProducer(pdf, "Calvane 1.0.0.1");
    EXPECT_EQ(pdf.size(), size);
    EXPECT_NE(pdf.find("/Producer (Calvane 1.0.0.1)  "), std::string::npos) << pdf;
    EXPECT_NE(pdf.find("/Title (x)"), std::string::npos);

    std::string small = "/Producer (ab)";
    ReplaceProducer(small, "too long for the room");
    EXPECT_EQ(small, "/Producer (ab)") << "left as it was";
}

TEST(ScanPdf, LandscapeAndPortraitPagesKeepTheirShape) {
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
        BYTE* line = FreeImage_GetScanLine(page.get(), y);
        for (int x = 0; x < 200 * 3; ++x) line[x] = x < 100 * 3 ? 0 : 255;
    }
    TScanPdf pdf(ScanPdfInfo("t"), 72, 0, 90);
    pdf.AddPage(page.get());
    const test::TTempDir folder;
    test::WriteFile(folder / "page.pdf", pdf.Finish());
    ASSERT_EQ(std::system(("pdftoppm -r 72 -gray " + (folder / "page.pdf").string() + " " +
                           (folder / "page").string()).c_str()),
              0);
    const std::string pgm = test::ReadFile(folder / "page-1.pgm");
    // "P5\n200 100\n255\n" and one byte a pixel.
    const std::string pixels = pgm.substr(pgm.size() - 200 * 100);
    EXPECT_LT(static_cast<unsigned char>(pixels[50 * 200 + 20]), 30);
    EXPECT_GT(static_cast<unsigned char>(pixels[50 * 200 + 180]), 225);
}

TEST(ScanOutput, JpegPagesKeepTheQualityAsked) {
    const TBitmap page = GreyGradient(400, 300);
    std::size_t sizes[2] = {};
    const int qualities[2] = {100, 20};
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

TEST(ScanImage, JpegPagesKeepTheirColoursDepthAndResolution) {
    const struct {
        const char* name;
        int channels;
        RGBQUAD colour;  // what every pixel is; grey pages take its red
    } cases[] = {
        {"red colour page", 3, {0, 0, 230, 0}},
        {"blue colour page", 3, {230, 0, 0, 0}},
        {"grey page", 1, {60, 60, 60, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TBitmap page = AllocatePage(64, 48, c.channels);
        for (int y = 0; y < 48; ++y) {
            BYTE* line = FreeImage_GetScanLine(page.get(), y);
            for (int x = 0; x < 64; ++x) {
                if (c.channels == 1) {
                    line[x] = c.colour.rgbRed;
                } else {
                    line[x * 3 + FI_RGBA_RED] = c.colour.rgbRed;
                    line[x * 3 + FI_RGBA_GREEN] = c.colour.rgbGreen;
                    line[x * 3 + FI_RGBA_BLUE] = c.colour.rgbBlue;
                }
            }
        }
        FreeImage_SetDotsPerMeterX(page.get(), 11811);  // 300 dpi
        FreeImage_SetDotsPerMeterY(page.get(), 11811);
        const TBitmap decoded = Load(EncodeJpeg(page.get(), 90));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(FreeImage_GetBPP(decoded.get()), c.channels == 1 ? 8u : 24u);
        EXPECT_EQ(FreeImage_GetWidth(decoded.get()), 64u);
        EXPECT_EQ(FreeImage_GetHeight(decoded.get()), 48u);
        EXPECT_NEAR(FreeImage_GetDotsPerMeterX(decoded.get()), 11811, 40);
        RGBQUAD pixel{};
        ASSERT_TRUE(FreeImage_GetPixelColor(decoded.get(), 32, 24, &pixel) || c.channels == 1);
        if (c.channels == 1) {
            EXPECT_NEAR(FreeImage_GetScanLine(decoded.get(), 24)[32], c.colour.rgbRed, 3);
        } else {
            EXPECT_NEAR(pixel.rgbRed, c.colour.rgbRed, 6);
            EXPECT_NEAR(pixel.rgbGreen, c.colour.rgbGreen, 6);
            EXPECT_NEAR(pixel.rgbBlue, c.colour.rgbBlue, 6);
        }
    }
}

TEST(ScanOutput, BlackAndWhitePngIsOneBitAndRotationTurnsThePage) {
    TScanJob job;
    job.imageFormat = TImageFormat::Png;
    job.pixelMode = TPixelMode::BlackAndWhite;
    job.dither = 0;
    job.threshold = 128;
    job.rotAngle = StoredRotation(90);
    TScanOutput output(job);
    output.AddPage(GreyGradient(40, 30).get(), 0);
    const TScanResult result = output.Finish();
    ASSERT_EQ(result.images.size(), 1u);
    const TBitmap png = Load(result.images[0]);
    ASSERT_TRUE(png);
    EXPECT_EQ(FreeImage_GetBPP(png.get()), 1u);
    EXPECT_EQ(FreeImage_GetWidth(png.get()), 30u);
    EXPECT_EQ(FreeImage_GetHeight(png.get()), 40u);
}

TEST(ScanOutput, ThreePagesMakeOneTiffAndNoFileIsLeft) {
    // A temporary folder of the test's own: other tests come and go in the shared one.
    const test::TTempDir folder;
    const test::TEnvGuard tmpdir("TMPDIR", folder.Path().string());
    const auto before = std::distance(std::filesystem::directory_iterator(std::filesystem::temp_directory_path()),
                                      std::filesystem::directory_iterator());
    TScanJob job;
    job.imageFormat = TImageFormat::Tiff;
    TScanResult result;
    {
        TScanOutput output(job);
        for (int i = 0; i < 3; ++i) output.AddPage(GreyGradient(50, 60).get(), i);
        result = output.Finish();
    }
    ASSERT_EQ(result.images.size(), 1u);
    FIMEMORY* memory = FreeImage_OpenMemory(reinterpret_cast<BYTE*>(result.images[0].data()),
                                            static_cast<DWORD>(result.images[0].size()));
    FIMULTIBITMAP* tiff = FreeImage_LoadMultiBitmapFromMemory(FIF_TIFF, memory, 0);
    ASSERT_TRUE(tiff);
    EXPECT_EQ(FreeImage_GetPageCount(tiff), 3);
    FreeImage_CloseMultiBitmap(tiff, 0);
    FreeImage_CloseMemory(memory);
    const auto after = std::distance(std::filesystem::directory_iterator(std::filesystem::temp_directory_path()),
                                     std::filesystem::directory_iterator());
    EXPECT_LE(after, before) << "the private folder and its file are gone";
}

TEST(Barcodes, GreyIsWeightedLikeTheEye) {
    TBitmap page = AllocatePage(2, 1, 3);
    BYTE* line = FreeImage_GetScanLine(page.get(), 0);
    line[FI_RGBA_BLUE] = 0, line[FI_RGBA_GREEN] = 0, line[FI_RGBA_RED] = 255;
    line[3 + FI_RGBA_BLUE] = 255, line[3 + FI_RGBA_GREEN] = 255, line[3 + FI_RGBA_RED] = 255;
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
    const TBarcodeResult wide = symbol({{10, 5}, {40, 14}});
    EXPECT_EQ(wide.bounds.left, 10);
    EXPECT_EQ(wide.bounds.top, 5);
    EXPECT_EQ(wide.bounds.right, 41);
    EXPECT_EQ(wide.bounds.bottom, 15);
    EXPECT_TRUE(IsUsableBarcode(wide));
    EXPECT_FALSE(IsUsableBarcode(symbol({{0, 0}, {24, 8}}))) << "25 by 9";
    EXPECT_FALSE(IsUsableBarcode(symbol({{3, 3}}))) << "one point";
    EXPECT_FALSE(IsUsableBarcode(symbol({{10, 5}, {40, 14}}, ""))) << "no data";
    EXPECT_FALSE(IsUsableBarcode(symbol({{0, 0}, {14, 14}}))) << "15 by 15";
    EXPECT_TRUE(IsUsableBarcode(symbol({{0, 0}, {19, 19}}))) << "20 by 20";
}

}  // namespace
}  // namespace kalv::scanning
