// A zip job: file data that starts with "PK" 03 04 is read in place with
// libzip, its "metadata.json" lists the files, and each listed member is
// written into the job folder. The input is the file data of a job for the
// default printer, in one of two forms chosen by its first byte:
//   'M'  members, separated by 0x1E, each "name" LF "content"; the target packs
//        them into a zip (odd members stored, even ones deflated), so that the
//        fuzzer reaches the metadata and the members past libzip's checksums;
//   else the zip itself, byte for byte, for libzip's reading of hostile archives.
#include "support/FuzzSupport.h"
#include "support/JobRun.h"

#include "core/OstFileStream.h"

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace kalv;

constexpr std::string_view kHeader = R"({"type":0})";

// The archive libzip writes for the members; empty when it will not.
std::string PackMembers(std::string_view input) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_error_fini(&error);
    if (buffer == nullptr) return {};
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, nullptr);
    if (archive == nullptr) {
        zip_source_free(buffer);
        return {};
    }
    zip_uint64_t position = 0;
    for (std::string_view record : fuzz::SplitRecords(input)) {
        const auto newline = record.find('\n');
        const std::string name(record.substr(0, newline));
        const std::string_view content = newline == std::string_view::npos ? std::string_view() : record.substr(newline + 1);
        // Read where it lies (freep 0): the input outlives zip_close.
        zip_source_t* member = zip_source_buffer(archive, content.data(), content.size(), 0);
        if (member == nullptr) continue;
        const zip_int64_t index = zip_file_add(archive, name.c_str(), member, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(member);
            continue;
        }
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                 position++ % 2 == 1 ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    std::string bytes;
    if (zip_close(archive) != 0) {
        zip_discard(archive);
    } else if (zip_source_open(buffer) == 0) {
        char chunk[4096];
        for (zip_int64_t count; (count = zip_source_read(buffer, chunk, sizeof chunk)) > 0;) {
            bytes.append(chunk, static_cast<std::size_t>(count));
        }
        zip_source_close(buffer);
    }
    zip_source_free(buffer);
    return bytes;
}

// The job payload: the data area's length, the data, the header.
std::string JobPayload(std::string_view fileData) {
    std::string payload;
    const auto length = static_cast<std::uint32_t>(fileData.size());
    for (int shift = 0; shift < 32; shift += 8) payload += static_cast<char>((length >> shift) & 0xFF);
    payload += fileData;
    payload += kHeader;
    return payload;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::UsePrivateFolders();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::AsText(data, size);
    const std::string fileData = input.starts_with('M') ? PackMembers(input.substr(1)) : std::string(input);
    auto payload = std::make_shared<const std::string>(JobPayload(fileData));
    fuzz::RunPrintJob(std::make_shared<TSharedBufferStream>(std::move(payload)));
    fuzz::CheckNoJobFolderLeft();
    return 0;
}
