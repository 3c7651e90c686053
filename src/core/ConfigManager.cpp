/*
 * Keeps the application's settings as attributes of one XML root element, held in memory and
 * written back to disk on each change. Open loads the document and the key file beside it; until
 * it has succeeded, reads give the caller's default and writes throw. The typed getters and
 * setters go through GetString and SetString, which encrypt and decrypt the values of the keys
 * IsSecretKey names. Readers share the store's lock, while Open and the writers hold it alone. A
 * write reaches the file through an atomic replacement, and a failed one is undone in memory.
 */
#include "core/ConfigManager.h"

#include "core/AppIdentity.h"
#include "core/AppUtils.h"
#include "core/UniqueFd.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace kalv {

namespace fs = std::filesystem;

namespace {

inline constexpr std::string_view kRootElement = "CONFIG";
inline constexpr std::string_view kTrue = "True";
inline constexpr std::string_view kFalse = "False";

// Secret values are stored as this mark followed by the Base64 of nonce,
// ciphertext and tag. A value without the mark was stored in the clear earlier.
inline constexpr std::string_view kProtectedMark = "kalv-aes256gcm:";
inline constexpr std::size_t kKeySize = 32;
// GCM uses a 12-byte nonce unless told otherwise, and the code below sets no other length. These
// three sizes fix the layout of the stored values, so changing one makes existing values
// unreadable.
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using TKey = std::array<unsigned char, kKeySize>;

// Must follow the failing call directly, since any later system call may overwrite errno.
[[noreturn]] void ThrowErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Changes A to Z only and leaves bytes above 127 as they are, so the result does not depend on the
// locale.
std::string AsciiLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && AsciiLower(std::string(a)) == AsciiLower(std::string(b));
}

// ---- files -------------------------------------------------------------------


void WriteAll(int fd, std::string_view data, const std::string& what) {
    // write may take fewer bytes than offered: when 60 of 100 are accepted, the loop goes on with
    // the remaining 40. A call interrupted by a signal is simply repeated.
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ThrowErrno("cannot write " + what);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A new file of mode 0600 next to target, holding data and synced to disk.
std::string WriteTempFile(const fs::path& target, std::string_view data) {
    // The name lies in the target's own folder because a hard link, which CreateKeyFile makes from
    // it, cannot cross file systems. mkostemp replaces the six X characters in place, so name
    // afterwards holds the real path.
    std::string name = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    TUniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.Get() < 0) ThrowErrno("cannot create a temporary file for " + target.string());
    try {
        WriteAll(fd.Get(), data, name);
        if (::fsync(fd.Get()) != 0) ThrowErrno("cannot sync " + name);
        // The descriptor is released first so that it is closed once only, and closing it by hand
        // lets a late write error be reported.
        if (::close(fd.Release()) != 0) ThrowErrno("cannot close " + name);
    } catch (...) {
        ::unlink(name.c_str());
        throw;
    }
    return name;
}

// Makes a new directory entry survive a power loss; syncing the file alone does not cover its
// name. Failure is ignored, as the file itself is already complete.
void SyncFolder(const fs::path& folder) {
    TUniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() >= 0) ::fsync(fd.Get());
}

// Renames the file within its folder by adding ".bad-" and the local date and time. A failure is
// logged and not thrown, so callers go on either way.
void MoveAside(const fs::path& file) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const fs::path aside = file.string() + ".bad-" + stamp;
    std::error_code ec;
    fs::rename(file, aside, ec);
    if (ec)
        spdlog::error("Configuration: cannot move {} aside: {}", file.string(), ec.message());
    else
        spdlog::warn("Configuration: the unreadable file was kept as {}", aside.string());
}

// ---- the protection key ------------------------------------------------------

std::optional<TKey> ReadKeyFile(const fs::path& file) {
    // With O_NOFOLLOW a symbolic link in place of the key file fails to open. A missing file is
    // the normal state before the first secret is stored, so that case alone is not logged.
    TUniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.Get() < 0) {
        if (errno != ENOENT) spdlog::error("Configuration: cannot open the key file {}", file.string());
        return std::nullopt;
    }
    TKey key{};
    unsigned char extra = 0;
    // The file must hold exactly 32 bytes: the first read has to fill the key, and the second has
    // to meet the end of the file. Lengths of 31 and 33 both count as damaged.
    if (::read(fd.Get(), key.data(), key.size()) != static_cast<ssize_t>(key.size()) ||
        ::read(fd.Get(), &extra, 1) != 0) {
        spdlog::error("Configuration: the key file {} is damaged", file.string());
        return std::nullopt;
    }
    return key;
}

