/*
 * Creates, stores, loads and renews the local certificate authority and issues the server
 * certificate signed by it. The authority lives with its private key in a PKCS#12 vault, and a
 * plain copy of its certificate is kept beside it for installing. LoadOrCreate is the full path:
 * getCertificateStorage loads the vault, making or renewing it within two attempts, and
 * GenerateServerCertificate then issues a new server certificate on each call. Rights, elevation
 * and local addresses are reached through functions in TCertificateOptions, which
 * SystemCertificateOptions fills for the running system. The member newAuthority_ records along
 * the way that the authority may have changed, and LoadOrCreate hands it to its caller.
 */
#include "certs/LocalCertificates.h"

#include "core/AppIdentity.h"
#include "core/AppUtils.h"
#include "core/ConfigManager.h"
#include "core/SiteLists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

namespace kalv::server {

namespace fs = std::filesystem;

namespace {

// The default value of the VaultPassword setting. Vaults made under one value
// open only with that value, so it must not change between releases.
inline constexpr std::string_view kDefaultVaultPassword = "r7Qe!Vt2#kZp9Lw%M4xN8cJ&bH3sYd6F";

inline constexpr std::string_view kCACopyFailed = "Could not create the CA certificate copy.";
inline constexpr std::string_view kVaultCreateFailed = "Could not create the certificates vault.";
// The texts with %s go through Format, which puts the path in its place.
inline constexpr std::string_view kVaultMissing = "The specified Certificate Storage file path `%s` does not exist!";
inline constexpr std::string_view kVaultUnreadable = "Could not open the Certificate Storage file path `%s`";
inline constexpr std::string_view kVaultInvalid =
    "The specified Certificate Storage file path `%s` is not valid. Verify the file is PFX format and the "
    "specified password is correct.";
inline constexpr std::string_view kVaultStillInvalid =
    "The Certificate Storage file `%s` could not be loaded even after recreation. Please run the certificates "
    "reconfiguration in admin mode.";
inline constexpr std::string_view kDeleteFailed =
    "Could not delete file \"%s\" even with elevated privileges. The file may be locked by another process or "
    "protected by the operating system. Please close any application that might be using it and retry.";
// One pass to find a problem and repair it, and a second to load the result. Checks of attempt
// against this limit keep a repair that doesn't help from repeating endlessly.
inline constexpr int kMaxAttempts = 2;
inline constexpr std::time_t kSecondsPerDay = 24 * 60 * 60;
inline constexpr unsigned kRsaBits = 2048;

// The pattern must contain %s: without it find returns npos and replace throws std::out_of_range.
// The path is inserted as it is, so a %s inside it has no effect.
std::string Format(std::string_view pattern, const fs::path& path) {
    std::string text(pattern);
    text.replace(text.find("%s"), 2, path.string());
    return text;
}

std::string AsciiLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string TrimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    // For " ab " first is 1 and last is 2, so two characters are taken.
    return std::string(text.substr(first, last - first + 1));
}

// WriteFileAtomically for a file that holds a private key: the content exists
// only in a file of mode 0600, from the temporary file on.
void WritePrivateFileAtomically(const fs::path& path, std::string_view content) {
    // The temporary file is made in the target's own folder because rename replaces a file
    // atomically only within one file system.
    std::string pattern = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "mkstemp " + pattern);
    const auto fail = [&](const char* what) {
        // close and unlink may change errno, so it is saved before the clean-up. The lambda always
        // throws, which is why the calls below need no return after them.
        const int error = errno;
        close(fd);
        unlink(pattern.c_str());
        throw std::system_error(error, std::generic_category(), std::string(what) + " " + pattern);
    };
    // The mode is set before the first byte is written, so the key is at no time in a file that
    // others can read.
    if (fchmod(fd, 0600) != 0) fail("fchmod");
    for (std::size_t written = 0; written < content.size();) {
        const ssize_t n = write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // write may take less than asked: of 3000 bytes it may store 2000, and the next round
        // starts at offset 2000. A result of 0 is treated as failure, since repeating it might
        // never make progress.
        if (n <= 0) fail("write");
        written += static_cast<std::size_t>(n);
    }
    // The content must be on disk before the rename. Otherwise a crash could leave the final name
    // pointing at an incomplete vault, with the old one gone.
    if (fsync(fd) != 0) fail("fsync");
    // This doesn't go through fail, which would close the descriptor a second time.
    if (close(fd) != 0) {
        const int error = errno;
        unlink(pattern.c_str());
        throw std::system_error(error, std::generic_category(), "close " + pattern);
    }
    if (std::rename(pattern.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(pattern.c_str());
        throw std::system_error(error, std::generic_category(), "rename to " + path.string());
    }
    // The rename itself reaches the disk only with the folder.
    if (const int dir = open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        fsync(dir);
        close(dir);
    }
}

std::optional<std::string> ReadWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // nullopt means that the file couldn't be opened or that reading broke off, so
    // getCertificateStorage can tell an unreadable vault from one with invalid content.
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return content.str();
}

