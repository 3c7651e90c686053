// Which image formats a print job may send, told from a file's first bytes
// (and, for formats without a signature, its name). Only formats read by a
// maintained decoder are printed; every other image format is refused by name
// before any decoder sees its bytes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kalv {

enum class TImageFormat { Unknown, Refused, Jpeg, Png, Gif, Tiff, WebP, Bmp, Pnm, Tga };

struct TImageKind {
    TImageFormat format = TImageFormat::Unknown;
    // The format's usual name ("PNG", "Photoshop (PSD)"), for messages; empty
    // when the format is not known at all.
    std::string name;
};

// After the file's name and ": ".
inline constexpr std::string_view kImageFormatRefused =
    "%s images cannot be printed; send JPEG, PNG, GIF, TIFF, WebP, BMP, PNM or TGA";

// The format of a file that starts with `head` (its first 32 bytes are
// enough) and is called `fileName`. A Targa file has no signature: it is one
// named ".tga" (or ".targa") whose header makes sense.
TImageKind ImageKindOf(std::string_view head, std::string_view fileName);

// The same for a file on disk; Unknown when it cannot be read.
TImageKind ImageKindOf(const std::filesystem::path& path);

}  // namespace kalv