// link() fails when the name exists, so a key that is already there is never
// overwritten, and the key file appears complete or not at all.
TKey CreateKeyFile(const fs::path& file) {
    TKey key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        throw std::runtime_error("cannot draw a random key");
    // symlink_status looks at the name itself, so even a link that points nowhere is found and
    // moved aside; link() below would otherwise fail on it.
    if (fs::exists(fs::symlink_status(file))) MoveAside(file);
    const std::string temp =
        WriteTempFile(file, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    const int linked = ::link(temp.c_str(), file.c_str());
    // Saved at once because unlink may change errno before the result is checked.
    const int error = errno;
    ::unlink(temp.c_str());
    if (linked != 0) throw std::system_error(error, std::generic_category(), "cannot create " + file.string());
    SyncFolder(file.parent_path());
    return key;
}

// ---- protected values --------------------------------------------------------

std::string Base64Encode(const std::vector<unsigned char>& bytes) {
    // Four characters for every three bytes begun, and one more for the zero byte EVP_EncodeBlock
    // appends. For 28 bytes that is 4 * 10 + 1 = 41, and the resize below cuts it to 40.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::vector<unsigned char>> Base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<unsigned char> out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t size = static_cast<std::size_t>(n);
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;
    out.resize(size);
    return out;
}

using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The key name is bound in as additional data, so a protected value copied to
// another key does not decrypt.
std::string Protect(const TKey& key, std::string_view name, std::string_view plain) {
    std::vector<unsigned char> out(kNonceSize + plain.size() + kTagSize);
    unsigned char* nonce = out.data();
    unsigned char* cipher = nonce + kNonceSize;
    // A new nonce for each call: GCM loses its protection when a nonce is used twice with the same
    // key. It also means that equal values give different stored texts.
    if (RAND_bytes(nonce, kNonceSize) != 1) throw std::runtime_error("cannot draw a random nonce");
    TCipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    int finalLen = 0;
    // The update without an output buffer feeds in the name as additional data and must come
    // before the plain text. GCM ciphertext is as long as its input, so the tag goes at cipher +
    // plain.size(); it can be fetched only after the final step.
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(name.data()),
                          static_cast<int>(name.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), cipher + len, &finalLen) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cipher + plain.size()) == 1;
    if (!ok) throw std::runtime_error("cannot protect a configuration value");
    return std::string(kProtectedMark) + Base64Encode(out);
}

// The caller must have checked IsProtected, as the mark is cut off unseen. Gives nothing for bad
// Base64, a text that is too short, another key, another name or altered bytes.
std::optional<std::string> Unprotect(const TKey& key, std::string_view name, std::string_view stored) {
    const auto bytes = Base64Decode(stored.substr(kProtectedMark.size()));
    // At least 28 bytes are needed for nonce and tag; without this check the subtraction below
    // would wrap around.
    if (!bytes || bytes->size() < kNonceSize + kTagSize) return std::nullopt;
    const std::size_t cipherSize = bytes->size() - kNonceSize - kTagSize;
    const unsigned char* nonce = bytes->data();
    const unsigned char* cipher = nonce + kNonceSize;
    std::vector<unsigned char> tag(cipher + cipherSize, cipher + cipherSize + kTagSize);
    std::string plain(cipherSize, '\0');
    TCipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    int finalLen = 0;
    // The same order as in Protect, with the tag set before the final step, which compares it.
    // Text decrypted earlier is unverified until then, so plain is returned only when the whole
    // chain succeeds.
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(name.data()),
                          static_cast<int>(name.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, cipher,
                          static_cast<int>(cipherSize)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &finalLen) == 1;
    if (!ok) return std::nullopt;
    return plain;
}

bool IsProtected(std::string_view stored) {
    // substr stops at the end of the text, so a value shorter than the mark just compares unequal.
    return stored.substr(0, kProtectedMark.size()) == kProtectedMark;
}

// ---- the store ---------------------------------------------------------------

