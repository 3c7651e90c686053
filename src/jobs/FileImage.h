// An image file (JPEG, PNG, GIF, TIFF, WebP, BMP, PNM or TGA) printed as one page: fitted into
// the printable area at its top-left corner, or placed by the marks in its
// name (ImagePlacement.h).
#pragma once

#include "jobs/FileBase.h"
#include "jobs/ImagePlacement.h"

#include <string_view>

namespace kalv {

inline constexpr std::string_view kCouldNotLoadImage = "%s: Could not load the image file";

class TJobFileImageInfo : public TJobFileInfo {
public:
    std::unique_ptr<TFileBase> CreatePrintFile(TPrinter& printer) override;
};

class TFileImage : public TFileBase {
public:
    // Reads the image's header: throws EJobFile naming the format for a file
    // in a format not printed (ImageFormat.h), kCouldNotLoadImage for a
    // damaged header and kImageTooLarge for one too large to draw, so nothing
    // reaches the printer.
    TFileImage(std::string path, TPrinter& printer, TJobFileInfo& fileInfo);

    std::uint32_t Print() override { return PrintPages({"1"}); }
    // The image on one page per entry; an empty list prints nothing.
    std::uint32_t PrintPages(const TPageList& pages) override;
    std::int32_t GetPageCount() override { return 1; }

private:
    TBitmapSize size_;  // from the header: pixels and the resolution they are laid out at
};

// The area a drawn file lays its pages out in: the printer's printable area,
// or the custom paper size in inches at the printer's resolution.
TAreaSize DrawingArea(TFileBase& file);

}  // namespace kalv
