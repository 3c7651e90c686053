// An image file a page sends to print, read the way the image and TIFF print
// files read it: its format told from its bytes (and refused unless it is
// one printed), its header, its pixels (the size checked before they are
// allocated), a JPEG's own data checked through, and a TIFF's pages. The
// input is the file, named "image.tga": a file whose bytes tell no format
// is read as the Targa file its name says it is.
//
// Checked: a refused format is never decoded; a decoded image has the size
// its header stated; a page's pixels have the size its directory stated.
#include "support/FuzzSupport.h"

#include "jobs/FileBase.h"
#include "jobs/ImageBitmap.h"

#include <cstddef>
#include <cstdint>
#include <fstream>

namespace {

using namespace kalv;

void CheckSameSize(const TBitmapPtr& image, const TBitmapSize& size) {
    if (cairo_image_surface_get_width(image->surface.get()) != size.width ||
        cairo_image_surface_get_height(image->surface.get()) != size.height)
        fuzz::Fail("the pixels differ in size from the header");
}

void ReadPages(const std::filesystem::path& path) {
    const TMultiPageImage pages(path);
    // The first pages and the last, in the order a range may ask for them.
    for (int index : {pages.PageCount() - 1, 0, 1}) {
        if (index < 0 || index >= pages.PageCount()) continue;
        try {
            CheckSameSize(pages.LoadPage(index, "image"), pages.PageSize(index));
        } catch (const EJobFile&) {
            // Damaged, or too large to print: refused with the job's error.
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::UsePrivateFolders();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path path = fuzz::PrivateTempFolder() / "image.tga";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                   static_cast<std::streamsize>(size));
    const TImageKind kind = ImageKindOf(path);
    try {
        RefuseUnprintedFormat(path, "image");
        if (kind.format == TImageFormat::Refused) fuzz::Fail("a refused format passed");
    } catch (const EJobFile&) {
        if (kind.format != TImageFormat::Refused) fuzz::Fail("a printed format was refused");
        if (ReadImageHeader(path) || LoadImage(path, "image")) fuzz::Fail("a refused format was decoded");
        return 0;
    }
    const std::optional<TBitmapSize> header = ReadImageHeader(path);
    try {
        if (TBitmapPtr image = LoadImage(path, "image")) {
            if (!header) fuzz::Fail("an image without a header decoded");
            CheckSameSize(image, *header);
            (void)MakeCairoSurface(std::move(image), true);
        }
        (void)MakeJpegSurface(path);
    } catch (const EJobFile&) {
        // Too large to print, or not drawable: the job's error.
    }
    if (kind.format == TImageFormat::Tiff) ReadPages(path);
    return 0;
}