// Attribute names must be XML names, or the next start would find the file
// malformed and every setting would be lost.
void CheckKeyName(std::string_view key) {
    const auto isNameStart = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
    const auto isNameChar = [&](char c) {
        return isNameStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.';
    };
    // For example "proxy-2" passes, while "2proxy", "a b" and the empty key throw.
    if (key.empty() || !isNameStart(key.front()) || !std::all_of(key.begin(), key.end(), isNameChar))
        throw std::invalid_argument("invalid configuration key: " + std::string(key));
}

// The document in memory and the files behind it. The methods take no lock themselves: callers
// hold mutex, shared for reading and exclusive for changes. key stays empty until a key file has
// been read or the first secret creates one.
struct TConfigStore {
    std::shared_mutex mutex;
    pugi::xml_document doc;
    fs::path file;
    fs::path keyFile;
    std::optional<TKey> key;
    bool open = false;

    pugi::xml_node Root() const { return doc.document_element(); }

    // Gives nothing when the attribute is absent, but an empty string when it is there and empty.
    // The text is returned as stored, so it may still be protected.
    std::optional<std::string> Stored(std::string_view name) const {
        const pugi::xml_attribute attr = Root().attribute(std::string(name).c_str());
        if (!attr) return std::nullopt;
        return std::string(attr.value());
    }

    void RequireOpen() const {
        if (!open) throw std::logic_error("the configuration store is not open");
    }

    // Changes memory only; no value means that the attribute is removed.
    void Apply(std::string_view name, const std::optional<std::string>& value) {
        const std::string attrName(name);
        pugi::xml_node root = Root();
        if (!value) {
            root.remove_attribute(attrName.c_str());
            return;
        }
        pugi::xml_attribute attr = root.attribute(attrName.c_str());
        if (!attr) attr = root.append_attribute(attrName.c_str());
        attr.set_value(value->c_str());
    }

    void Save() const {
        std::ostringstream out;
        doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
        WriteFileAtomically(file, out.str());
    }

    // On a failed write the document goes back to what the file holds.
    void Change(std::string_view name, const std::optional<std::string>& value) {
        // Taken before the change. When the key is new, old is empty, so the rollback removes the
        // attribute again.
        const std::optional<std::string> old = Stored(name);
        Apply(name, value);
        try {
            Save();
        } catch (...) {
            Apply(name, old);
            throw;
        }
    }

    // Writes nothing to disk; the file appears with the first successful Change.
    void StartEmpty() {
        doc.reset();
        doc.append_child(std::string(kRootElement).c_str());
    }
};

// Created on first use, which the language makes thread-safe for a local static.
TConfigStore& Store() {
    static TConfigStore store;
    return store;
}

void LoadDocument(TConfigStore& store) {
    const pugi::xml_parse_result result = store.doc.load_file(store.file.c_str());
    if (result.status == pugi::status_file_not_found) {
        store.StartEmpty();
        return;
    }
    // A file that could not be read may still be good, so it is neither moved aside nor replaced
    // by defaults. The exception leaves the store closed.
    if (result.status == pugi::status_io_error || result.status == pugi::status_out_of_memory)
        throw std::runtime_error("cannot read " + store.file.string() + ": " + result.description());
    // Well-formed XML alone is not enough: with another root element the file is treated as
    // invalid.
    if (result && std::string_view(store.Root().name()) == kRootElement) return;

    spdlog::error("Configuration: {} is not a valid configuration file ({}); starting with defaults",
                  store.file.string(), result ? "its root element is not CONFIG" : result.description());
    MoveAside(store.file);
    store.StartEmpty();
}

// Whether the stored text already stands for value, so that nothing need change.
bool HoldsValue(const TConfigStore& store, std::string_view name, const std::string& stored,
                std::string_view value) {
    if (!TConfigManager::IsSecretKey(name) || !IsProtected(stored)) {
        // A secret stored in the clear is rewritten protected, except the empty
        // one, which is kept as it is.
        return stored == value && (value.empty() || !TConfigManager::IsSecretKey(name));
    }
    // Without a key the stored text cannot be compared, so SetString writes the value anew.
    if (!store.key) return false;
    // Compares the decrypted text, since protecting the same value again would give a different
    // result each time.
    const std::optional<std::string> plain = Unprotect(*store.key, name, stored);
    return plain && *plain == value;
}

}  // namespace

