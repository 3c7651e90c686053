/*
 * Gathers Linux helpers: folders named after the product, atomic file replacement, facts about
 * machine and user, elevated launches, and small text and byte conversions. The functions keep no
 * state between calls; they ask the environment, the password database and the kernel anew. Data
 * folders are a base folder joined with a part built from the AppIdentity names, and the file
 * writer takes its temporary names from MakeTempName. Lookups such as the host name answer a
 * failure with an empty value, whereas WriteFileAtomically and MakeTempName throw.
 */
#include "core/AppUtils.h"

#include "core/AppIdentity.h"
#include "core/BuildInfo.h"
#include "core/SpawnAttributes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/core/demangle.hpp>
#include <boost/system/system_error.hpp>
#include <boost/stacktrace.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace kalv {

namespace {

// An unset variable and one set to nothing both come back empty, so callers need only one test.
std::string EnvValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Changes A to Z whatever the locale, so folder names do not depend on the language setting. Bytes
// of multi-byte UTF-8 characters pass through unchanged.
std::string AsciiLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

std::string UpperHex(const unsigned char* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

// Fields of this process's password-database entry; empty when there is none.
struct TPasswdFields {
    std::string name;
    std::string home;
};

TPasswdFields OwnPasswdEntry() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when the system names no limit; 16384 bytes are used then. The strings of
    // the entry point into this buffer, so they are copied before it goes away.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A missing entry is not an error for getpwuid_r: it returns 0 and leaves found null, so both
    // are tested.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return {};
    }
    return {found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
}

// A service started without a login environment may have no HOME; the password
// database still knows the user's home folder.
std::string HomeDir() {
    std::string home = EnvValue("HOME");
    return home.empty() ? OwnPasswdEntry().home : home;
}

std::string_view TrimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

// --- Version and product -------------------------------------------------------

std::string GetAppVersion() {
    return build::kVersion;
}

std::string GetAppVersionShort() {
    const std::string version = GetAppVersion();
    const auto firstDot = version.find('.');
    // Keeps the text before the second dot: "4.12.3" gives "4.12". With fewer than two dots, as in
    // "4.12", the answer is "0.0".
    const auto secondDot = firstDot == std::string::npos ? firstDot : version.find('.', firstDot + 1);
    return secondDot == std::string::npos ? "0.0" : version.substr(0, secondDot);
}

boost::json::object GetClientAppInfo() {
    utsname names{};
    const std::string arch = uname(&names) == 0 ? names.machine : "x86_64";
    boost::json::object info;
    info["version"] = GetAppVersion();
    info["os"] = "Linux";
    info["arch"] = arch;
    return info;
}

bool IsMainProductMode() {
    return ProductName().starts_with("Calvane");
}

bool IsSiblingProductMode() {
    return ProductName().starts_with("Harnwick");
}

// --- Folders -----------------------------------------------------------------------

std::string GetDataSubFolder() {
    // Starts and ends with a slash, so the base folder in front must not end with one. The
    // fallback identity gives "/.shortcompany/kalvdebug/".
    return "/." + AsciiLower(ShortCompanyName()) + "/" + AsciiLower(InternalName()) + "/";
}

std::string GetLocalAppDataDir() {
    // Relative values are to be ignored (XDG base directory rules).
    std::string dataHome = EnvValue("XDG_DATA_HOME");
    if (!dataHome.empty() && dataHome.front() == '/') {
        // GetDataSubFolder brings its own leading slash, so "/data/" is cut to "/data". A plain
        // "/" becomes empty, and the joined path still starts at the root.
        while (!dataHome.empty() && dataHome.back() == '/') {
            dataHome.pop_back();
        }
        return dataHome;
    }
    return HomeDir() + "/.local/share";
}

std::string GetProgramDataDir() {
    return "/var/lib";
}

std::string GetUserDataDir() {
    return GetLocalAppDataDir() + GetDataSubFolder();
}

std::string GetMachineDataDir() {
    return GetProgramDataDir() + GetDataSubFolder();
}

namespace {

// A new file of our own beside path, open for writing; -1 with errno set on
// failure. The kernel gives it the usual mode of a new file (0666 less the
// umask, or the folder's default ACL), as a list or settings file always had.
// The umask is never read by setting it: it is shared by every thread, and a
// file another thread made meanwhile would get the wrong mode.
int CreateFileBeside(const std::filesystem::path& path, std::string& created) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        // The temporary file sits in the target's own folder because rename cannot move a file to
        // another file system.
        created = (path.parent_path() / ("." + path.filename().string() + "." + MakeTempName(""))).string();
        // O_EXCL refuses a name that already exists, so no existing file is opened or overwritten.
        // Only that refusal is worth another random name; other errors, such as a missing folder,
        // return at once. After 16 taken names errno still says EEXIST.
        const int fd = open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

}  // namespace

// Readers of path find either the old content or the complete new one, because the text goes to a
// temporary file that rename puts in place in one step. The order matters: write everything,
// flush, close, rename. A failure on the way removes the temporary file, leaves path as it was and
// throws filesystem_error with the errno of the failed call. A symbolic link at path is itself
// replaced, not the file it points to.
void WriteFileAtomically(const std::filesystem::path& path, std::string_view content) {
    const auto fail = [&](const char* what) {
        throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
    };
    std::string temp;
    const int fd = CreateFileBeside(path, temp);
    if (fd < 0) {
        fail("cannot create a temporary file beside");
    }
    const auto discard = [&](const char* what) {
        // close and unlink may change errno, so the value that explains the failure is kept for
        // the exception.
        const int saved = errno;
        close(fd);
        unlink(temp.c_str());
        errno = saved;
        fail(what);
    };
    // write may take fewer bytes than offered: if it takes 4 of 10, the next call starts at offset
    // 4. A call interrupted before writing is repeated. Empty content skips the loop and leaves an
    // empty file.
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t written = write(fd, content.data() + done, content.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            discard("cannot write the temporary file for");
        }
        done += static_cast<std::size_t>(written);
    }
    // Flushed before the rename, so that after a crash the final name does not stand for content
    // that never reached the disk.
    if (fsync(fd) != 0) {
        discard("cannot flush the temporary file for");
    }
    // close can still report a write error. discard is not used here because it would close the
    // descriptor again, and by then another thread may have been given the same number.
    if (close(fd) != 0) {
        const int saved = errno;
        unlink(temp.c_str());
        errno = saved;
        fail("cannot close the temporary file for");
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        unlink(temp.c_str());
        errno = saved;
        fail("cannot replace");
    }
}

