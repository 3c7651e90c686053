// A multi-page TIFF file, one printed page per listed TIFF page, at real size
// or fitted, turned by quarter turns (or automatically for wide pages),
// centred and in grey as its options say. Pages are read one at a time, so a
// long file never sits in memory whole.
#pragma once

#include "jobs/FileBase.h"
#include "jobs/ImagePlacement.h"

#include <string_view>
#include <vector>

namespace kalv {

inline constexpr std::string_view kCouldNotLoadTif = "Could not load TIF file.";

class TJobFileTIFInfo : public TJobFileInfoDuplexable {
public:
    std::unique_ptr<TFileBase> CreatePrintFile(TPrinter& printer) override;

    bool Grayscale() const { return grayscale_; }
    void SetGrayscale(bool value) { grayscale_ = value; }
    const TTiffOptions& Layout() const { return layout_; }
    TTiffOptions& Layout() { return layout_; }

private:
    bool grayscale_ = false;
    TTiffOptions layout_;
};

class TFileWTIF : public TFileBase {
public:
    // Reads every page's header (no pixels): throws EJobFile (kCouldNotLoadTif)
    // for a file libtiff cannot open as pages, and kImageTooLarge for a page
    // too large to draw, so nothing reaches the printer.
    TFileWTIF(std::string path, TPrinter& printer, TJobFileTIFInfo& fileInfo);

    std::uint32_t PrintPages(const TPageList& pages) override;
    std::int32_t GetPageCount() override { return static_cast<std::int32_t>(pageSizes_.size()); }

private:
    TJobFileTIFInfo& tifInfo_;
    std::vector<TBitmapSize> pageSizes_;
};

}  // namespace kalv
