#include "jobs/ImageBitmap.h"

#include "jobs/FileBase.h"
#include "printer/OstPrinters.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kalv {

namespace {

// The checks every decode passes before its pixels are allocated.
TSizeCheck CheckedAs(std::string_view name) {
    return [name](const TBitmapSize& size) { CheckBitmapSize(size, name); };
}

// Decoder failures that are not about the data (cairo out of memory) come
// back as the job's error.
template <typename Decode>
TBitmapPtr Decoded(Decode decode) {
    try {
        return decode();
    } catch (const EJobFile&) {
        throw;
    } catch (const std::runtime_error& error) {
        throw EJobFile(error.what());
    }
}

// Grey of the same luminance (Rec. 709 weights), alpha kept.
void MakeGrey(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t p = row[x];
            const unsigned grey =
                (((p >> 16) & 0xFF) * 2126 + ((p >> 8) & 0xFF) * 7152 + (p & 0xFF) * 722 + 5000) / 10000;
            row[x] = (p & 0xFF000000u) | (grey << 16) | (grey << 8) | grey;
        }
    }
    cairo_surface_mark_dirty(surface);
}

}  // namespace

// --- TMappedFile ---

TMappedFile::TMappedFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        void* data = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (data != MAP_FAILED) {
            data_ = data;
            size_ = static_cast<std::size_t>(status.st_size);
        }
    }
    ::close(fd);
}

TMappedFile::~TMappedFile() {
    if (data_) ::munmap(data_, size_);
}

// --- Formats and headers ---

bool IsReadableImage(const std::filesystem::path& path) { return ReadImageHeader(path).has_value(); }

void RefuseUnprintedFormat(const std::filesystem::path& path, std::string_view name) {
    const TImageKind kind = ImageKindOf(path);
    if (kind.format == TImageFormat::Refused)
        throw EJobFile(FormatPrinterMessage("%s: ", name) + FormatPrinterMessage(kImageFormatRefused, kind.name));
}

void CheckBitmapSize(const TBitmapSize& size, std::string_view name) {
    const auto pixels = static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height);
    if (pixels > kMaxBitmapPixels) throw EJobFile(FormatPrinterMessage(kImageTooLarge, name));
}

std::optional<TBitmapSize> ReadImageHeader(const std::filesystem::path& path) {
    const TMappedFile file(path);
    const std::string_view bytes = file.Bytes();
    return DecodeHeader(ImageKindOf(bytes.substr(0, 32), path.filename().string()).format, bytes);
}

TBitmapPtr LoadImage(const std::filesystem::path& path, std::string_view name) {
    const TMappedFile file(path);
    const std::string_view bytes = file.Bytes();
    const TImageFormat format = ImageKindOf(bytes.substr(0, 32), path.filename().string()).format;
    return Decoded([&] { return DecodeImage(format, bytes, CheckedAs(name)); });
}

TSurfacePtr MakeCairoSurface(TBitmapPtr bitmap, bool grayscale) {
    if (!bitmap || !bitmap->surface) throw EJobFile("The image's pixels could not be converted for printing");
    if (grayscale) MakeGrey(bitmap->surface.get());
    return std::move(bitmap->surface);
}

int JpegComponents(std::string_view bytes) {
    if (bytes.size() < 4 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
        static_cast<unsigned char>(bytes[1]) != 0xD8)
        return 0;
    std::size_t at = 2;
    // Marker segments: FF, the marker, a 16-bit length that counts itself.
    while (at + 4 <= bytes.size()) {
        if (static_cast<unsigned char>(bytes[at]) != 0xFF) return 0;
        const auto marker = static_cast<unsigned char>(bytes[at + 1]);
        if (marker == 0xFF) {
            ++at;  // fill byte
            continue;
        }
        const std::size_t length =
            (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
        // Start of frame: every SOFn but DHT (C4), JPG (C8) and DAC (CC); its
        // component count follows precision (1), height (2) and width (2).
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) return at + 9 < bytes.size() ? static_cast<unsigned char>(bytes[at + 9]) : 0;
        if (marker == 0xDA || length < 2) return 0;  // scan data before any frame header
        at += 2 + length;
    }
    return 0;
}

TSurfacePtr MakeJpegSurface(const std::filesystem::path& path) {
    const TMappedFile file(path);
    const std::string_view bytes = file.Bytes();
    if (ImageKindOf(bytes.substr(0, 32), {}).format != TImageFormat::Jpeg) return nullptr;
    // CMYK photos keep the decoded path: how a printer reads their inverted
    // Adobe variant is not something to leave to chance.
    const int components = JpegComponents(bytes);
    if (components != 1 && components != 3) return nullptr;
    const std::optional<TBitmapSize> header = DecodeHeader(TImageFormat::Jpeg, bytes);
    if (!header || !JpegDecodesThrough(bytes)) return nullptr;
    std::unique_ptr<unsigned char, decltype(&std::free)> data(static_cast<unsigned char*>(std::malloc(bytes.size())),
                                                              &std::free);
    if (!data) return nullptr;
    std::memcpy(data.get(), bytes.data(), bytes.size());
    // The pixels are never drawn: the PDF takes the JPEG data instead. They
    // are still copied once, when the surface is released after the document
    // while cairo's copy-on-write snapshot of it lives on: at one bit a pixel
    // that is 1.5 MB for a 12 MP photo, where 32-bit pixels made it 48 MB and
    // held the job's end back by a quarter of a second.
    TSurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_A1, header->width, header->height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        throw EJobFile(std::string("The image cannot be drawn: ") +
                       cairo_status_to_string(cairo_surface_status(surface.get())));
    if (cairo_surface_set_mime_data(surface.get(), CAIRO_MIME_TYPE_JPEG, data.get(),
                                    static_cast<unsigned long>(bytes.size()), std::free,
                                    data.get()) != CAIRO_STATUS_SUCCESS)
        throw EJobFile("The image cannot be drawn: out of memory");
    data.release();
    return surface;
}

void DrawSurface(cairo_t* cr, cairo_surface_t* surface, int angle, const TDrawRect& rect) {
    if (rect.width <= 0 || rect.height <= 0) return;
    const TAffine m =
        BitmapToRect(angle, cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface), rect);
    const cairo_matrix_t toRect{m.xx, m.yx, m.xy, m.yy, m.x0, m.y0};
    cairo_save(cr);
    cairo_transform(cr, &toRect);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS)
        throw EPrinter(std::string("Unable to draw the image: ") + cairo_status_to_string(cairo_status(cr)));
}

// --- TMultiPageImage ---

TMultiPageImage::TMultiPageImage(const std::filesystem::path& path) : file_(path) {
    if (ImageKindOf(file_.Bytes().substr(0, 32), {}).format != TImageFormat::Tiff) return;
    pages_ = std::make_unique<TTiffPages>(file_.Bytes());
}

TBitmapPtr TMultiPageImage::LoadPage(int index, std::string_view name) const {
    if (index < 0 || index >= PageCount()) throw EJobFile("TIF page " + std::to_string(index + 1) + " does not exist");
    TBitmapPtr page = Decoded([&] { return pages_->Decode(index, CheckedAs(name)); });
    if (!page) throw EJobFile("TIF page " + std::to_string(index + 1) + " could not be read");
    return page;
}

}  // namespace kalv