// --- Machine and user ------------------------------------------------------------

std::string GetEnvUserName() {
    std::string name = EnvValue("USER");
    return name.empty() ? OwnPasswdEntry().name : name;
}

std::string GetLocalComputerName() {
    char name[256] = {};
    // The last byte of the zeroed buffer is not offered, so the text stays terminated even if a
    // long name is cut.
    if (gethostname(name, sizeof(name) - 1) != 0) {
        return {};
    }
    return name;
}

std::vector<std::string> GetLocalIPAddresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return addresses;
    }
    // Frees the list on every way out, also when adding an address throws.
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !(entry->ifa_flags & IFF_UP)) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text))) {
            addresses.emplace_back(text);
        }
    }
    return addresses;
}

bool IsUserAdmin() {
    return geteuid() == 0;
}

bool RunElevated(const std::string& program, const std::vector<std::string>& arguments) {
    return RunElevatedVia("pkexec", program, arguments);
}

// The words reach the launcher without a shell, so blanks and quotes in an argument need no
// escaping. The call blocks until the child ends. True says that the program ran, not that it
// succeeded: exit code 1 gives true, an end by a signal gives false.
bool RunElevatedVia(const std::string& launcher, const std::string& program,
                    const std::vector<std::string>& arguments) {
    std::vector<std::string> words{launcher, program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // argv holds pointers into the strings of words, so words must stay unchanged until the spawn.
    // The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    pid_t child = 0;
    const TSpawnAttributes attributes;
    if (posix_spawnp(&child, launcher.c_str(), nullptr, attributes.Get(), argv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    // A signal may interrupt the wait, which is then taken up again. Waiting also collects the
    // child, so it does not remain as a zombie.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    // pkexec answers 126 when the user dismissed the prompt and 127 when not
    // authorised; the spawn itself also ends with 127 when the launcher is missing.
    // Any other end means the program ran, whatever its own result.
    if (!WIFEXITED(status)) {
        return false;
    }
    const int code = WEXITSTATUS(status);
    return code != 126 && code != 127;
}

// Strips blanks and control characters from both ends before hashing, so a trailing newline in the
// file does not change the id. The result is the MD5 digest as 32 upper-case hex digits.
std::string DeviceIdFromMachineId(std::string_view machineId) {
    const auto first = std::find_if(machineId.begin(), machineId.end(),
                                    [](unsigned char c) { return c > ' '; });
    const auto last = std::find_if(machineId.rbegin(), machineId.rend(),
                                   [](unsigned char c) { return c > ' '; }).base();
    // Text of blanks alone puts first at the end and last at the beginning; empty text makes them
    // equal. Either way nothing is left to hash.
    if (first >= last) {
        return std::string(kDeviceIdNotAvailable);
    }
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    if (EVP_Digest(&*first, static_cast<std::size_t>(last - first), digest, &length, EVP_md5(), nullptr) != 1) {
        return std::string(kDeviceIdNotAvailable);
    }
    return UpperHex(digest, length);
}

std::string GetDeviceId() {
    // systemd writes /etc/machine-id; older systems only have the D-Bus copy.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        // A file that cannot be opened reads as empty, which gives the not-available value and
        // moves the search to the next path.
        std::ifstream file(path, std::ios::binary);
        const std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        const std::string id = DeviceIdFromMachineId(content);
        if (id != kDeviceIdNotAvailable) {
            return id;
        }
    }
    return std::string(kDeviceIdNotAvailable);
}

std::string FormatExceptionReport(const std::exception* error) {
    std::string report = "Stacktrace:\r\n\r\n";
    if (error) {
        // typeid of the dereferenced pointer names the exception's actual class rather than
        // std::exception. With a null error the report holds the stack trace alone.
        report += "Exception class: " + boost::core::demangle(typeid(*error).name()) + "\r\n";
        report += "Message: " + std::string(error->what()) + "\r\n";
    }
    // Skip this function's own frame.
    const boost::stacktrace::stacktrace trace(1, static_cast<std::size_t>(-1));
    bool first = true;
    for (const auto& frame : trace) {
        if (!first) {
            report += "\r\n";
        }
        report += boost::stacktrace::to_string(frame);
        first = false;
    }
    return report;
}

// --- Small conversions ---------------------------------------------------------------

std::string MessageForPage(const std::exception& error) {
    std::string text = error.what();
    const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
    if (system == nullptr) return text;
    // what() is the context, ": " and the code's what(): its message and,
    // in brackets, the category, the value and where it was raised.
    const std::string located = system->code().what();
    // Only an exact match at the end is replaced: "connect: Connection refused [system:111 at
    // ...]" becomes "connect: Connection refused", and a text that ends otherwise is kept.
    if (text.ends_with(located)) text.replace(text.size() - located.size(), located.size(), system->code().message());
    return text;
}

// Wants four decimal parts from 0 to 255 and allows blanks around each. The fourth part is all
// that remains, so "1.2.3.4.5" fails on the dot in "4.5", and "1.2.3" fails because nothing is
// left for it.
bool IsIPv4Address(std::string_view text) {
    std::string_view rest = text;
    for (int index = 0; index < 4; ++index) {
        std::string_view part = rest;
        if (index < 3) {
            const auto dot = rest.find('.');
            part = rest.substr(0, dot);
            rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        }
        part = TrimBlanks(part);
        if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // A long run of digits can overflow value; from_chars reports that through ec.
        if (ec != std::errc() || value > 255) {
            return false;
        }
    }
    return true;
}

std::string GetRequestPath(std::string_view uri) {
    if (uri.starts_with('/')) {
        return std::string(uri);
    }
    std::string_view rest = uri.substr(0, uri.find_first_of("?#"));
    const auto scheme = rest.find("://");
    if (scheme != std::string_view::npos && rest.substr(0, scheme).find('/') == std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
        const auto slash = rest.find('/');
        return slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    }
    // Without a scheme the text is a page name, not a host.
    return "/" + std::string(rest);
}

std::string BoolToLowerStr(bool value) {
    return value ? "true" : "false";
}

// Lowest byte first on any machine, as the bytes come from shifts and not from memory. 258 gives
// 02 01 and six zero bytes; -1 gives eight FF bytes.
std::array<std::uint8_t, 8> Int64ToBytesLE(std::int64_t value) {
    const auto bits = static_cast<std::uint64_t>(value);
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    return bytes;
}

// A span that is not 4 bytes long gives 0, the same answer as four zero bytes. 78 56 34 12 gives
// 0x12345678.
std::uint32_t BytesToUInt32LE(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 4) {
        return 0;
    }
    // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would run
    // into the sign bit.
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::string MakeTempName(std::string_view prefix) {
    unsigned char id[16] = {};
    if (RAND_bytes(id, sizeof(id)) != 1) {
        throw std::runtime_error("cannot make a random name: no random bytes");
    }
    // Shaped as a version-4 GUID so that the digits look like the ones the
    // names have always carried.
    id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);
    id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);
    // Six bits are fixed by now, which leaves 122 random ones. An empty prefix becomes "tmp", so
    // CreateFileBeside turns "list.txt" into ".list.txt.tmp" and 32 hex digits.
    return std::string(prefix.empty() ? "tmp" : prefix) + UpperHex(id, sizeof(id));
}

