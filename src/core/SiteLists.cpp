/*
 * Decides whether a site, host or device is allowed, blocked or unknown by turning it into a few
 * candidate entry texts and looking each of them up in two text files. A check first carries over
 * lists kept under the older names, then builds the candidates, then loads both files; the first
 * candidate that either list holds gives the answer. Adding a site goes through its own tests
 * before the list is read, extended and written back whole. One mutex covers migration and
 * writing. It is not recursive, so code that holds it must not call AddSite, SaveListFile or
 * MigrateSiteLists; LoadListFile takes no lock and may be called under it.
 */
#include "core/SiteLists.h"

#include "core/AppUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <unordered_set>

namespace kalv {

namespace {

namespace fs = std::filesystem;

// Serialises the writers of the list files in this process, so that two
// additions at the same time both end up in the file.
std::mutex& ListWriteMutex() {
    static std::mutex mutex;
    return mutex;
}

fs::path ListPath(std::string_view name) {
    return fs::path(GetUserDataDir()) / name;
}

// Changes A to Z only, whatever the locale, and leaves bytes from 0x80 up as they are, so UTF-8
// device names stay intact but match their non-ASCII letters exactly.
std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return lower;
}

bool IsUpperHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool IsScheme(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

// Creates the file empty unless it exists; never truncates one that a writer
// put in place meanwhile.
void CreateIfMissing(const fs::path& path, std::error_code& error) {
    error.clear();
    // O_EXCL makes the test for existence and the creation one step, so a file that appears in
    // between is left alone; EEXIST then counts as success.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        close(fd);
    } else if (errno != EEXIST) {
        error.assign(errno, std::generic_category());
    }
}

void CreateIfMissing(const fs::path& path) {
    std::error_code error;
    // The error of this call is dropped on purpose: if the folder is still missing, creating the
    // file fails too, and that failure is thrown.
    fs::create_directories(path.parent_path(), error);
    CreateIfMissing(path, error);
    if (error) {
        throw fs::filesystem_error("cannot create the list file", path, error);
    }
}

std::string ReadWholeFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw fs::filesystem_error("cannot open the list file", path,
                                   std::error_code(errno, std::generic_category()));
    }
    std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) {
        throw fs::filesystem_error("cannot read the list file", path, std::make_error_code(std::errc::io_error));
    }
    return content;
}

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string content;
    for (const auto& line : lines) {
        content += line;
        content += "\r\n";
    }
    return content;
}

// Copies only while the new list does not exist, so even an empty new list ends the migration and
// entries deleted from it later do not come back. The copy must therefore come before
// CreateIfMissing.
void MigrateList(std::string_view oldName, std::string_view newName) {
    const fs::path oldPath = ListPath(oldName);
    const fs::path newPath = ListPath(newName);
    std::error_code error;
    if (fs::exists(oldPath, error) && !fs::exists(newPath, error)) {
        try {
            WriteFileAtomically(newPath, ReadWholeFile(oldPath));
        } catch (const std::exception&) {
            // A failed copy leaves the new list missing; it is created empty below.
        }
    }
    CreateIfMissing(newPath, error);
}

std::unordered_set<std::string> LoadEntriesLowerCased(std::string_view name) {
    std::unordered_set<std::string> entries;
    for (const auto& line : LoadListFile(ListPath(name))) {
        if (!line.empty()) {
            entries.insert(AsciiLower(line));
        }
    }
    return entries;
}

// The answer of the lists for candidates, most specific first.
int CheckCandidates(const std::vector<std::string>& candidates) {
    try {
        // Both lists are loaded before any candidate is looked at, so a blocked list that cannot
        // be read gives kSiteUnknown even for a site that the allowed list names.
        const auto allowed = LoadEntriesLowerCased(kAllowListFile);
        const auto blocked = LoadEntriesLowerCased(kBlockListFile);
        // The order of the candidates outranks the kind of list: with "*.example.com" allowed and
        // "print.example.com:8443" blocked, that host and port is blocked, because its exact text
        // comes first. The allowed list wins only when both hold the same entry.
        for (const auto& candidate : candidates) {
            // A MAC address candidate keeps its letter case; entries match it regardless.
            const std::string key = AsciiLower(candidate);
            if (allowed.contains(key)) {
                return kSiteAllowed;
            }
            if (blocked.contains(key)) {
                return kSiteBlocked;
            }
        }
    } catch (const std::exception&) {
        // A list that cannot be read: the caller asks or refuses.
    }
    return kSiteUnknown;
}

