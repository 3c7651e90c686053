#include "scanning/ScanImage.h"

#include <cerrno>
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
