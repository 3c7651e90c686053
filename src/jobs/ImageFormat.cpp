/*
 * Works out what image format a print file holds, from its first bytes and, failing those, from
 * its name. The path overload reads a short head from the file and hands it, with the bare file
 * name, to the overload that decides. That one tries the signature table, then the PNM test, then
 * the extension, so content wins over name: a JPEG called photo.psd is still a JPEG. Both tables
 * are constant and no state is kept between calls.
 */
#include "jobs/ImageFormat.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>

namespace kalv {

namespace {

struct TSignature {
    std::size_t offset;
    // Written with the sv suffix because several signatures contain zero bytes. A plain literal
    // would end at the first one, cutting "MM\0*" to "MM" and the icon signature to nothing, which
    // would match every file.
    std::string_view bytes;
    TImageFormat format;
    std::string_view name;
};

using namespace std::string_view_literals;

// Printed formats first; the rest are image formats some other program would
// open, named so that the refusal says what was sent.
constexpr std::array kSignatures{
    TSignature{0, "\xFF\xD8\xFF"sv, TImageFormat::Jpeg, "JPEG"},
    TSignature{0, "\x89PNG\r\n\x1A\n"sv, TImageFormat::Png, "PNG"},
    TSignature{0, "GIF87a"sv, TImageFormat::Gif, "GIF"},
    TSignature{0, "GIF89a"sv, TImageFormat::Gif, "GIF"},
    TSignature{0, "II*\0"sv, TImageFormat::Tiff, "TIFF"},
    TSignature{0, "MM\0*"sv, TImageFormat::Tiff, "TIFF"},
    TSignature{0, "II+\0"sv, TImageFormat::Tiff, "TIFF"},
    TSignature{0, "MM\0+"sv, TImageFormat::Tiff, "TIFF"},
    TSignature{8, "WEBP"sv, TImageFormat::WebP, "WebP"},  // after "RIFF" and a length, checked below
    TSignature{0, "BM"sv, TImageFormat::Bmp, "BMP"},
    TSignature{0, "8BPS"sv, TImageFormat::Refused, "Photoshop (PSD)"},
    TSignature{0, "DDS "sv, TImageFormat::Refused, "DirectDraw Surface (DDS)"},
    TSignature{0, "\x01\xDA"sv, TImageFormat::Refused, "SGI"},
    TSignature{0, "#define"sv, TImageFormat::Refused, "X bitmap (XBM)"},
    TSignature{0, "/* XPM */"sv, TImageFormat::Refused, "X pixmap (XPM)"},
    TSignature{0, "\0\0\1\0"sv, TImageFormat::Refused, "Windows icon (ICO)"},
    TSignature{0, "\0\0\0\x0CjP  "sv, TImageFormat::Refused, "JPEG 2000"},
    TSignature{0, "\xFF\x4F\xFF\x51"sv, TImageFormat::Refused, "JPEG 2000"},
    TSignature{0, "II\xBC"sv, TImageFormat::Refused, "JPEG XR"},
    TSignature{0, "\xFF\x0A"sv, TImageFormat::Refused, "JPEG XL"},
    TSignature{0, "\0\0\0\x0CJXL "sv, TImageFormat::Refused, "JPEG XL"},
    TSignature{4, "ftyp"sv, TImageFormat::Refused, "HEIF/AVIF"},
    TSignature{0, "v/1\1"sv, TImageFormat::Refused, "OpenEXR"},
    TSignature{0, "#?RADIANCE"sv, TImageFormat::Refused, "Radiance HDR"},
    TSignature{0, "#?RGBE"sv, TImageFormat::Refused, "Radiance HDR"},
    TSignature{0, "PF\n"sv, TImageFormat::Refused, "PFM"},
    TSignature{0, "Pf\n"sv, TImageFormat::Refused, "PFM"},
    TSignature{0, "P7\n"sv, TImageFormat::Refused, "PAM"},
    TSignature{0, "\x59\xA6\x6A\x95"sv, TImageFormat::Refused, "Sun raster"},
    TSignature{0, "\x8AMNG"sv, TImageFormat::Refused, "MNG"},
    TSignature{0, "\x8BJNG"sv, TImageFormat::Refused, "JNG"},
    TSignature{0, "FORM"sv, TImageFormat::Refused, "IFF"},
};

// Formats with no signature to speak of, known by the file's name.
struct TExtension {
    std::string_view extension;
    std::string_view name;
};
// Compared with the output of LowerExtension, so entries must be lower case and start with the
// dot.
constexpr std::array kRefusedExtensions{
    TExtension{".wbmp", "WBMP"},
    TExtension{".pcx", "PCX"},
    TExtension{".g3", "Fax G3"},
    TExtension{".pct", "PICT"},
    TExtension{".pict", "PICT"},
    TExtension{".pic", "PICT"},
    TExtension{".cut", "Dr. Halo (CUT)"},
    TExtension{".koa", "Koala"},
    TExtension{".xbm", "X bitmap (XBM)"},
    TExtension{".xpm", "X pixmap (XPM)"},
    TExtension{".psd", "Photoshop (PSD)"},
    TExtension{".dds", "DirectDraw Surface (DDS)"},
    TExtension{".sgi", "SGI"},
    TExtension{".rgb", "SGI"},
    TExtension{".rgba", "SGI"},
    TExtension{".ico", "Windows icon (ICO)"},
    TExtension{".cur", "Windows cursor (CUR)"},
    TExtension{".jp2", "JPEG 2000"},
    TExtension{".j2k", "JPEG 2000"},
    TExtension{".jxr", "JPEG XR"},
    TExtension{".exr", "OpenEXR"},
    TExtension{".hdr", "Radiance HDR"},
    TExtension{".pfm", "PFM"},
    TExtension{".ras", "Sun raster"},
    TExtension{".iff", "IFF"},
    TExtension{".lbm", "IFF"},
    TExtension{".heic", "HEIF/AVIF"},
    TExtension{".avif", "HEIF/AVIF"},
    TExtension{".raw", "camera raw"},
    TExtension{".jxl", "JPEG XL"},
    TExtension{".pcd", "Kodak Photo CD"},
    TExtension{".mng", "MNG"},
    TExtension{".jng", "JNG"},
};

// The digit must be followed by whitespace, so "P6\n" passes while "P6x" does not; P7 is left to
// the signature table.
bool IsPnm(std::string_view head) {
    return head.size() >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6' &&
           std::isspace(static_cast<unsigned char>(head[2]));
}

// A Targa header: a known image type with a pixel depth and colour map that fit it.
bool IsPlausibleTga(std::string_view head) {
    if (head.size() < 18) return false;
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(head[at]); };
    // Masking with 7 drops the run-length bit, so type 10 is handled as 2. The raw byte is tested
    // against 11 as well, because 12 would otherwise pass as type 4 and reach the true colour
    // case.
    const unsigned mapType = byte(1), type = byte(2) & 7, mapBits = byte(7), depth = byte(16);
    // 1 colour-mapped, 2 true colour, 3 grey; 8 more for run-length encoded.
    if (mapType > 1 || (byte(2) & ~11u) != 0 || type == 0) return false;
    // Only here must a colour map be present; the other types may carry one, and its entry size is
    // not looked at.
    if (type == 1) return mapType == 1 && depth == 8 && (mapBits == 15 || mapBits == 16 || mapBits == 24 || mapBits == 32);
    if (type == 3) return depth == 8;
    return depth == 15 || depth == 16 || depth == 24 || depth == 32;
}

// Expects a bare file name, since a dot in a directory name would be taken for the extension. The
// dot is kept: "scan.old.TGA" gives ".tga". A name without a dot gives an empty string, which
// matches no known extension.
std::string LowerExtension(std::string_view fileName) {
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string extension(fileName.substr(dot));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

}  // namespace

TImageKind ImageKindOf(std::string_view head, std::string_view fileName) {
    for (const TSignature& signature : kSignatures) {
        // The length test comes first because substr throws when the offset lies beyond the end of
        // a short head.
        if (head.size() < signature.offset + signature.bytes.size() ||
            head.substr(signature.offset, signature.bytes.size()) != signature.bytes)
            continue;
        // Moves on rather than giving up, so the later signatures still get their turn.
        if (signature.format == TImageFormat::WebP && head.substr(0, 4) != "RIFF") continue;
        return {signature.format, std::string(signature.name)};
    }
    if (IsPnm(head)) return {TImageFormat::Pnm, "PNM"};
    const std::string extension = LowerExtension(fileName);
    // Targa has no signature in the table, so the name proposes it and the header must agree.
    if (extension == ".tga" || extension == ".targa")
        return IsPlausibleTga(head) ? TImageKind{TImageFormat::Tga, "TGA"} : TImageKind{};
    for (const TExtension& known : kRefusedExtensions)
        if (extension == known.extension) return {TImageFormat::Refused, std::string(known.name)};
    return {};
}

TImageKind ImageKindOf(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    // Enough for the longest look ahead, the 18 bytes of a Targa header; WebP needs 12.
    std::string head(32, '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    // Cuts off the zero padding when the file is shorter than 32 bytes. Otherwise a three-byte
    // file "II*" would match the TIFF signature "II*\0" through a zero that isn't in it.
    head.resize(static_cast<std::size_t>(file.gcount()));
    return ImageKindOf(head, path.filename().string());
}

}  // namespace kalv
