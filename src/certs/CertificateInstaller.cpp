/*
 * Drives outside tools and file edits to make browsers trust one certificate authority.
 * InstallInStores is the hub: it pairs a check of whether a store holds the authority with an
 * install function, runs the pairs one after another and gathers their failures into one
 * ECertificateInstall. The NSS and system stores are changed by running certutil and the update
 * command through RunProgram, while the Firefox policy is edited as JSON in memory and then
 * written back. No state is kept between calls: what is installed is read from the stores
 * themselves. The authority's common name doubles as its NSS nickname, which ties together the
 * check, the install and the removal of earlier authorities.
 */
#include "certs/CertificateInstaller.h"

#include "core/AppIdentity.h"
#include "core/AppUtils.h"
#include "core/SpawnAttributes.h"
#include "server/OpenSslUtils.h"

#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

extern char** environ;

namespace fs = std::filesystem;
namespace json = boost::json;

namespace kalv::server {
namespace {

// Tells apart a program that never ran (started false, output holds the system's error text) from
// one that ran and failed (started true, exitCode not 0). Callers must look at started first.
struct TProgramResult {
    bool started = false;
    int exitCode = -1;  // -1 when the program did not end normally
    std::string output; // standard output and error together
};

// Runs the program from PATH with exactly these arguments (no shell), input
// from /dev/null, and waits for it.
TProgramResult RunProgram(const std::vector<std::string>& words) {
    TProgramResult result;
    int pipeEnds[2];
    // O_CLOEXEC keeps both pipe ends out of the new program; the copies that dup2 makes below do
    // not carry the flag and stay open there.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        result.output = std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
    // argv needs writable char pointers and words is const, so the pointers go into copies, which
    // must stay unchanged until the spawn call. The list needs at least the program name, since
    // argv[0] is what gets looked up in PATH.
    std::vector<std::string> copies = words;
    std::vector<char*> argv;
    for (auto& word : copies) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    const TSpawnAttributes attributes;
    // posix_spawnp returns the error number instead of setting errno, so the failure text below is
    // built from spawnError.
    const int spawnError = posix_spawnp(&child, argv[0], &actions, attributes.Get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end before reading. While it stays open the read loop
    // would never see the end of the output and would wait forever.
    close(pipeEnds[1]);
    if (spawnError != 0) {
        close(pipeEnds[0]);
        result.output = std::strerror(spawnError);
        return result;
    }
    result.started = true;
    char buffer[4096];
    // The output is drained before waitpid. The other order could hang: a program that fills the
    // pipe blocks in its write and never exits. A signal during read is no end of output, so EINTR
    // repeats the call.
    for (;;) {
        const ssize_t count = read(pipeEnds[0], buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(count));
    }
    close(pipeEnds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        // started is already true here and exitCode still -1, so RunChecked takes a failed wait
        // for a failed command.
        if (errno != EINTR) return result;
    }
    // A program killed by a signal has no exit code and keeps -1.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

std::string Trim(std::string_view text) {
    // The parameter is unsigned char because isspace is undefined for negative values, which a
    // plain char beyond ASCII can have.
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// For messages alone: the words are joined with single blanks and without quotes, so a word that
// contains blanks can't be told from two words.
std::string CommandText(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

// The command and why it did not succeed, for ECertificateInstall.
std::string FailureText(const std::vector<std::string>& words, const TProgramResult& result) {
    // With words {"certutil", "-N"}, exit code 255 and output "bad\n" the text becomes "certutil
    // -N: failed with exit code 255: bad". Output is cut after 400 bytes so that a talkative tool
    // doesn't flood the log.
    std::string message = CommandText(words);
    if (!result.started) return message + ": cannot be started: " + result.output;
    message += ": failed with exit code " + std::to_string(result.exitCode);
    const std::string output = Trim(result.output);
    if (!output.empty()) message += ": " + output.substr(0, 400);
    return message;
}

// Runs the command and raises ECertificateInstall unless it ends with 0.
std::string RunChecked(const std::vector<std::string>& words) {
    // Returns what the program printed, which InstallCAInNssDatabase parses for the nicknames. A
    // caller that must treat a nonzero exit code as an answer, as NssDatabaseHolds does, uses
    // RunProgram directly.
    const TProgramResult result = RunProgram(words);
    if (result.started && result.exitCode == 0) return result.output;
    throw ECertificateInstall(FailureText(words, result));
}

// The whole file, or nothing when it cannot be read.
std::optional<std::string> ReadWholeFile(const fs::path& path) {
    // An empty file gives an empty string, not nullopt. FirefoxPoliciesInstall and
    // InstallCAInFirefoxPolicies depend on this difference.
    std::ifstream file{path, std::ios::binary};
    if (!file) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string CommonName(const X509& certificate) {
    const X509_NAME* subject = X509_get_subject_name(&certificate);
    // The search starts after index -1, that is at the first entry, so of several common names the
    // first one counts.
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) return {};
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    // OpenSSL allocates the UTF-8 text, and it has to go back through OPENSSL_free once copied. A
    // negative length means the conversion failed, which is reported like a missing name: as an
    // empty string.
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) return {};
    std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return name;
}

// Must stay equal to the fixed beginning of the names MakeCAName builds. If the two drift apart,
// InstallCAInNssDatabase no longer recognizes earlier authorities and leaves them trusted.
std::string OurNicknamePrefix() { return ProductName() + " CA Root - "; }

// The nickname the NSS databases hold the authority under: its subject name.
std::string NssNickname(const X509& authority) {
    std::string nickname = CommonName(authority);
    return nickname.empty() ? MakeCAName() : nickname;
}

// The "sql:" prefix makes NSS use the SQLite format, whose certificate file is cert9.db.
std::string NssDatabaseName(const fs::path& databaseDir) { return "sql:" + databaseDir.string(); }

bool HasNssDatabase(const fs::path& databaseDir) {
    // With the error_code form of exists, a folder that can't be examined counts as having no
    // database instead of raising an exception.
    std::error_code ec;
    // An older database (cert8.db) is upgraded by NSS itself on first use.
    return fs::exists(databaseDir / "cert9.db", ec) || fs::exists(databaseDir / "cert8.db", ec);
}

// One certutil run. Raises ECertificateInstall when certutil cannot be started.
bool NssDatabaseHolds(const X509& authority, const fs::path& databaseDir, const std::string& certutil) {
    // Without this test certutil would be started for a folder that holds nothing to list.
    if (!HasNssDatabase(databaseDir)) return false;
    const std::vector<std::string> words = {certutil, "-L", "-d", NssDatabaseName(databaseDir),
                                            "-n", NssNickname(authority)};
    const TProgramResult result = RunProgram(words);
    if (!result.started) throw ECertificateInstall(FailureText(words, result));
    // A nonzero exit code means not held, whatever its reason, so the caller goes on to install.
    // Only the nickname is compared; that is enough to notice a renewal, because MakeCAName gives
    // a new authority a new random ending.
    return result.exitCode == 0;
}

// A private copy of the certificate for certutil to read, removed with the object.
class TCertificateFile {
public:
    explicit TCertificateFile(const X509& certificate) {
        std::string name = (fs::temp_directory_path() / "kalvcaXXXXXX").string();
        // mkostemp fills in the six X characters in place, hence the writable data(), and creates
        // the file with access for its owner only.
        const int fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) throw ECertificateInstall(std::string("Cannot create a temporary file: ") + std::strerror(errno));
        path_ = name;
        // certutil -A reads DER unless told otherwise, so the binary form is written, not PEM.
        const std::string der = CertificateToDer(certificate);
        const bool written = write(fd, der.data(), der.size()) == static_cast<ssize_t>(der.size());
        close(fd);
        if (!written) throw ECertificateInstall("Cannot write the temporary file " + path_.string());
    }
    ~TCertificateFile() {
        std::error_code ec;
        fs::remove(path_, ec);
    }
    // A copy would remove the same file a second time, possibly while certutil still needs it.
    TCertificateFile(const TCertificateFile&) = delete;
    TCertificateFile& operator=(const TCertificateFile&) = delete;
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// The local date as eight digits, year first, used in the name of a policy backup. The buffer of
// 16 leaves room for them and the closing null.
std::string TodayText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

json::object& ObjectMember(json::object& parent, std::string_view name, std::string_view path) {
    // operator[] adds a null member when the name is missing, so an absent member and a literal
    // null both become an empty object. The reference returned points into the caller's document,
    // which lets AddCertificateToPolicies chain two calls and edit in place. The path argument
    // serves the error text alone.
    json::value& member = parent[name];
    if (member.is_null()) member = json::object();
    if (!member.is_object()) throw ECertificateInstall(std::string(path) + " is not a JSON object");
    return member.as_object();
}

// The stem drops the last extension: a file name "a_ca.cer" gives "a_ca.crt" in systemCADir.
fs::path SystemStoreFile(const TTrustStores& stores) {
    // update-ca-certificates reads only PEM files ending in ".crt"; one fixed
    // name, so a new authority replaces the one before it.
    return stores.systemCADir / (fs::path(GetCAFileName()).stem().string() + ".crt");
}

bool SystemStoreHolds(const X509& authority, const TTrustStores& stores) {
    // A missing file is nullopt, which is unequal to every string, so it counts as not held. The
    // comparison is byte for byte: a renewed authority differs and gets installed.
    return ReadWholeFile(SystemStoreFile(stores)) == CertificateToPem(authority);
}

void InstallCAInSystemStore(const X509& authority, const TTrustStores& stores) {
    const fs::path file = SystemStoreFile(stores);
    try {
        fs::create_directories(stores.systemCADir);
        // The file has to be in place before the update command runs, since that command collects
        // what it finds in the folder.
        WriteFileAtomically(file, CertificateToPem(authority));
    } catch (const std::exception& error) {
        throw ECertificateInstall("Cannot write " + file.string() + ": " + error.what());
    }
    try {
        RunChecked(stores.updateCACommand);
    } catch (const ECertificateInstall&) {
        // The file alone would make SystemStoreHolds true at the next start,
        // and the update would never be tried again.
        std::error_code ec;
        // An error from the removal goes to ec and is dropped, so the exception rethrown below is
        // still the one about the update command.
        fs::remove(file, ec);
        throw;
    }
    spdlog::info("Certificates: installed the certificate authority in the system store ({})", file.string());
}

// Whether the policy file has Firefox install caFile.
bool FirefoxPoliciesInstall(const fs::path& policiesFile, const fs::path& caFile) {
    const std::optional<std::string> content = ReadWholeFile(policiesFile);
    // Missing, unreadable or malformed files all answer false. InstallCAInFirefoxPolicies then
    // runs and either repairs the file or reports why it can't.
    if (!content) return false;
    boost::system::error_code ec;
    const json::value document = json::parse(*content, ec);
    if (ec) return false;
    // find_pointer gives null when a member on the way is missing or has the wrong kind, so no
    // separate checks are needed for "policies" and "Certificates".
    const json::value* install = document.find_pointer("/policies/Certificates/Install", ec);
    const json::array* files = install != nullptr ? install->if_array() : nullptr;
    // Entries are compared as JSON strings, exactly as written: another spelling of the same path
    // doesn't match.
    const json::value wanted = json::string(caFile.string());
    return files != nullptr && std::find(files->begin(), files->end(), wanted) != files->end();
}

enum class EStores { All, OnlyMissing };

// With EStores::OnlyMissing a store that already holds the authority is left alone.
void InstallInStores(const X509& authority, const fs::path& caCopyFile, const TTrustStores& stores,
                     EStores which) {
    std::vector<std::string> failures;
    // Each store on its own: a failure is noted and the next store still tried.
    const auto attempt = [&failures, which](const auto& holds, const auto& install) {
        try {
            // With EStores::All the check is skipped by the short circuit and costs no certutil
            // run. The check sits inside the try as well, so a certutil that can't be started is
            // noted like a failed install.
            if (which == EStores::All || !holds()) install();
        } catch (const std::exception& error) {
            spdlog::error("Certificates: {}", error.what());
            failures.emplace_back(error.what());
        }
    };
    if (stores.machineWide) {
        attempt([&] { return SystemStoreHolds(authority, stores); },
                [&] { InstallCAInSystemStore(authority, stores); });
        if (!stores.firefoxPoliciesFile.empty()) {
            attempt([&] { return FirefoxPoliciesInstall(stores.firefoxPoliciesFile, caCopyFile); },
                    [&] { InstallCAInFirefoxPolicies(stores.firefoxPoliciesFile, caCopyFile); });
        }
    }
    if (!stores.homeDir.empty()) {
        // The shared database is listed whether it exists or not, and InstallCAInNssDatabase
        // creates it when missing. Firefox profiles come from FindFirefoxProfiles, which gives
        // existing folders only.
        std::vector<fs::path> databases = {stores.homeDir / ".pki/nssdb"};
        for (const fs::path& profile : FindFirefoxProfiles(stores.homeDir, stores.configDir)) {
            databases.push_back(profile);
        }
        for (const fs::path& database : databases) {
            attempt([&] { return NssDatabaseHolds(authority, database, stores.certutil); },
                    [&] { InstallCAInNssDatabase(authority, database, stores.certutil); });
        }
    }
    // Reached after every store had its turn. With two failures the message is the heading plus
    // two lines, one for each.
    if (failures.empty()) return;
    std::string message = "The certificate authority could not be installed everywhere:";
    for (const auto& failure : failures) message += "\n" + failure;
    throw ECertificateInstall(message);
}

}  // namespace

TTrustStores SystemTrustStores() {
    TTrustStores stores;
    const char* home = std::getenv("HOME");
    // Without HOME the path stays empty, and InstallInStores then skips the NSS databases
    // altogether.
    stores.homeDir = home != nullptr ? fs::path(home) : fs::path();
    // Relative values are to be ignored (XDG base directory rules).
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome != nullptr && configHome[0] == '/') stores.configDir = configHome;
    stores.machineWide = IsUserAdmin();
    // One existing folder is enough to take Firefox as installed. Whichever it is, the policy goes
    // to the same file under /etc/firefox.
    for (const char* folder : {"/etc/firefox", "/usr/lib/firefox-esr", "/usr/lib/firefox", "/opt/firefox", "/snap/firefox"}) {
        std::error_code ec;
        if (fs::exists(folder, ec)) {
            stores.firefoxPoliciesFile = "/etc/firefox/policies/policies.json";
            break;
        }
    }
    return stores;
}

std::vector<fs::path> ReadFirefoxProfiles(const fs::path& iniFile) {
    std::vector<fs::path> profiles;
    std::ifstream file(iniFile);
    if (!file) return profiles;
    std::string path;
    bool relative = true;
    // Closes the entry read so far and resets both values for the next. Sections without a Path
    // key leave path empty and add nothing, so the state can't leak from one section into another.
    const auto addEntry = [&] {
        if (!path.empty()) profiles.push_back(relative ? iniFile.parent_path() / path : fs::path(path));
        path.clear();
        relative = true;
    };
    std::string line;
    while (std::getline(file, line)) {
        line = Trim(line);
        if (line.starts_with("[")) {
            // An entry is stored when the next section starts, not when its Path is read, because
            // IsRelative may come before or after Path.
            addEntry();
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        const std::string key = AsciiLower(Trim(line.substr(0, equals)));
        const std::string value = Trim(line.substr(equals + 1));
        if (key == "path") path = value;
        if (key == "isrelative") relative = value == "1";
    }
    // The last section has no header after it and would be lost without this call. In folder
    // /h/ff, the lines "[Profile0]", "IsRelative=1", "Path=ab.default" give /h/ff/ab.default here.
    addEntry();
    return profiles;
}

std::vector<fs::path> FindFirefoxProfiles(const fs::path& homeDir, const fs::path& configDir) {
    std::vector<fs::path> folders;
    if (homeDir.empty()) return folders;
    const fs::path config = configDir.empty() ? homeDir / ".config" : configDir;
    const fs::path flatpak = homeDir / ".var/app/org.mozilla.firefox";
    const fs::path roots[] = {homeDir / ".mozilla/firefox", config / "mozilla/firefox",
                              homeDir / "snap/firefox/common/.mozilla/firefox", flatpak / ".mozilla/firefox",
                              flatpak / "config/mozilla/firefox"};
    std::set<fs::path> seen;
    for (const fs::path& root : roots) {
        for (const fs::path& profile : ReadFirefoxProfiles(root / "profiles.ini")) {
            std::error_code ec;
            if (!fs::is_directory(profile, ec)) continue;
            // The resolved path serves only to recognize duplicates; the list keeps the path as it
            // was found. If resolving fails, the unresolved path stands in for it.
            const fs::path canonical = fs::weakly_canonical(profile, ec);
            if (seen.insert(ec ? profile : canonical).second) folders.push_back(profile);
        }
    }
    return folders;
}

std::vector<std::string> ParseNssNicknames(std::string_view listing) {
    // Each certificate line is the nickname, blanks, and the trust flags
    // ("C,,", "CT,C,C"); the heading lines hold no such flags.
    std::vector<std::string> nicknames;
    std::istringstream lines{std::string(listing)};
    std::string line;
    while (std::getline(lines, line)) {
        line = Trim(line);
        // The flags are the last word of the trimmed line, so a nickname may contain blanks: "My
        // CA Root   C,," splits into "My CA Root" and "C,,".
        const std::size_t blank = line.find_last_of(" \t");
        if (blank == std::string::npos) continue;
        const std::string flags = line.substr(blank + 1);
        // Two commas alone would also accept the heading word "SSL,S/MIME,JAR/XPI"; the test for
        // letters rejects it because of the slashes.
        const bool isTrust = std::count(flags.begin(), flags.end(), ',') == 2 &&
                             std::all_of(flags.begin(), flags.end(), [](unsigned char c) {
                                 return c == ',' || std::isalpha(c);
                             });
        if (isTrust) nicknames.push_back(Trim(line.substr(0, blank)));
    }
    return nicknames;
}

std::string AddCertificateToPolicies(std::string_view policiesJson, std::string_view caFile) {
    boost::system::error_code ec;
    json::value document = json::parse(policiesJson, ec);
    if (ec || !document.is_object()) throw ECertificateInstall("the policy file is not a JSON object");
    json::object& certificates =
        ObjectMember(ObjectMember(document.as_object(), "policies", "policies"), "Certificates", "policies.Certificates");
    json::value& install = certificates["Install"];
    if (install.is_null()) install = json::array();
    if (!install.is_array()) throw ECertificateInstall("policies.Certificates.Install is not a JSON array");
    json::array& files = install.as_array();
    const json::string wanted(caFile);
    // The path is appended only when absent, so repeated installs don't lengthen the list.
    // Starting from "{}" with "/x/ca.cer" the result is
    // {"policies":{"Certificates":{"Install":["/x/ca.cer"]}}}.
    if (std::find(files.begin(), files.end(), json::value(wanted)) == files.end()) files.push_back(wanted);
    return json::serialize(document);
}

void InstallCAInFirefoxPolicies(const fs::path& policiesFile, const fs::path& caFile) {
    try {
        fs::create_directories(policiesFile.parent_path());
        std::string content = "{}";
        // A file that is there but can't be read must not pass for a missing one, or the settings
        // in it would be overwritten by a fresh document.
        if (const std::optional<std::string> existing = ReadWholeFile(policiesFile)) {
            content = *existing;
        } else if (fs::exists(policiesFile)) {
            throw ECertificateInstall("cannot read " + policiesFile.string());
        }
        boost::system::error_code ec;
        const json::value parsed = json::parse(content, ec);
        if (ec || !parsed.is_object()) {
            const fs::path backup = policiesFile.string() + "." + TodayText() + ".bak";
            // The backup comes before the replacement: if it can't be written, the exception
            // leaves the policy file as it was. An empty file takes this way too, as it doesn't
            // parse.
            WriteFileAtomically(backup, content);
            spdlog::warn("Certificates: {} is not a JSON object; kept as {}", policiesFile.string(), backup.string());
            content = "{}";
        }
        // The new text is complete before writing starts. A member of the wrong type makes
        // AddCertificateToPolicies throw first, so the file on disk stays unchanged.
        WriteFileAtomically(policiesFile, AddCertificateToPolicies(content, caFile.string()));
        spdlog::info("Certificates: Firefox policy {} installs {}", policiesFile.string(), caFile.string());
    } catch (const std::exception& error) {
        throw ECertificateInstall(std::string(kFirefoxPoliciesError) + error.what());
    }
}

void InstallCAInNssDatabase(const X509& authority, const fs::path& databaseDir, const std::string& certutil) {
    const std::string database = NssDatabaseName(databaseDir);
    if (!HasNssDatabase(databaseDir)) {
        std::error_code ec;
        // create_directories returns false for a folder that was already there, and its
        // permissions are then left as the user has them.
        const bool created = fs::create_directories(databaseDir, ec);
        if (ec) throw ECertificateInstall("Cannot create " + databaseDir.string() + ": " + ec.message());
        // Like the folder a browser makes for its keys: the user's only.
        if (created) fs::permissions(databaseDir, fs::perms::owner_all, ec);
        // The new database gets no password; certutil could not ask for one, because RunProgram
        // connects its input to /dev/null.
        RunChecked({certutil, "-N", "-d", database, "--empty-password"});
    }
    const std::string nickname = NssNickname(authority);
    const TCertificateFile file(authority);
    // In "C,," the first field trusts the authority to issue server certificates; the empty fields
    // give no trust for mail and code signing. The temporary file has to live until this command
    // ends.
    RunChecked({certutil, "-A", "-d", database, "-t", "C,,", "-n", nickname, "-i", file.Path().string()});
    // Only after the new authority is in: a failure above leaves the old one.
    const std::string prefix = OurNicknamePrefix();
    for (const std::string& old : ParseNssNicknames(RunChecked({certutil, "-L", "-d", database}))) {
        // The prefix keeps the user's own certificates out of the removal, and the second test
        // spares the authority just added, which is in the listing too.
        if (old.starts_with(prefix) && old != nickname) RunChecked({certutil, "-D", "-d", database, "-n", old});
    }
    spdlog::info("Certificates: installed the certificate authority \"{}\" in {}", nickname, database);
}

void InstallCA(const X509& authority, const fs::path& caCopyFile, const TTrustStores& stores) {
    InstallInStores(authority, caCopyFile, stores, EStores::All);
}

void EnsureCAInstalled(const X509& authority, const fs::path& caCopyFile, const TTrustStores& stores) {
    InstallInStores(authority, caCopyFile, stores, EStores::OnlyMissing);
}

void InstallCertificates(TLocalCertificates& certificates, const TTrustStores& stores) {
    // Loading comes first because it also refreshes the copy file that the Firefox policy will
    // point at. Only the certificate is handed on; the private key stays here.
    const TCertificateWithKey authority = certificates.getCertificateStorage();
    InstallCA(*authority.certificate, certificates.Options().caCopyFilePath, stores);
}

void InstallCertificates() {
    TLocalCertificates certificates(SystemCertificateOptions());
    InstallCertificates(certificates, SystemTrustStores());
}

}  // namespace kalv::server
