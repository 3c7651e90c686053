#include "scanning/ScanImage.h"

// jpeglib.h needs FILE declared first.
#include <cstdio>

#include <jpeglib.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "core/AppUtils.h"

namespace kalv::scanning {

namespace {

struct TMemoryClose {
    void operator()(FIMEMORY* memory) const { FreeImage_CloseMemory(memory); }
};
using TMemory = std::unique_ptr<FIMEMORY, TMemoryClose>;

std::string MemoryBytes(FIMEMORY* memory) {
    BYTE* data = nullptr;
    DWORD size = 0;
    if (!FreeImage_AcquireMemory(memory, &data, &size) || !data) return {};
    return std::string(reinterpret_cast<const char*>(data), size);
}

bool CanStore(FIBITMAP* page, FREE_IMAGE_FORMAT format) {
    return FreeImage_FIFSupportsWriting(format) &&
           FreeImage_FIFSupportsExportType(format, FreeImage_GetImageType(page)) &&
           FreeImage_FIFSupportsExportBPP(format, static_cast<int>(FreeImage_GetBPP(page)));
}

// A folder only this user can enter, for files that must not be seen or swapped.
std::filesystem::path MakePrivateFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kalv-scan-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    return pattern;
}

// libjpeg's default on an error ends the process: come back here instead.
struct TJpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf back;
};

[[noreturn]] void JumpBack(j_common_ptr jpeg) {
    std::longjmp(reinterpret_cast<TJpegErrors*>(jpeg->err)->back, 1);
}

unsigned short DotsPerInch(unsigned dotsPerMeter) {
    return static_cast<unsigned short>(std::lround(dotsPerMeter * 0.0254));
}

// Only plain values live here: longjmp skips destructors. The output buffer
// is libjpeg's (malloc), freed by the caller in every case.
bool CompressRows(FIBITMAP* page, J_COLOR_SPACE order, int components, int quality, unsigned char** out,
                  unsigned long* size) {
    jpeg_compress_struct jpeg{};
    TJpegErrors errors{};
    jpeg.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = JumpBack;
    if (setjmp(errors.back)) {
        jpeg_destroy_compress(&jpeg);
        return false;
    }
    jpeg_create_compress(&jpeg);
    jpeg_mem_dest(&jpeg, out, size);
    const unsigned height = FreeImage_GetHeight(page);
    jpeg.image_width = FreeImage_GetWidth(page);
    jpeg.image_height = height;
    jpeg.input_components = components;
    jpeg.in_color_space = order;
    jpeg_set_defaults(&jpeg);
    jpeg_set_quality(&jpeg, quality, TRUE);
    // The resolution stays in the file, as FreeImage writes it.
    jpeg.density_unit = 1;
    jpeg.X_density = DotsPerInch(FreeImage_GetDotsPerMeterX(page));
    jpeg.Y_density = DotsPerInch(FreeImage_GetDotsPerMeterY(page));
    jpeg_start_compress(&jpeg, TRUE);
    while (jpeg.next_scanline < height) {
        // FreeImage keeps the bottom row first.
        JSAMPROW row = FreeImage_GetScanLine(page, static_cast<int>(height - 1 - jpeg.next_scanline));
        jpeg_write_scanlines(&jpeg, &row, 1);
    }
    jpeg_finish_compress(&jpeg);
    jpeg_destroy_compress(&jpeg);
    return true;
}

bool IsGreyPalette(FIBITMAP* page) {
    return FreeImage_GetColorType(page) == FIC_MINISBLACK;
}

}  // namespace

TBitmap AllocatePage(int width, int height, int channels) {
    TBitmap page(FreeImage_Allocate(width, height, channels == 1 ? 8 : 24));
    if (!page) throw std::runtime_error("Not enough memory for a page of " + std::to_string(width) + " x " +
                                        std::to_string(height) + " pixels.");
    if (channels == 1) {
        RGBQUAD* palette = FreeImage_GetPalette(page.get());
        for (int i = 0; i < 256; ++i) {
            palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
            palette[i].rgbReserved = 0;
        }
    }
    return page;
}

