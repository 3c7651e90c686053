// The user's allowed and blocked sites and devices, and the check of a site
// against them. The lists are plain text files, one entry a line, in the
// per-user data folder; they are read afresh on every check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kalv {

inline constexpr std::string_view kAllowListFile = "allow_list";
inline constexpr std::string_view kBlockListFile = "block_list";
// Older names of the two lists, read only to carry their entries over.
inline constexpr std::string_view kOldAllowListFile = "white_list";
inline constexpr std::string_view kOldBlockListFile = "black_list";

inline constexpr int kSiteUnknown = 0;
inline constexpr int kSiteAllowed = 1;
inline constexpr int kSiteBlocked = 2;

// The longest site text AddSite stores. Host names end at 253 characters, so
// any origin or host and port fits; longer texts only slow every later check.
inline constexpr std::size_t kMaxSiteTextLength = 300;

// A site text that cannot be split into host and port.
class ESiteUrl : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A site text that AddSite will not store.
class ESiteText : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct TSiteHostPort {
    std::string host;    // empty when the text names no host
    std::uint32_t port;  // 0 when the text has none
};

// Splits an origin, URL or "host:port" text. A text without ":" and "/" (a
// single name such as "null" or a device name) is a page name: no host.
// Throws ESiteUrl when a port is not a decimal number.
TSiteHostPort SplitSiteUrl(std::string_view text);

// The list entries that decide about the text, most specific first.
// Throws ESiteUrl like SplitSiteUrl.
std::vector<std::string> SiteCandidates(std::string_view text);

// The candidates of a host and port already split (port 0: none named).
std::vector<std::string> HostCandidates(const TSiteHostPort& site);

// kSiteUnknown, kSiteAllowed or kSiteBlocked; the first candidate found in a
// list decides, the allowed list before the blocked one. A list that cannot be
// read or a text that cannot be split gives kSiteUnknown.
int CheckSite(std::string_view text);
// The same for a host and port that a caller has parsed itself, so that what
// is checked is exactly what it connects to. A host in brackets is taken
// without them; an empty host gives kSiteUnknown.
int CheckSiteHost(const TSiteHostPort& site);

// The same for a device name (a camera's, such as "Integrated Camera:
// Integrated C"): matched whole, without regard to letter case, and never
// read as a URL, whatever ":" or "/" it holds.
int CheckDeviceName(std::string_view name);

// The refusal of a connection the allowed list does not admit, naming the
// endpoint as an entry that would admit it ("host:port", or "host").
std::string NotInAllowListMessage(std::string_view endpoint);

// Appends the site, as typed, to the allowed or blocked list. Throws ESiteText
// for an empty text, a text with a control character, the opaque origin
// "null", a text longer than kMaxSiteTextLength, or a wildcard that would admit
// every site under a top-level name ("*", "*.com", "*.com:*"); and
// std::filesystem::filesystem_error when the list cannot be written.
void AddSite(std::string_view site, bool allowed);

// Copies the lists under their older names to the current names when only the
// older ones exist, then creates missing lists empty. Reports nothing.
void MigrateSiteLists();

// The lines of a list file (CR LF, LF or CR line ends); creates the file empty,
// with its folder, when it is missing.
std::vector<std::string> LoadListFile(const std::filesystem::path& path);

// Writes the lines, each ended by CR LF, replacing the file atomically. Writers
// in this process are serialised with AddSite.
void SaveListFile(const std::filesystem::path& path, const std::vector<std::string>& lines);

// True when the text holds, anywhere, six pairs of upper-case hex digits
// joined by colons.
bool IsMacAddress(std::string_view text);

}  // namespace kalv