void TConfigManager::InitConfig() {
    Open(fs::path(GetUserDataDir()) / GetConfigFileName());
}

void TConfigManager::Open(const fs::path& configFile) {
    TConfigStore& store = Store();
    std::unique_lock lock(store.mutex);
    // Set back to true only at the end. If anything between throws, getters return defaults and
    // setters refuse to run, so a half-loaded document is never saved.
    store.open = false;
    // WriteFileAtomically needs an existing folder.
    if (configFile.has_parent_path()) fs::create_directories(configFile.parent_path());
    store.file = configFile;
    // The suffix is added to the full name: app.config gets app.config.key.
    store.keyFile = configFile.string() + ".key";
    LoadDocument(store);
    store.key = ReadKeyFile(store.keyFile);
    store.open = true;
}

std::string TConfigManager::GetConfigFileName() {
    return AsciiLower(InternalName()) + ".config";
}

fs::path TConfigManager::GetConfigFilePath() {
    TConfigStore& store = Store();
    std::shared_lock lock(store.mutex);
    // An empty path tells the caller that no configuration is open.
    return store.open ? store.file : fs::path();
}

// The default stands in for a closed store, an absent key and a protected value that does not
// decrypt. An attribute that is present but empty gives the empty string, not the default.
std::string TConfigManager::GetString(std::string_view key, std::string_view defaultValue) {
    TConfigStore& store = Store();
    std::shared_lock lock(store.mutex);
    const std::optional<std::string> stored = store.open ? store.Stored(key) : std::nullopt;
    if (!stored) return std::string(defaultValue);
    // A secret still stored in the clear is returned as it is; the next SetString for that key
    // protects it.
    if (!IsSecretKey(key) || !IsProtected(*stored)) return *stored;

    std::optional<std::string> plain = store.key ? Unprotect(*store.key, key, *stored) : std::nullopt;
    if (!plain) {
        spdlog::error("Configuration: the protected value of {} cannot be read; using the default", key);
        return std::string(defaultValue);
    }
    return std::move(*plain);
}

int TConfigManager::GetInt(std::string_view key, int defaultValue) {
    const std::string text = GetString(key, "");
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one number in the range of int. "42" and "-5" are accepted; "42x", "
    // 42", "+42" and an absent value give the default.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return defaultValue;
    return value;
}

bool TConfigManager::GetBool(std::string_view key, bool defaultValue) {
    const std::string text = GetString(key, "");
    // Case does not matter, so "TRUE" is true, but "1" or "yes" gives the default.
    if (EqualsNoCase(text, kTrue)) return true;
    if (EqualsNoCase(text, kFalse)) return false;
    return defaultValue;
}

void TConfigManager::SetString(std::string_view key, std::string_view value) {
    CheckKeyName(key);
    TConfigStore& store = Store();
    std::unique_lock lock(store.mutex);
    store.RequireOpen();
    const std::optional<std::string> stored = store.Stored(key);
    // Setting an unchanged value leaves the file alone, which spares a disk write and a new
    // encryption.
    if (stored && HoldsValue(store, key, *stored, value)) return;

    std::string newValue(value);
    // An empty secret is stored without protection, matching HoldsValue, so clearing a password
    // needs no key.
    if (IsSecretKey(key) && !value.empty()) {
        // The key file is complete on disk before any value protected with it is saved. If the
        // save then fails, the key stays and serves the next secret.
        if (!store.key) store.key = CreateKeyFile(store.keyFile);
        newValue = Protect(*store.key, key, value);
    }
    store.Change(key, newValue);
}

void TConfigManager::SetBool(std::string_view key, bool value) {
    SetString(key, value ? kTrue : kFalse);
}

void TConfigManager::DeleteKey(std::string_view key) {
    TConfigStore& store = Store();
    std::unique_lock lock(store.mutex);
    store.RequireOpen();
    // Deleting an absent key succeeds without rewriting the file.
    if (!store.Stored(key)) return;
    store.Change(key, std::nullopt);
}

// Matches the exact spelling. A key added here keeps its clear value readable until it is next
// set; for a key taken out, GetString would return the marked, encrypted text itself.
bool TConfigManager::IsSecretKey(std::string_view key) {
    return key == config_key::kProxyPass || key == config_key::kVaultPassword;
}

}  // namespace kalv
