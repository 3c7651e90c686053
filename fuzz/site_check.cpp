// The check of a page's origin (or a device name) against the user's allowed
// and blocked sites. The input is the text checked; the lists hold a few
// entries of each kind: host and port, any port, a wildcard over a domain, an
// address in brackets and a MAC address.
//
// Checked: the answer is the one the candidates give when looked up in the
// same lists, first candidate first, allowed before blocked; a text that
// cannot be split is unknown; the check never raises.
#include "support/FuzzSupport.h"

#include "core/AppUtils.h"
#include "core/SiteLists.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace {

using namespace kalv;

const std::vector<std::string> kAllowed = {"localhost:8099", "127.0.0.1:*", "*.example.com:*", "*.shop.test:443",
                                           "[::1]:29443", "https:*", "printer-1"};
const std::vector<std::string> kBlocked = {"*.com:*", "evil.example.com:443", "AA:BB:CC:DD:EE:0F", "null",
                                           "127.0.0.1:8080"};

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

bool Listed(const std::vector<std::string>& list, const std::string& candidate) {
    const std::string key = Lower(candidate);
    return std::any_of(list.begin(), list.end(), [&](const std::string& entry) { return Lower(entry) == key; });
}

int ExpectedAnswer(std::string_view text) {
    std::vector<std::string> candidates;
    try {
        candidates = SiteCandidates(text);
    } catch (const ESiteUrl&) {
        return kSiteUnknown;
    }
    for (const std::string& candidate : candidates) {
        if (Listed(kAllowed, candidate)) return kSiteAllowed;
        if (Listed(kBlocked, candidate)) return kSiteBlocked;
    }
    return kSiteUnknown;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::UsePrivateFolders();
    const std::filesystem::path folder = GetUserDataDir();
    std::filesystem::create_directories(folder);
    SaveListFile(folder / std::string(kAllowListFile), kAllowed);
    SaveListFile(folder / std::string(kBlockListFile), kBlocked);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::AsText(data, size);
    const int answer = CheckSite(text);
    if (answer != ExpectedAnswer(text)) {
        fuzz::Fail("CheckSite answered " + std::to_string(answer) + ", the candidates give " +
                   std::to_string(ExpectedAnswer(text)));
    }
    return 0;
}