std::vector<std::uint8_t> StreamToBytes(std::istream& stream) {
    // Reading starts at the beginning wherever the caller left the stream. The flags are cleared
    // first because seekg does nothing on a stream in a failed state.
    stream.clear();
    stream.seekg(0, std::ios::beg);
    std::vector<std::uint8_t> bytes;
    char chunk[65536];
    // A short last chunk makes read fail, yet gcount still tells how much arrived: 70000 bytes
    // come as 65536 and then 4464.
    while (stream.read(chunk, sizeof(chunk)) || stream.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + stream.gcount());
    }
    return bytes;
}

// Copies well-formed UTF-8 and puts U+FFFD in place of each broken piece, so the result is valid
// UTF-8 whatever the input. A lead byte decides the sequence length and the range of the second
// byte; a length of 0 marks a byte that cannot start a character.
std::string DecodeUtf8(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the second byte's range
        if (lead < 0x80) length = 1;
        else if (lead >= 0xC2 && lead <= 0xDF) length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;        // no overlong forms
            if (lead == 0xED) high = 0x9F;       // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;       // nothing above U+10FFFF
        }
        // Counts the bytes that fit so far, the lead included. For E2 82 41 it stops at 2 of 3:
        // one replacement stands for E2 82, and 41 is then read as the letter A.
        std::size_t valid = length ? 1 : 0;
        while (valid > 0 && valid < length && i + valid < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i + valid]);
            if (next < (valid == 1 ? low : 0x80) || next > (valid == 1 ? high : 0xBF)) break;
            ++valid;
        }
        if (length && valid == length) {
            text.append(bytes.substr(i, length));
            i += length;
        } else {
            text.append(kReplacement);
            // A byte such as FF has a count of 0, so at least one byte is skipped; otherwise the
            // loop would never end.
            i += std::max<std::size_t>(valid, 1);
        }
    }
    return text;
}

}  // namespace kalv