TBitmap TPageRecycler::Take(int width, int height, int channels) {
    {
        std::lock_guard guard(lock_);
        if (kept_ && static_cast<int>(FreeImage_GetWidth(kept_.get())) == width &&
            static_cast<int>(FreeImage_GetHeight(kept_.get())) == height &&
            FreeImage_GetBPP(kept_.get()) == (channels == 1 ? 8u : 24u))
            return std::move(kept_);
    }
    return AllocatePage(width, height, channels);
}

void TPageRecycler::Give(TBitmap page) {
    std::lock_guard guard(lock_);
    kept_ = std::move(page);
}

TBitmap Rotate(FIBITMAP* page, std::int32_t angle) {
    if (angle <= 0) return nullptr;
    TBitmap turned(FreeImage_Rotate(page, static_cast<double>(angle)));
    if (!turned) throw std::runtime_error("The page could not be rotated.");
    return turned;
}

TBitmap ApplySteps(FIBITMAP* page, const TImageSteps& steps) {
    TBitmap turned = Rotate(page, steps.angle);
    if (!steps.blackAndWhite || steps.dither < 0) return turned;
    FIBITMAP* current = turned ? turned.get() : page;
    TBitmap mono(steps.dither == 0 ? FreeImage_Threshold(current, steps.threshold)
                                   : FreeImage_Dither(current, static_cast<FREE_IMAGE_DITHER>(steps.dither - 1)));
    if (!mono) throw std::runtime_error("The page could not be made black and white.");
    return mono;
}

std::string SaveImage(FIBITMAP* page, FREE_IMAGE_FORMAT format, int flags) {
    if (!page || !CanStore(page, format)) return {};
    TMemory memory(FreeImage_OpenMemory());
    if (!memory || !FreeImage_SaveToMemory(format, page, memory.get(), flags)) return {};
    return MemoryBytes(memory.get());
}

std::string EncodeJpeg(FIBITMAP* page, int quality) {
    if (!page || FreeImage_GetImageType(page) != FIT_BITMAP) return SaveImage(page, FIF_JPEG, quality);
    const unsigned bpp = FreeImage_GetBPP(page);
    J_COLOR_SPACE order = JCS_UNKNOWN;
    int components = 0;
    if (bpp == 24) {
        order = FI_RGBA_RED == 2 ? JCS_EXT_BGR : JCS_EXT_RGB;
        components = 3;
    } else if (bpp == 8 && IsGreyPalette(page)) {
        order = JCS_GRAYSCALE;
        components = 1;
    } else {
        return SaveImage(page, FIF_JPEG, quality);
    }
    unsigned char* bytes = nullptr;
    unsigned long size = 0;
    const bool done = CompressRows(page, order, components, quality, &bytes, &size);
    std::string jpeg = done && bytes ? std::string(reinterpret_cast<const char*>(bytes), size) : std::string();
    std::free(bytes);
    return jpeg;
}

TMultipageTiff::TMultipageTiff(const TImageSteps& steps, int flags)
    : folder_(MakePrivateFolder()), file_(folder_ / (MakeTempName("tmp") + ".tiff")), steps_(steps), flags_(flags) {
    multi_ = FreeImage_OpenMultiBitmap(FIF_TIFF, file_.c_str(), TRUE, FALSE, FALSE, flags_);
}

TMultipageTiff::~TMultipageTiff() {
    if (multi_) FreeImage_CloseMultiBitmap(multi_, 0);
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
    std::filesystem::remove(folder_, ignored);
}

void TMultipageTiff::AddPage(FIBITMAP* page) {
    if (!multi_) return;
    const TBitmap processed = ApplySteps(page, steps_);
    FreeImage_AppendPage(multi_, processed ? processed.get() : page);
}

std::string TMultipageTiff::Finish() {
    if (!multi_ || FreeImage_GetPageCount(multi_) == 0) return {};
    TMemory memory(FreeImage_OpenMemory());
    if (!memory || !FreeImage_SaveMultiBitmapToMemory(FIF_TIFF, multi_, memory.get(), flags_)) return {};
    return MemoryBytes(memory.get());
}

}  // namespace kalv::scanning