// A DNS name travels as an IA5String: plain ASCII without blanks or controls.
bool IsUsableDnsName(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// Asks whether the folder could be written or created. It climbs to the nearest ancestor that
// exists and tests that one: for /a/b/c with only /a present, the answer is whether /a is a
// writable folder. A plain file in that place gives false.
bool CanWriteFolder(fs::path folder) {
    std::error_code ec;
    while (!folder.empty() && !fs::exists(folder, ec)) {
        // The root is its own parent, so the climb has to stop there or it would never end.
        if (folder == folder.parent_path()) break;
        folder = folder.parent_path();
    }
    return fs::is_directory(folder, ec) && access(folder.c_str(), W_OK) == 0;
}

// In either mode the configured vault path and password are ignored, see GetVaultFilePath and
// GetVaultPassword.
bool IsProductMode() { return IsMainProductMode() || IsSiblingProductMode(); }

}  // namespace

// --- Fields every certificate of this service shares -------------------------------

namespace {

std::uint64_t RandomUInt64() {
    std::uint64_t value = 0;
    // RAND_bytes reports success with 1 alone. Going on after a failure would give predictable
    // serial numbers and names.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
        ThrowOpenSslError("RAND_bytes");
    }
    return value;
}

}  // namespace

// Stored as the number's little-endian bytes.
std::array<std::uint8_t, 8> RandomSerialBytes() {
    // The serial lies between 1000 and the largest int64 minus 1, so the cast can't turn it
    // negative. A draw of 0 gives 1000, hex 03E8, stored as the bytes E8 03 followed by six zeros.
    constexpr std::uint64_t kLowest = 1000;
    constexpr std::uint64_t kRange = std::numeric_limits<std::int64_t>::max() - kLowest;
    return Int64ToBytesLE(static_cast<std::int64_t>(kLowest + RandomUInt64() % kRange));
}

