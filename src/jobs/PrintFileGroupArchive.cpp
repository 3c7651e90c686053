/*
 * Reads the members of a zip through libzip, either from a stream or from a file on disk. For a
 * stream, OpenZip wraps it in a callback source that libzip asks for bytes, size and position; a
 * path goes to libzip directly. Open finds a member by name and returns a reader that unpacks as
 * it is read, so corrupt data may show only in Read. Members read through the archive, which must
 * stay open while they are in use.
 */
#include "jobs/PrintFileGroupArchive.h"

#include "jobs/ClientPrintJobLayout.h"

#include "printer/OstPrinters.h"

#include <zip.h>

#include <cerrno>

namespace kalv {

namespace {

// --- libzip source over a stream window: the archive is read where it lies ---

struct TZipStreamSource {
    std::shared_ptr<TStream> stream;
    std::int64_t offset = 0;
    zip_error_t error{};
};

zip_int64_t ZipStreamCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* source = static_cast<TZipStreamSource*>(state);
    switch (command) {
        case ZIP_SOURCE_OPEN:
            source->offset = 0;
            return 0;
        case ZIP_SOURCE_READ:
            try {
                // The source keeps its own offset and sets the position before each read, as the
                // shared stream may have been moved meanwhile: after 4096 bytes from 0 the next
                // read starts at 4096. Exceptions stop here because they must not pass through
                // libzip's C code.
                source->stream->SetPosition(source->offset);
                const std::size_t count = source->stream->Read(data, static_cast<std::size_t>(length));
                source->offset += static_cast<std::int64_t>(count);
                return static_cast<zip_int64_t>(count);
            } catch (const std::exception&) {
                zip_error_set(&source->error, ZIP_ER_READ, EIO);
                return -1;
            }
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = static_cast<zip_stat_t*>(data);
            zip_stat_init(stat);
            stat->size = static_cast<zip_uint64_t>(source->stream->Size());
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&source->error, data, length);
        case ZIP_SOURCE_FREE:
            zip_error_fini(&source->error);
            delete source;
            return 0;
        case ZIP_SOURCE_SEEK: {
            // With size 1000, a seek of -22 from the end gives 978. A target outside the stream
            // gives -1 with the error set, and the offset stays as it was.
            const zip_int64_t target = zip_source_seek_compute_offset(
                static_cast<zip_uint64_t>(source->offset), static_cast<zip_uint64_t>(source->stream->Size()), data,
                length, &source->error);
            if (target < 0) return -1;
            source->offset = target;
            return 0;
        }
        case ZIP_SOURCE_TELL: return source->offset;
        case ZIP_SOURCE_SUPPORTS:
            // Opening a zip needs seek and tell, since its directory lies at the end. No write
            // command is listed; the -1 ends the arguments.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

zip* OpenZip(std::shared_ptr<TStream> stream) {
    zip_error_t error;
    zip_error_init(&error);
    auto* state = new TZipStreamSource{std::move(stream)};
    zip_error_init(&state->error);
    zip_source_t* source = zip_source_function_create(ZipStreamCallback, state, &error);
    if (source == nullptr) {
        // Without a source no ZIP_SOURCE_FREE will ever come, so the state is deleted by hand.
        zip_error_fini(&state->error);
        delete state;
        const std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw EClientPrintJob(std::string(kPrintFileGroupCorrupt) + message);
    }
    zip* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        // A failed open leaves the source with the caller; freeing it runs ZIP_SOURCE_FREE, which
        // deletes the state. After success the archive owns the source.
        zip_source_free(source);
        const std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw EClientPrintJob(std::string(kPrintFileGroupCorrupt) + message);
    }
    zip_error_fini(&error);
    return archive;
}

}  // namespace

// Discarding closes the archive without trying to write anything back.
void TPrintFileGroupArchive::TCloser::operator()(zip* archive) const { zip_discard(archive); }

void TPrintFileGroupArchive::TMember::TCloser::operator()(zip_file* file) const { zip_fclose(file); }

TPrintFileGroupArchive::TPrintFileGroupArchive(std::shared_ptr<TStream> data) : archive_(OpenZip(std::move(data))) {}

TPrintFileGroupArchive::TPrintFileGroupArchive(const std::filesystem::path& file) {
    int code = 0;
    archive_.reset(zip_open(file.c_str(), ZIP_RDONLY, &code));
    if (!archive_) {
        // zip_open gives a bare code, which needs a zip_error_t to get its text; the text is
        // copied before that error is released.
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw EClientPrintJob(std::string(kPrintFileGroupCorrupt) + message);
    }
}

bool TPrintFileGroupArchive::Contains(const std::string& name) const {
    return zip_name_locate(archive_.get(), name.c_str(), 0) >= 0;
}

TPrintFileGroupArchive::TMember TPrintFileGroupArchive::Open(const std::string& name) {
    const zip_int64_t index = zip_name_locate(archive_.get(), name.c_str(), 0);
    if (index < 0) throw EClientPrintJob(FormatPrinterMessage(kZipMemberMissing, name));
    TMember member;
    member.file_.reset(zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0));
    if (!member.file_) throw EClientPrintJob(std::string(kPrintFileGroupCorrupt) + zip_strerror(archive_.get()));
    zip_stat_t stat;
    zip_stat_init(&stat);
    // This is the unpacked size. A failed or incomplete stat is no error: declaredSize_ stays
    // empty and the member can still be read.
    if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(index), 0, &stat) == 0 &&
        (stat.valid & ZIP_STAT_SIZE) != 0)
        member.declaredSize_ = stat.size;
    return member;
}

std::size_t TPrintFileGroupArchive::TMember::Read(char* buffer, std::size_t count) {
    const zip_int64_t read = zip_fread(file_.get(), buffer, count);
    if (read < 0) throw EClientPrintJob(std::string(kPrintFileGroupCorrupt) + zip_file_strerror(file_.get()));
    return static_cast<std::size_t>(read);
}

}  // namespace kalv