// A wildcard entry admits every host under the suffix after its "*". Over a
// single name ("*.com", "*.com:*") or over nothing ("*", "*:*") it would admit
// a whole top-level name, or everything. "*com" is no wildcard: no candidate
// ever has that form, so it only matches itself.
bool IsWildcardOverTopLevelName(std::string_view site) {
    if (!site.starts_with('*')) {
        return false;
    }
    std::string_view suffix = site.substr(1);
    // Drops the port part. "*.com:8443" leaves ".com", and a suffix without a colon stays whole
    // because rfind then returns npos.
    suffix = suffix.substr(0, suffix.rfind(':'));
    if (!suffix.empty() && !suffix.starts_with('.')) {
        return false;
    }
    // Counts the non-empty names between the dots: ".example.com" has two and passes, ".com" has
    // one, and "..com" also has only one because empty names do not count.
    int names = 0;
    for (std::size_t start = 0; start < suffix.size();) {
        const std::size_t end = std::min(suffix.find('.', start), suffix.size());
        names += end > start ? 1 : 0;
        start = end + 1;
    }
    return names < 2;
}

void CheckStorable(std::string_view site) {
    if (site.empty()) {
        throw ESiteText("The site text is empty");
    }
    if (site.size() > kMaxSiteTextLength) {
        throw ESiteText("The site text is " + std::to_string(site.size()) + " characters long; at most " +
                        std::to_string(kMaxSiteTextLength) + " are allowed");
    }
    // A line break inside the text would turn into a second entry when LoadListFile splits the
    // file again.
    if (std::any_of(site.begin(), site.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; })) {
        throw ESiteText("The site text contains a control character");
    }
    // Browsers send "null" for every opaque origin (sandboxed frames, files):
    // allowing it would allow all of them.
    if (AsciiLower(site) == "null") {
        throw ESiteText("The origin \"null\" names no site");
    }
    if (IsWildcardOverTopLevelName(site)) {
        throw ESiteText("The site \"" + std::string(site) +
                        "\" would admit every site under a top-level name; a wildcard must name a domain "
                        "below it, such as *.example.com");
    }
}

}  // namespace

std::string NotInAllowListMessage(std::string_view endpoint) {
    return "Cannot connect to `" + std::string(endpoint) + "` because it's not in the allow list.";
}

bool IsMacAddress(std::string_view text) {
    constexpr std::size_t kLength = 17;  // six pairs and five colons
    // Slides a window of 17 characters over the text, so an address inside a longer text is found
    // too. In each window positions 2, 5, 8, 11 and 14 must be colons. A text shorter than the
    // window never enters the loop.
    for (std::size_t start = 0; start + kLength <= text.size(); ++start) {
        bool matches = true;
        for (std::size_t i = 0; i < kLength && matches; ++i) {
            const char c = text[start + i];
            matches = i % 3 == 2 ? c == ':' : IsUpperHex(c);
        }
        if (matches) {
            return true;
        }
    }
    return false;
}

TSiteHostPort SplitSiteUrl(std::string_view text) {
    if (text.find_first_of(":/") == std::string_view::npos) {
        return {"", 0};
    }
    std::string_view rest = text;
    if (const auto end = rest.find("://"); end != std::string_view::npos && IsScheme(rest.substr(0, end))) {
        rest.remove_prefix(end + 3);
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
    }
    // Looks for "@" only before the first slash, so one in the path does not cut the host, and
    // takes the last one there because a user part may hold "@" itself.
    if (const auto at = rest.substr(0, rest.find('/')).rfind('@'); at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
    }

    std::string_view host;
    // An IPv6 address holds colons of its own, so its end is the closing bracket: "[::1]:443"
    // gives host "::1" and port 443.
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) {
            throw ESiteUrl("The address in brackets is not closed: " + std::string(text));
        }
        host = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        if (!rest.empty() && rest.front() != ':' && rest.front() != '/') {
            throw ESiteUrl("Unexpected text after the address in brackets: " + std::string(text));
        }
    } else {
        const auto end = rest.find_first_of(":/");
        host = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }

    std::uint32_t port = 0;
    if (rest.starts_with(':')) {
        std::string_view portText = rest.substr(1);
        portText = portText.substr(0, portText.find('/'));
        const bool digitsOnly = !portText.empty() && std::all_of(portText.begin(), portText.end(), [](char c) {
            return c >= '0' && c <= '9';
        });
        // Parsing alone would accept "80x" up to the "x", so the end position is compared as well.
        // An empty port, as in "host:", or a number too large for 32 bits throws too.
        const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (!digitsOnly || ec != std::errc() || end != portText.data() + portText.size()) {
            throw ESiteUrl("'" + std::string(portText) + "' is not a valid port number");
        }
    }
    return {std::string(host), port};
}

