// A print job's zip of files, read in place from its window over the received
// message with libzip: nothing is copied until a member is read.
#pragma once

#include "core/OstFileStream.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct zip;
struct zip_file;

namespace kalv {

inline constexpr std::string_view kPrintFileGroupCorrupt = "Invalid ClientPrintJob: The PrintFileGroup is corrupt: ";
inline constexpr std::string_view kZipMemberMissing = "Invalid ClientPrintJob: The PrintFileGroup has no file \"%s\"";

class TPrintFileGroupArchive {
public:
    // One member, open for reading.
    class TMember {
    public:
        // The size the archive declares; unknown when it declares none.
        std::optional<std::uint64_t> DeclaredSize() const { return declaredSize_; }
        // Up to `count` bytes; 0 at the end. Throws EClientPrintJob when the
        // member's data is corrupt.
        std::size_t Read(char* buffer, std::size_t count);

    private:
        friend class TPrintFileGroupArchive;
        struct TCloser {
            void operator()(zip_file* file) const;
        };
        std::unique_ptr<zip_file, TCloser> file_;
        std::optional<std::uint64_t> declaredSize_;
    };

    // Throws EClientPrintJob (kPrintFileGroupCorrupt) when the data is no zip.
    explicit TPrintFileGroupArchive(std::shared_ptr<TStream> data);
    // A zip file on disk, such as a file group of a job; throws as above.
    explicit TPrintFileGroupArchive(const std::filesystem::path& file);

    bool Contains(const std::string& name) const;
    // Throws EClientPrintJob (kZipMemberMissing, kPrintFileGroupCorrupt).
    TMember Open(const std::string& name);

private:
    struct TCloser {
        void operator()(zip* archive) const;
    };
    std::unique_ptr<zip, TCloser> archive_;
};

}  // namespace kalv
