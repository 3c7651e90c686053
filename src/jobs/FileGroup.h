// A zip file of print files listed by its "metadata.json", printed as one
// document whose pages are numbered across the members in list order. The
// group's range, reverse order and manual duplex apply to those numbers; each
// run of pages of one member is printed by that member inside the document.
#pragma once

#include "jobs/FileBase.h"

#include <filesystem>
#include <string_view>
#include <vector>

namespace kalv {

inline constexpr std::string_view kGroupFolderFailed = "Could not create the group file folder";
inline constexpr std::string_view kGroupMetadataMissing = "Corrupted File range. Metadata file missing";
inline constexpr std::string_view kGroupMetadataCorrupt = "Corrupted File range. Metadata corrupt";
inline constexpr std::string_view kGroupMemberNotFound = "Corrupted file range. %s not found";
inline constexpr std::string_view kGroupMemberNotSupported = "Invalid File Range. File %s not supported";
inline constexpr std::string_view kGroupMemberNameNotPlain =
    "Corrupted file range. \"%s\" is not a plain file name inside the group";
inline constexpr std::string_view kGroupUnreadable = "%s: Corrupted File range. The zip file cannot be read";
inline constexpr std::string_view kGroupMetadataName = "metadata.json";
// Each member is a file in the job folder and a print file while it prints.
inline constexpr std::size_t kMaxGroupMembers = 10000;
inline constexpr std::string_view kGroupTooManyMembers =
    "Invalid File Range. The group lists %s files; at most 10000 are allowed";
// A list of print files is small; a larger one is a page asking for memory.
inline constexpr std::uint64_t kMaxGroupMetadataBytes = 16u << 20;

class TJobFileGroupInfo : public TJobFileInfoDuplexable {
public:
    std::unique_ptr<TFileBase> CreatePrintFile(TPrinter& printer) override;
};

// The folder a group file is extracted into: beside it, named after it up to
// its first "." (not counting a leading one) + "_files".
std::filesystem::path GroupFolderOf(const std::filesystem::path& groupFile);

// A run of consecutive list entries that fall in one member: the member's
// index and its own page numbers.
struct TMemberRun {
    std::size_t member = 0;
    TPageList pages;
    bool operator==(const TMemberRun&) const = default;
};

// Splits a list of group page numbers into member runs, in list order.
// Throws EJobFile for a number outside 1..the sum of the page counts.
std::vector<TMemberRun> SplitIntoMemberRuns(const TPageList& pages, const std::vector<std::int32_t>& pageCounts);

class TFileGroup : public TFileBase {
public:
    // Extracts the listed members (each name checked, each write bounded by
    // the disk margin) and counts their pages; throws EJobFile with the texts
    // above, or a member's own error, before anything is printed. A member's
    // file is open only while it is counted or printed.
    TFileGroup(std::string path, TPrinter& printer, TJobFileInfo& fileInfo);
    ~TFileGroup() override;

    std::uint32_t PrintPages(const TPageList& pages) override;
    std::int32_t GetPageCount() override;

private:
    void AddMember(const std::filesystem::path& folder, const std::string& name, std::int32_t fileType);

    std::vector<std::unique_ptr<TJobFileInfo>> memberInfos_;
    std::vector<std::int32_t> pageCounts_;
    bool hasPdfMember_ = false;
};

}  // namespace kalv