std::vector<std::string> SiteCandidates(std::string_view text) {
    // This test must come before the split, which would read "AA:BB:CC:DD:EE:FF" as host "AA" with
    // a malformed port and throw.
    if (IsMacAddress(text)) {
        return {std::string(text)};
    }
    const TSiteHostPort split = SplitSiteUrl(text);
    if (split.host.empty() && split.port == 0) {
        return {AsciiLower(text)};
    }
    return HostCandidates(split);
}

// Example: "Print.example.com" with port 8443 gives "print.example.com:8443",
// "print.example.com:*", "*.example.com:8443", "*.com:8443", "*.example.com:*" and "*.com:*", in
// that order. Without a port the first text is the bare host. The first match decides in
// CheckCandidates, so a change of order changes answers.
std::vector<std::string> HostCandidates(const TSiteHostPort& site) {
    std::string hostPort = site.host;
    if (site.port != 0) {
        hostPort += ":" + std::to_string(site.port);
    }
    hostPort = AsciiLower(hostPort);
    const std::string host = AsciiLower(site.host);

    std::vector<std::string> candidates{hostPort, host + ":*"};
    // A leading dot means an empty first name, and such a host gets no wildcard candidates.
    if (!hostPort.starts_with('.')) {
        for (auto dot = hostPort.find('.'); dot != std::string::npos; dot = hostPort.find('.', dot + 1)) {
            candidates.push_back("*" + hostPort.substr(dot));
        }
    }
    if (!host.starts_with('.')) {
        for (auto dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1)) {
            candidates.push_back("*" + host.substr(dot) + ":*");
        }
    }
    return candidates;
}

int CheckSite(std::string_view text) {
    MigrateSiteLists();
    try {
        return CheckCandidates(SiteCandidates(text));
    } catch (const std::exception&) {
        // A text that is no site: the caller asks or refuses.
    }
    return kSiteUnknown;
}

int CheckSiteHost(const TSiteHostPort& site) {
    std::string_view host = site.host;
    if (host.size() > 1 && host.starts_with('[') && host.ends_with(']')) {
        host = host.substr(1, host.size() - 2);
    }
    // Tested after the brackets are gone, so "[]" counts as empty too.
    if (host.empty()) {
        return kSiteUnknown;
    }
    MigrateSiteLists();
    return CheckCandidates(HostCandidates({std::string(host), site.port}));
}

int CheckDeviceName(std::string_view name) {
    if (name.empty()) {
        return kSiteUnknown;
    }
    MigrateSiteLists();
    return CheckCandidates({AsciiLower(name)});
}

void AddSite(std::string_view site, bool allowed) {
    CheckStorable(site);
    // Entries still under the older file names must not be shadowed by a new list.
    MigrateSiteLists();
    // MigrateSiteLists has released the mutex by now; calling it below the lock would deadlock.
    // The lock then spans reading and writing, so no other addition can slip in between and be
    // lost.
    const fs::path path = ListPath(allowed ? kAllowListFile : kBlockListFile);
    const std::lock_guard lock(ListWriteMutex());
    auto lines = LoadListFile(path);
    lines.emplace_back(site);
    WriteFileAtomically(path, JoinLines(lines));
}

void MigrateSiteLists() {
    const std::lock_guard lock(ListWriteMutex());
    std::error_code error;
    fs::create_directories(GetUserDataDir(), error);
    MigrateList(kOldAllowListFile, kAllowListFile);
    MigrateList(kOldBlockListFile, kBlockListFile);
}

// Blank lines are kept, so a list that is loaded and saved again keeps its layout: "a\r\n\r\nb"
// gives "a", "" and "b". A line break at the very end adds no empty line.
std::vector<std::string> LoadListFile(const fs::path& path) {
    CreateIfMissing(path);
    const std::string text = ReadWholeFile(path);
    std::string_view content = text;
    if (content.starts_with("\xEF\xBB\xBF")) {  // a UTF-8 byte order mark from a Windows editor
        content.remove_prefix(3);
    }
    std::vector<std::string> lines;
    while (!content.empty()) {
        const auto end = content.find_first_of("\r\n");
        lines.emplace_back(content.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        // CR LF counts as one break; otherwise every line of a Windows file would be followed by
        // an empty one.
        const std::size_t breakLength = content.compare(end, 2, "\r\n") == 0 ? 2 : 1;
        content.remove_prefix(end + breakLength);
    }
    return lines;
}

void SaveListFile(const fs::path& path, const std::vector<std::string>& lines) {
    const std::lock_guard lock(ListWriteMutex());
    WriteFileAtomically(path, JoinLines(lines));
}

}  // namespace kalv