std::time_t StartOfYesterday(std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    // On the first of a month this gives day 0, which mktime turns into the last day of the month
    // before.
    local.tm_mday -= 1;
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    // -1 lets mktime work out whether daylight saving time applies on that day; the value copied
    // from today could shift the result by an hour. A start in the past lets clients whose clocks
    // run some hours late accept the certificate.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

void SetSubject(X509& cert, const std::string& commonName) {
    // OpenSSL returns its internal name object here, so the entries go straight into the
    // certificate.
    X509_NAME* subject = X509_get_subject_name(&cert);
    AddNameEntry(*subject, NID_countryName, CompanyCountry());
    AddNameEntry(*subject, NID_organizationName, CompanyName());
    AddNameEntry(*subject, NID_commonName, commonName);
}

// --- Names and paths ---------------------------------------------------------------

fs::path ChooseVaultDir(const fs::path& machineDir, const fs::path& userDir) {
    // The machine folder wins whenever this process could write there. The choice depends on the
    // running user's rights, so root and an ordinary user may get different folders.
    return CanWriteFolder(machineDir) ? machineDir : userDir;
}

fs::path GetDefaultVaultDir() {
    // Only the machine folder carries the short version in its path; the user folder is the same
    // for every version.
    return ChooseVaultDir(GetMachineDataDir() + GetAppVersionShort() + "/", GetUserDataDir());
}

fs::path GetVaultFilePath() {
    const fs::path defaultPath = GetDefaultVaultDir() / kDefaultVaultFileName;
    if (IsProductMode()) return defaultPath;
    const std::string configured = TConfigManager::GetString(config_key::kVaultFilePath, "");
    // A configured path replaces folder and file name together. Whether such a vault may be
    // recreated is then decided by IsDefaultVault from its name.
    return configured.empty() ? defaultPath : fs::path(configured);
}

std::string GetVaultPassword() {
    if (IsProductMode()) return std::string(kDefaultVaultPassword);
    std::string configured = TConfigManager::GetString(config_key::kVaultPassword, kDefaultVaultPassword);
    // A setting that is present but empty counts as not set, so the vault is never opened or
    // created with an empty password by way of the settings.
    return configured.empty() ? std::string(kDefaultVaultPassword) : configured;
}

// SystemStoreFile builds the name in the machine's store from this one, with another extension.
std::string GetCAFileName() { return AsciiLower(InternalName() + "_ca.cer"); }
std::string GetServerCertFileName() { return AsciiLower(InternalName() + "_server.cer"); }
fs::path GetCACopyDir() { return fs::path(GetUserDataDir()) / "ca/"; }
fs::path GetCACopyFilePath() { return GetCACopyDir() / GetCAFileName(); }
fs::path GetCertTempDir() { return fs::path(GetUserDataDir()) / "tmp/"; }
fs::path GetServerCertFilePath() { return GetCertTempDir() / GetServerCertFileName(); }
fs::path GetExtraNamesFilePath() { return fs::path(GetUserDataDir()) / kExtraNamesFileName; }

// Compares just the end of the path, so the folder doesn't matter. The answer decides how much
// getCertificateStorage may do: a default vault is created, recreated and renewed, any other is
// loaded as it is or refused. The size test keeps the subtraction from wrapping on short paths.
bool IsDefaultVault(const fs::path& vaultFilePath) {
    const std::string text = vaultFilePath.string();
    return text.size() >= kDefaultVaultFileName.size() &&
           text.compare(text.size() - kDefaultVaultFileName.size(), std::string::npos, kDefaultVaultFileName) == 0;
}

// --- Certificates ------------------------------------------------------------------

std::string MakeCAName() {
    // 0-9, A-Z and a-y: the letter z is not among them.
    static constexpr std::string_view kAlphabet =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy";
    // OurNicknamePrefix repeats this beginning to find the authorities of this product, so both
    // must change together. The eight random characters give a renewed authority a name that tells
    // it from the one before.
    std::string name = ProductName() + " CA Root - ";
    for (int i = 0; i < 8; ++i) name += kAlphabet[RandomUInt64() % kAlphabet.size()];
    return name;
}

TCertificateWithKey GenerateCACertificate() {
    const std::time_t now = std::time(nullptr);
    TCertificateWithKey ca{NewCertificateV3(), GenerateRsaKey(kRsaBits)};
    X509& cert = *ca.certificate;
    SetSerialNumber(cert, RandomSerialBytes());
    SetValidity(cert, StartOfYesterday(now), now + kCAValidityDays * kSecondsPerDay);
    SetSubject(cert, MakeCAName());
    // The certificate is self-signed, so issuer and subject must be equal. The subject has to be
    // complete at this point, because the name is copied.
    if (X509_set_issuer_name(&cert, X509_get_subject_name(&cert)) != 1) ThrowOpenSslError("X509_set_issuer_name");
    if (X509_set_pubkey(&cert, ca.privateKey.get()) != 1) ThrowOpenSslError("X509_set_pubkey");
    // pathlen:0 lets the authority issue end certificates but no further authorities below it.
    // Critical means that a client which doesn't understand the extension must reject the
    // certificate.
    AddFixedExtension(cert, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    AddFixedExtension(cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Signing comes last: the signature covers the fields and extensions set above, and a later
    // change would make it invalid.
    SignSha256(cert, *ca.privateKey);
    return ca;
}

void DeleteFileElevated(const fs::path& path) {
    std::error_code ec;
    // remove returns false without an error when there was no file, which is as good as deleted.
    // After an error the file may still have vanished in the meantime, so its existence decides
    // whether to throw.
    if (fs::remove(path, ec) || !ec) return;
    if (!fs::exists(path)) return;
    throw ECertificates(Format(kDeleteFailed, path));
}

TTlsVersions ParseSslTlsVersions(std::string_view text) {
    // The names the settings have always used; each item is looked up with the
    // prefix in front of it.
    static constexpr std::pair<std::string_view, TTlsVersions> kNames[] = {
        {"sbssl2", kSsl2},   {"sbssl3", kSsl3},   {"sbtls1", kTls10},
        {"sbtls11", kTls11}, {"sbtls12", kTls12}, {"sbtls13", kTls13},
    };
    TTlsVersions versions = 0;
    for (const auto& item : SplitNameList(text)) {
        // An item "TLS12" becomes "sbtls12" and sets kTls12. Unknown items add nothing and raise
        // no error, so a text without a known name gives 0.
        const std::string key = AsciiLower(TrimBlanks("sb" + item));
        for (const auto& [name, version] : kNames) {
            if (key == name) versions |= version;
        }
    }
    return versions;
}

// --- The vault -----------------------------------------------------------------

TCertificateOptions SystemCertificateOptions() {
    TCertificateOptions options;
    options.vaultFilePath = GetVaultFilePath();
    options.vaultPassword = GetVaultPassword();
    options.caCopyFilePath = GetCACopyFilePath();
    options.serverCertFilePath = GetServerCertFilePath();
    options.extraNamesFilePath = GetExtraNamesFilePath();
    // Root may write anywhere; anyone else manages a vault in a folder of their own.
    options.hasVaultRights = [folder = options.vaultFilePath.parent_path()] {
        return IsUserAdmin() || CanWriteFolder(folder);
    };
    options.runElevatedReinstall = [] {
        std::error_code ec;
        // This link leads to the running executable, so the elevated run uses the same program. If
        // it can't be read the result is false and nothing is started.
        const fs::path self = fs::read_symlink("/proc/self/exe", ec);
        return !ec && RunElevated(self.string(), {"-c"});
    };
    options.localIPAddresses = [] { return GetLocalIPAddresses(); };
    return options;
}

TLocalCertificates::TLocalCertificates(TCertificateOptions options) : options_(std::move(options)) {}

void TLocalCertificates::CreateCertificateVault() {
    if (!options_.hasVaultRights()) {
        spdlog::info("Certificates: asking for root rights to create the certificate vault");
        // The result is not needed here: getCertificateStorage reads the vault right after this
        // call and throws if it is still missing.
        options_.runElevatedReinstall();
        // Whatever the elevated run made is the vault now; the next load tells.
        newAuthority_ = true;
        return;
    }
    std::error_code ec;
    // Errors are left in ec on purpose of the flow: a folder that couldn't be made shows up as a
    // failed write below, which has its own message.
    fs::create_directories(options_.vaultFilePath.parent_path(), ec);
    fs::create_directories(options_.caCopyFilePath.parent_path(), ec);
    const TCertificateWithKey ca = GenerateCACertificate();
    try {
        // The copy goes first and the vault last. A failure here leaves no vault behind, so the
        // next load starts over instead of finding an authority whose creation was reported as
        // failed.
        WriteFileAtomically(options_.caCopyFilePath, ca.CertificateDer());
    } catch (const std::exception& error) {
        spdlog::error("Certificates: {}", error.what());
        throw ECertificates(std::string(kCACopyFailed));
    }
    try {
        // The first time the private key reaches the disk, encoded under the vault password and in
        // a file for the owner only.
        WritePrivateFileAtomically(options_.vaultFilePath,
                                   SavePkcs12(*ca.certificate, *ca.privateKey, options_.vaultPassword));
    } catch (const std::exception& error) {
        spdlog::error("Certificates: {}", error.what());
        throw ECertificates(std::string(kVaultCreateFailed));
    }
    newAuthority_ = true;
    spdlog::info("Certificates: created a new certificate authority in {}", options_.vaultFilePath.string());
}

void TLocalCertificates::RecreateVault() {
    // A file that can't be removed ends the process with ECertificates before a new authority
    // exists. Afterwards the old key is gone, so clients have to trust the new authority before
    // they accept new server certificates.
    DeleteFileElevated(options_.vaultFilePath);
    DeleteFileElevated(options_.caCopyFilePath);
    CreateCertificateVault();
}

TCertificateWithKey TLocalCertificates::getCertificateStorage() {
    const fs::path& path = options_.vaultFilePath;
    const bool isDefault = IsDefaultVault(path);
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            if (!isDefault) throw ECertificates(Format(kVaultMissing, path));
            // Creation doesn't use up an attempt: the new vault is read in this same pass and
            // checked like an old one.
            CreateCertificateVault();
        }
        const auto bytes = ReadWholeFile(path);
        // A vault that exists but can't be read is never replaced, not even the default one, since
        // it may hold a working authority.
        if (!bytes) throw ECertificates(Format(kVaultUnreadable, path));
        auto loaded = LoadPkcs12(*bytes, options_.vaultPassword);
        if (!loaded) {
            // A vault under another name belongs to whoever configured it, so a wrong password or
            // format is reported and the file stays untouched.
            if (!isDefault) throw ECertificates(Format(kVaultInvalid, path));
            if (attempt == kMaxAttempts) throw ECertificates(Format(kVaultStillInvalid, path));
            spdlog::warn("Certificates: the certificate vault could not be loaded; creating it anew");
            RecreateVault();
            continue;
        }
        TCertificateWithKey authority{std::move(loaded->certificate), std::move(loaded->privateKey)};
        // Done on each load, so a copy that was deleted or belongs to an earlier authority is put
        // right without recreating the vault.
        UpdateCACopy(authority);
        // Expiry is examined for the default vault alone; an authority from any other vault is
        // used even when expired.
        switch (isDefault ? CheckExpiry(authority, attempt) : TExpiryAction::Keep) {
        case TExpiryAction::Keep:
            return authority;
        case TExpiryAction::Reload:
            // CheckExpiry answers Reload on the first attempt only, so a pass is left to read what
            // the elevated run wrote.
            continue;
        case TExpiryAction::Renew:
            // Still due on the second pass means that the renewal had no effect, and trying again
            // would repeat the same steps.
            if (attempt == kMaxAttempts) {
                throw ECertificates("Could not renew the CA Root Certificate after " + std::to_string(kMaxAttempts) +
                                    " attempt(s). Ensure the vault directory is writable and retry.");
            }
            spdlog::info("Certificates: the certificate authority is due for renewal");
            RecreateVault();
            continue;
        }
    }
    // On its last pass the loop returns or throws on each path, so control doesn't get here; the
    // statement closes a function that must return a value.
    throw ECertificates("getCertificateStorage: unexpected state after " + std::to_string(kMaxAttempts) + " attempts.");
}

TLocalCertificates::TExpiryAction TLocalCertificates::CheckExpiry(const TCertificateWithKey& authority,
                                                                  int attempt) {
    const std::time_t now = std::time(nullptr);
    const ASN1_TIME& notAfter = *X509_get0_notAfter(authority.certificate.get());
    // Not expired yet. Within the last kRenewalDays days it is renewed early, but only with vault
    // rights: without them the still valid authority is kept and the user isn't asked for root
    // rights.
    if (!TimeIsBefore(notAfter, now)) {
        const bool endsSoon = TimeIsBefore(notAfter, now + kRenewalDays * kSecondsPerDay);
        return endsSoon && options_.hasVaultRights() ? TExpiryAction::Renew : TExpiryAction::Keep;
    }
    if (options_.hasVaultRights()) return TExpiryAction::Renew;
    // The elevated run renews the vault on disk; load what it made rather than
    // serve the expired authority. Only once: a second prompt would not help.
    if (attempt == 1) {
        spdlog::warn("Certificates: the certificate authority has expired; asking for root rights to renew it");
        // If the elevated run reports failure, the expired authority is kept below, so the service
        // can still start.
        if (options_.runElevatedReinstall()) {
            newAuthority_ = true;
            return TExpiryAction::Reload;
        }
    }
    spdlog::warn("Certificates: serving an expired certificate authority");
    return TExpiryAction::Keep;
}

void TLocalCertificates::UpdateCACopy(const TCertificateWithKey& authority) {
    const fs::path& copy = options_.caCopyFilePath;
    std::error_code ec;
    // The error is ignored because the write below fails too and logs the reason.
    fs::create_directories(copy.parent_path(), ec);
    // Without vault rights an existing copy is left alone, while a missing one is still written if
    // possible.
    if (fs::exists(copy, ec) && !options_.hasVaultRights()) return;
    try {
        WriteFileAtomically(copy, authority.CertificateDer());
    } catch (const std::exception& error) {
        // Just a warning: the authority is already loaded and can sign without the copy.
        spdlog::warn("Certificates: could not write the CA certificate copy: {}", error.what());
    }
}

std::vector<TSubjectAltName> TLocalCertificates::SubjectAltNames() const {
    using TKind = TSubjectAltName::TKind;
    // ::1 because the server listens on the IPv6 loopback address too.
    std::vector<TSubjectAltName> names = {{TKind::Dns, "localhost"}, {TKind::Ip, "127.0.0.1"}, {TKind::Ip, "::1"}};
    const auto add = [&names](TSubjectAltName name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    };
    for (const auto& address : options_.localIPAddresses()) add({TKind::Ip, TrimBlanks(address)});
    for (const auto& entry : LoadListFile(options_.extraNamesFilePath)) {
        std::string line = TrimBlanks(entry);
        if (line.empty()) continue;
        if (IsIPv4Address(line)) {
            line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
            add({TKind::Ip, line});
        } else if (IsUsableDnsName(line)) {
            add({TKind::Dns, line});
        } else {
            // One unusable line costs that name alone; the certificate is still issued with the
            // others.
            spdlog::warn("Certificates: skipping the extra certificate name \"{}\": not a plain ASCII name", line);
        }
    }
    return names;
}

TCertificateWithKey TLocalCertificates::GenerateServerCertificate(const TCertificateWithKey& authority) {
    const std::time_t now = std::time(nullptr);
    // A new key pair for each certificate. The private key is only in the returned object; what is
    // written to disk below is the certificate without it.
    TCertificateWithKey server{NewCertificateV3(), GenerateRsaKey(kRsaBits)};
    X509& cert = *server.certificate;
    SetSerialNumber(cert, RandomSerialBytes());
    SetValidity(cert, StartOfYesterday(now), now + kServerValidityDays * kSecondsPerDay);
    SetSubject(cert, "localhost");
    // The issuer must equal the authority's subject, or clients can't build the chain from this
    // certificate to the trusted root.
    if (X509_set_issuer_name(&cert, X509_get_subject_name(authority.certificate.get())) != 1) {
        ThrowOpenSslError("X509_set_issuer_name");
    }
    if (X509_set_pubkey(&cert, server.privateKey.get()) != 1) ThrowOpenSslError("X509_set_pubkey");
    AddFixedExtension(cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddFixedExtension(cert, NID_ext_key_usage, "critical,serverAuth,clientAuth");
    // Browsers match the host against these names and not against the common name, so "localhost"
    // must be here as well as in the subject.
    AddSubjectAltNames(cert, SubjectAltNames());
    // Signed with the authority's key, not with the server's own, and after the last extension was
    // added.
    SignSha256(cert, *authority.privateKey);

    const fs::path& copy = options_.serverCertFilePath;
    try {
        fs::create_directories(copy.parent_path());
        WriteFileAtomically(copy, server.CertificateDer());
    } catch (const std::exception& error) {
        // The copy isn't needed for serving, so a failed write doesn't stop the start.
        spdlog::warn("Certificates: could not write the server certificate copy: {}", error.what());
    }
    return server;
}

TServerCertificates TLocalCertificates::LoadOrCreate() {
    // Cleared first so that the result speaks of this call alone. The flag is set inside
    // getCertificateStorage and has to be read after it.
    newAuthority_ = false;
    TServerCertificates result;
    result.authority = getCertificateStorage();
    result.server = GenerateServerCertificate(result.authority);
    result.newAuthority = newAuthority_;
    return result;
}

// The free functions build a new TLocalCertificates from the current settings on each call. The
// newAuthority_ flag is lost with that object, so a caller who needs it must use LoadOrCreate.
TCertificateWithKey getCertificateStorage() {
    return TLocalCertificates(SystemCertificateOptions()).getCertificateStorage();
}

void CreateCertificateVault() { TLocalCertificates(SystemCertificateOptions()).CreateCertificateVault(); }

TCertificateWithKey GenerateServerCertificate(const TCertificateWithKey& authority) {
    return TLocalCertificates(SystemCertificateOptions()).GenerateServerCertificate(authority);
}

}  // namespace kalv::server
