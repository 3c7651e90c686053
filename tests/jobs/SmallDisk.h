// Fixtures for the free-space checks of job files: a real small file system
// (a tmpfs of a chosen size, when the test may mount one) and a pretend one
// whose free space is what the files of one folder leave of a capacity.
#pragma once

#include "jobs/FileBase.h"
#include "support/TestSupport.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace kalv::test {

// A tmpfs of the given size mounted on a fresh folder while the object lives,
// writable by every user (the program under test may run as another one).
// Needs root; Mounted() is false otherwise.
class TSmallDisk {
public:
    explicit TSmallDisk(std::uint64_t bytes) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=1777";
        mounted_ = geteuid() == 0 &&
                   mount("tmpfs", folder_.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~TSmallDisk() {
        if (mounted_) umount2(folder_.Path().c_str(), MNT_DETACH);
    }
    TSmallDisk(const TSmallDisk&) = delete;
    TSmallDisk& operator=(const TSmallDisk&) = delete;

    bool Mounted() const { return mounted_; }
    const std::filesystem::path& Path() const { return folder_.Path(); }
    bool IsEmpty() const { return std::filesystem::is_empty(folder_.Path()); }

private:
    TTempDir folder_;
    bool mounted_ = false;
};

// The bytes of the regular files under a folder.
inline std::uint64_t BytesUnder(const std::filesystem::path& folder) {
    std::uint64_t bytes = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error))
        if (entry.is_regular_file(error)) bytes += entry.file_size(error);
    return bytes;
}

// A pretend file system of `total` bytes of which `capacity` are free for the
// files under `root`: what they hold is taken off the free space.
inline TDiskSpaceProbe PretendDisk(std::filesystem::path root, std::uint64_t total, std::uint64_t capacity) {
    return [root = std::move(root), total, capacity](const std::filesystem::path&) {
        const std::uint64_t used = BytesUnder(root);
        return TDiskSpace{used < capacity ? capacity - used : 0, total};
    };
}

}  // namespace kalv::test
