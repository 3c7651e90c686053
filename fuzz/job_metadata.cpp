// The "metadata.json" of a zip job: the list of its files with their options.
// A zip job reaches it only through a member whose checksum holds, so it is
// fuzzed here on its own, with what printing does next with each description:
// the page range is checked against a page count and expanded into the page
// lists of the passes.
//
// Checked: descriptions hold plain file names and at least one copy; a range
// that passes the check expands to pages between 1 and the page count, and the
// two passes of a manual duplex share the pages between them.
#include "support/FuzzSupport.h"

#include "jobs/FileBase.h"
#include "jobs/JobFileInfoFactory.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace {

using namespace kalv;

// The page counts a range is tried against: a one-page file and a long one.
constexpr std::int32_t kPageCounts[] = {1, 40};

void CheckPages(const TPageList& pages, std::int32_t pageCount) {
    for (const std::string& page : pages) {
        std::int64_t number = 0;
        const auto [end, error] = std::from_chars(page.data(), page.data() + page.size(), number);
        if (page.empty() || error != std::errc() || end != page.data() + page.size() || number < 1 ||
            number > pageCount) {
            fuzz::Fail("an accepted range expanded to page \"" + page + "\" of " + std::to_string(pageCount));
        }
    }
}

void CheckRange(const TJobFileInfoDuplexable& info) {
    if (info.Range().empty()) return;  // every page: the printing writes "1-<pages>"
    for (const std::int32_t pageCount : kPageCounts) {
        if (!IsValidPageRange(info.Range(), pageCount)) continue;
        const TPageList all = ExpandPageRange(info.Range(), false, info.Reverse(), 0);
        CheckPages(all, pageCount);
        if (!info.ManualDuplex()) continue;
        const TPageList even = ExpandPageRange(info.Range(), true, info.Reverse(), 0);
        const TPageList odd = ExpandPageRange(info.Range(), true, info.Reverse(), 1);
        CheckPages(even, pageCount);
        CheckPages(odd, pageCount);
        if (even.size() + odd.size() != all.size()) fuzz::Fail("the duplex passes do not share the range's pages");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::UsePrivateFolders();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TJobFileInfoList files;
    try {
        files = TJobFileInfoFactory().JobFileInfosFromJsonText(fuzz::AsText(data, size));
    } catch (const std::exception&) {
        return 0;
    }
    for (const auto& file : files) {
        if (!IsPlainFileName(file->FileName())) fuzz::Fail("a description names a path: " + file->FileName());
        if (file->Copies() < 1) fuzz::Fail("a description has no copy");
        // Without a decrypting callback there is no clear password.
        if (!file->GetPassword().empty()) fuzz::Fail("a password came out without decrypting");
        if (const auto* duplexable = dynamic_cast<const TJobFileInfoDuplexable*>(file.get())) CheckRange(*duplexable);
    }
    return 0;
}
