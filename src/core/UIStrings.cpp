/*
 * Holds the texts of the user interface as global strings and fills them from one table that ties
 * each string to its English text and its path in a JSON language file. The texts are English from
 * static initialisation on. LoadUIStrings then looks for a file by language tag, reads it whole,
 * lays its texts over a fresh English set and moves the result into the globals. The tag normally
 * comes from the locale variables through GetUILanguage. No lock guards the globals, so a load
 * must not run while another thread reads them.
 */
#include "core/UIStrings.h"

#include "core/BuildInfo.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

namespace kalv {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace ui {
// Each string here has a row in kEntries, which is the only way it gets a text. A new string needs
// both, or it stays empty.
std::string sysMenuAbout;
std::string sysMenuSettings;
std::string sysMenuLogs;
std::string sysMenuQuit;
std::string sysMenuVersion;
// This text and the next one are patterns for FormatUIPattern. Until LoadUIStrings has run they
// still hold "[PORT]", which FormatUIPattern does not replace.
std::string sysMenuWSSPort;
std::string sysMenuWSSWaiting;
std::string sysMenuWSSDownloadingData;
std::string sysMenuWSSClosing;
std::string msgWSSInstalledCertsOK;
std::string msgWSSInstalledCertsError;
std::string lblWebsiteConnect;
std::string chkDoNotAskAgain;
std::string btnWebsiteAllow;
std::string btnWebsiteBlock;
std::string lblWebsiteUnkown;
std::string msgAllowBlockListError;
std::string lblSitesManagerCaption;
std::string lblSitesManagerAllowedTitle;
std::string lblSitesManagerBlockedTitle;
std::string tabSitesManagerAllowed;
std::string tabSitesManagerBlocked;
std::string btnSitesManagerDelete;
std::string btnSitesManagerClearAll;
std::string btnSitesManagerAdd;
std::string lblProxyCaption;
std::string lblProxyHost;
std::string lblProxyPort;
std::string lblProxyAuth;
std::string lblProxyUser;
std::string lblProxyPwd;
std::string chkProxyAutoDetect;
std::string btnProxyClearAll;
std::string btnProxyApply;
std::string lblSecCertCaption;
std::string grpSecCertCACaption;
std::string lblSecCertCAPFXFilePath;
std::string lblSecCertCAPFXPwd;
std::string btnSecCertCAOpen;
std::string btnSecCertCAClearAll;
std::string btnSecCertCAApply;
std::string grpSecCertSANCaption;
std::string btnSecCertSANDelete;
std::string btnSecCertSANClearAll;
std::string btnSecCertSANAdd;
std::string btnSecCertOpenCert;
std::string btnSecCertGenCert;
std::string lblAdvOptionsCaption;
std::string grpAdvOptionsPJWCaption;
std::string lblAdvOptionsPJWNumProc;
std::string btnAdvOptionsPJWApply;
std::string grpAdvOptionsServerCaption;
std::string chkUseSSLCaption;
std::string lblSslTlsVersions;
std::string lblCipherSuites;
std::string lvCiphersHeaderCipherSuite;
std::string lvCiphersHeaderSecurityLevel;
std::string lvCiphersHeaderLevel;
std::string lblLevelInsecure;
std::string lblLevelLow;
std::string lblLevelAcceptable;
std::string lblLevelNormal;
std::string lblLevelHigh;
std::string lblLevelHighest;
std::string cmbMinLevelAll;
std::string cmbMinLevelLow;
std::string cmbMinLevelAcceptable;
std::string cmbMinLevelNormal;
std::string cmbMinLevelHigh;
std::string cmbMinLevelHighest;
std::string btnAdvOptionsServerApply;
std::string msgInvalidURL;
std::string msgCASettingsSaved;
std::string msgPJWSettingsSaved;
std::string msgProxySettingsSaved;
std::string msgServerSettingsSaved;

// Changes only in LoadUIStrings, together with the texts, so the reading direction fits the
// language shown.
bool rightToLeft = false;
}  // namespace ui

namespace {

// Language files and the English table write the port as "[PORT]"; loading turns it into the "%s"
// that FormatUIPattern fills in.
inline constexpr std::string_view kPortPlaceholder = "[PORT]";
inline constexpr std::string_view kPortPattern = "%s";
inline constexpr std::string_view kLangsFolder = "langs";

// Each row gives the path in the language file, the English text and the string to fill. Dots in
// the path separate nested JSON objects, so "settings.tabProxy.lblProxyHost" is looked up three
// levels deep. LoadUIStrings and ApplyLanguage match rows to texts by index, so both must walk the
// table in the same order.
const TUIStringEntry kEntries[] = {
    {"main.sysMenuAbout", "About", &ui::sysMenuAbout},
    {"main.sysMenuSettings", "Settings...", &ui::sysMenuSettings},
    {"main.sysMenuLogs", "Logs...", &ui::sysMenuLogs},
    {"main.sysMenuQuit", "Quit", &ui::sysMenuQuit},
    {"main.sysMenuVersion", "Version", &ui::sysMenuVersion},
    {"main.sysMenuWSSPort", "WSS Port: [PORT]", &ui::sysMenuWSSPort},
    {"main.sysMenuWSSWaiting", "WSS is waiting for port [PORT] to be ready...", &ui::sysMenuWSSWaiting},
    {"main.sysMenuWSSDownloadingData", "WSS is downloading data...", &ui::sysMenuWSSDownloadingData},
    {"main.sysMenuWSSClosing", "WSS is closing...", &ui::sysMenuWSSClosing},
    {"main.msgWSSInstalledCertsOK", "The certificates have been installed. Please restart any open browser window to apply the changes.", &ui::msgWSSInstalledCertsOK},
    {"main.msgWSSInstalledCertsError", "Error while trying to install certificates:", &ui::msgWSSInstalledCertsError},
    {"main.lblWebsiteConnect", "This website is trying to connect to", &ui::lblWebsiteConnect},
    {"main.chkDoNotAskAgain", "Don't ask again for this site", &ui::chkDoNotAskAgain},
    {"main.btnWebsiteAllow", "Allow", &ui::btnWebsiteAllow},
    {"main.btnWebsiteBlock", "Block", &ui::btnWebsiteBlock},
    {"main.lblWebsiteUnkown", "Unknown Website", &ui::lblWebsiteUnkown},
    {"main.msgAllowBlockListError", "Cannot write to Allow/Block Lists:", &ui::msgAllowBlockListError},
    {"settings.tabSitesManager.lblSitesManagerCaption", "Sites Manager", &ui::lblSitesManagerCaption},
    {"settings.tabSitesManager.lblSitesManagerAllowedTitle", "Authorized Sites with permanent access", &ui::lblSitesManagerAllowedTitle},
    {"settings.tabSitesManager.lblSitesManagerBlockedTitle", "Banned Sites", &ui::lblSitesManagerBlockedTitle},
    {"settings.tabSitesManager.tabSitesManagerAllowed", "Allowed", &ui::tabSitesManagerAllowed},
    {"settings.tabSitesManager.tabSitesManagerBlocked", "Blocked", &ui::tabSitesManagerBlocked},
    {"settings.tabSitesManager.btnSitesManagerDelete", "Delete", &ui::btnSitesManagerDelete},
    {"settings.tabSitesManager.btnSitesManagerClearAll", "Clear all", &ui::btnSitesManagerClearAll},
    {"settings.tabSitesManager.btnSitesManagerAdd", "Add", &ui::btnSitesManagerAdd},
    {"settings.tabProxy.lblProxyCaption", "Proxy", &ui::lblProxyCaption},
    {"settings.tabProxy.lblProxyHost", "Host", &ui::lblProxyHost},
    {"settings.tabProxy.lblProxyPort", "Port", &ui::lblProxyPort},
    {"settings.tabProxy.lblProxyAuth", "Authentication", &ui::lblProxyAuth},
    {"settings.tabProxy.lblProxyUser", "Username", &ui::lblProxyUser},
    {"settings.tabProxy.lblProxyPwd", "Password", &ui::lblProxyPwd},
    {"settings.tabProxy.chkProxyAutoDetect", "Auto-detect Proxy System Settings", &ui::chkProxyAutoDetect},
    {"settings.tabProxy.btnProxyClearAll", "Clear all", &ui::btnProxyClearAll},
    {"settings.tabProxy.btnProxyApply", "Apply", &ui::btnProxyApply},
    {"settings.tabSecCert.lblSecCertCaption", "Security Certificate", &ui::lblSecCertCaption},
    {"settings.tabSecCert.grpSecCertCACaption", "Certificate Authority (CA)", &ui::grpSecCertCACaption},
    {"settings.tabSecCert.lblSecCertCAPFXFilePath", "PFX File Path:", &ui::lblSecCertCAPFXFilePath},
    {"settings.tabSecCert.lblSecCertCAPFXPwd", "PFX Password:", &ui::lblSecCertCAPFXPwd},
    {"settings.tabSecCert.btnSecCertCAOpen", "Open", &ui::btnSecCertCAOpen},
    {"settings.tabSecCert.btnSecCertCAClearAll", "Clear all", &ui::btnSecCertCAClearAll},
    {"settings.tabSecCert.btnSecCertCAApply", "Apply", &ui::btnSecCertCAApply},
    {"settings.tabSecCert.grpSecCertSANCaption", "Additional Subject Alternative Names (SAN)", &ui::grpSecCertSANCaption},
    {"settings.tabSecCert.btnSecCertSANDelete", "Delete", &ui::btnSecCertSANDelete},
    {"settings.tabSecCert.btnSecCertSANClearAll", "Clear all", &ui::btnSecCertSANClearAll},
    {"settings.tabSecCert.btnSecCertSANAdd", "Add", &ui::btnSecCertSANAdd},
    {"settings.tabSecCert.btnSecCertOpenCert", "Open Current Server Certificate...", &ui::btnSecCertOpenCert},
    {"settings.tabSecCert.btnSecCertGenCert", "Generate Server Certificate...", &ui::btnSecCertGenCert},
    {"settings.tabAdvOptions.lblAdvOptionsCaption", "Advanced Options", &ui::lblAdvOptionsCaption},
    {"settings.tabAdvOptions.grpAdvOptionsPJWCaption", "Print Jobs Watcher", &ui::grpAdvOptionsPJWCaption},
    {"settings.tabAdvOptions.lblAdvOptionsPJWNumProc", "Number of concurrent processes:", &ui::lblAdvOptionsPJWNumProc},
    {"settings.tabAdvOptions.btnAdvOptionsPJWApply", "Apply", &ui::btnAdvOptionsPJWApply},
    {"settings.tabAdvOptions.grpAdvOptionsServerCaption", "Server", &ui::grpAdvOptionsServerCaption},
    {"settings.tabAdvOptions.chkUseSSLCaption", "Use Secure Sockets Layer (SSL)", &ui::chkUseSSLCaption},
    {"settings.tabAdvOptions.lblSslTlsVersions", "SSL/TLS Versions", &ui::lblSslTlsVersions},
    {"settings.tabAdvOptions.lblCipherSuites", "Cipher Suites", &ui::lblCipherSuites},
    {"settings.tabAdvOptions.lvCiphersHeaderCipherSuite", "Cipher Suite", &ui::lvCiphersHeaderCipherSuite},
    {"settings.tabAdvOptions.lvCiphersHeaderSecurityLevel", "Security Level", &ui::lvCiphersHeaderSecurityLevel},
    {"settings.tabAdvOptions.lvCiphersHeaderLevel", "Level #", &ui::lvCiphersHeaderLevel},
    {"settings.tabAdvOptions.lblLevelInsecure", "Insecure", &ui::lblLevelInsecure},
    {"settings.tabAdvOptions.lblLevelLow", "Low", &ui::lblLevelLow},
    {"settings.tabAdvOptions.lblLevelAcceptable", "Acceptable", &ui::lblLevelAcceptable},
    {"settings.tabAdvOptions.lblLevelNormal", "Normal", &ui::lblLevelNormal},
    {"settings.tabAdvOptions.lblLevelHigh", "High", &ui::lblLevelHigh},
    {"settings.tabAdvOptions.lblLevelHighest", "Highest (PFS)", &ui::lblLevelHighest},
    {"settings.tabAdvOptions.cmbMinLevelAll", "All", &ui::cmbMinLevelAll},
    {"settings.tabAdvOptions.cmbMinLevelLow", "≥ Low (2)", &ui::cmbMinLevelLow},
    {"settings.tabAdvOptions.cmbMinLevelAcceptable", "≥ Acceptable (3)", &ui::cmbMinLevelAcceptable},
    {"settings.tabAdvOptions.cmbMinLevelNormal", "≥ Normal (4)", &ui::cmbMinLevelNormal},
    {"settings.tabAdvOptions.cmbMinLevelHigh", "≥ High (5)", &ui::cmbMinLevelHigh},
    {"settings.tabAdvOptions.cmbMinLevelHighest", "= Highest/PFS (6)", &ui::cmbMinLevelHighest},
    {"settings.tabAdvOptions.btnAdvOptionsServerApply", "Apply", &ui::btnAdvOptionsServerApply},
    {"settings.msgInvalidURL", "Invalid URL address:", &ui::msgInvalidURL},
    {"settings.msgCASettingsSaved", "Certificate Authority (CA) settings were saved!", &ui::msgCASettingsSaved},
    {"settings.msgPJWSettingsSaved", "Print Jobs Watcher settings were saved!", &ui::msgPJWSettingsSaved},
    {"settings.msgProxySettingsSaved", "Proxy settings were saved!", &ui::msgProxySettingsSaved},
    {"settings.msgServerSettingsSaved", "Server settings were saved!", &ui::msgServerSettingsSaved},
};

// The texts are plain globals that the forms read, so they are English before
// anything else runs; every other unit reads them only after start-up.
[[maybe_unused]] const bool kEnglishFromStart = [] {
    // This relies on the strings being defined above in the same file: objects of one file are
    // initialised in the order of their definition, so they exist by now. From another file that
    // order would not be certain.
    for (const auto& entry : kEntries) *entry.text = entry.english;
    return true;
}();

// Recognises the two patterns by the address of their string, not by path or content. In any other
// text "[PORT]" stays as written.
bool IsPortPattern(const TUIStringEntry& entry) {
    return entry.text == &ui::sysMenuWSSPort || entry.text == &ui::sysMenuWSSWaiting;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text
// does not loop. The searched text must not be empty, because an empty one is found at every
// position and the loop would not end.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return lower;
}

// True for an empty text as well; LanguageTagOfLocale checks the length first.
bool IsAsciiLetters(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

// Language files are named by the first two letters of the abbreviated
// language name other systems report (JPN, CHS, IND, NOR); where that differs
// from the ISO code a locale carries, the file keeps its established name.
std::string_view EstablishedTag(std::string_view isoLanguage) {
    // Both Norwegian codes lead to the one "no" file.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTags = {{
        {"ja", "jp"}, {"zh", "ch"}, {"id", "in"}, {"nb", "no"}, {"nn", "no"},
    }};
    for (const auto& [iso, tag] : kTags)
        if (iso == isoLanguage) return tag;
    // Longer codes are cut to two letters, so "deu" gives "de". The result is a view into the
    // argument and lives no longer than it does.
    return isoLanguage.substr(0, 2);
}

// "de_DE.UTF-8", "pt_BR", "sr@latin", "C", "POSIX", "C.UTF-8" ...
std::string LanguageTagOfLocale(std::string_view locale) {
    // Cuts off territory, encoding and modifier: "ja_JP.UTF-8" leaves "ja", which becomes the tag
    // "jp". A name without any of them stays whole.
    const std::string_view language = locale.substr(0, locale.find_first_of("_.@"));
    if (language == "C" || language == "POSIX") return "en";
    // An empty tag means no usable language; FindLanguageFile refuses it, and the texts stay
    // English.
    if (language.size() < 2 || language.size() > 3 || !IsAsciiLetters(language)) return {};
    // The view from EstablishedTag may point into the temporary lower-cased string, which lives
    // only to the end of this statement, so it has to be copied here.
    return std::string(EstablishedTag(AsciiLower(language)));
}

// A tag names a file inside the langs folder and nothing else.
bool IsSafeTag(std::string_view tag) {
    // Without dots and slashes a tag such as "../x" cannot lead out of the folder.
    return !tag.empty() && std::all_of(tag.begin(), tag.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_';
    });
}

std::optional<fs::path> FindLanguageFile(std::string_view tag, std::span<const fs::path> folders) {
    if (!IsSafeTag(tag)) return std::nullopt;
    const std::string name = "kalv_ui." + std::string(tag) + ".json";
    // The first folder that holds the file wins, so the order of the folders is their priority.
    // The error code keeps a missing or unreadable folder from throwing; it is simply passed over.
    for (const auto& folder : folders) {
        std::error_code ec;
        if (fs::is_regular_file(folder / name, ec)) return folder / name;
    }
    return std::nullopt;
}

std::optional<json::object> ReadLanguageFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened has its fail bit set without the end-of-file bit, and that
    // is the case caught here. An empty file passes and is rejected by the parser below.
    if (!in.good() && !in.eof()) {
        spdlog::error("UI strings: cannot read {}; the texts stay English", file.string());
        return std::nullopt;
    }
    std::error_code ec;
    // With an error code the parser reports bad syntax there instead of throwing, so a damaged
    // file ends in a log entry and English texts.
    json::value root = json::parse(content, ec);
    if (ec || !root.is_object()) {
        spdlog::error("UI strings: {} is not a JSON object ({}); the texts stay English", file.string(),
                      ec ? ec.message() : "wrong type");
        return std::nullopt;
    }
    return std::move(root.as_object());
}

// Goes down one object for each dotted part. For "main.sysMenuQuit" it finds "main", enters it and
// returns its member "sysMenuQuit". The result is null when a part is missing or when a part
// before the last is not an object. The pointer leads into root, so it is valid only as long as
// root is.
const json::value* FindPath(const json::object& root, std::string_view path) {
    const json::object* section = &root;
    for (;;) {
        const std::size_t dot = path.find('.');
        const json::value* member = section->if_contains(path.substr(0, dot));
        if (!member || dot == std::string_view::npos) return member;
        section = member->if_object();
        if (!section) return nullptr;
        path.remove_prefix(dot + 1);
    }
}

// Call it only for a value that is a number: whatever is not an integer is read as a double
// without a further check.
std::string NumberText(const json::value& value) {
    if (value.is_int64()) return std::to_string(value.get_int64());
    if (value.is_uint64()) return std::to_string(value.get_uint64());
    // The shortest text that reads back as the same double has at most 24 characters, so 32 are
    // enough and the result needs no error check.
    char buffer[32];
    const auto result = std::to_chars(std::begin(buffer), std::end(buffer), value.get_double());
    return std::string(buffer, result.ptr);
}

// The text a value stands for; none for objects, arrays and null.
std::optional<std::string> TextOf(const json::value& value) {
    if (value.is_string()) return std::string(value.get_string());
    if (value.is_number()) return NumberText(value);
    if (value.is_bool()) return std::string(value.get_bool() ? "True" : "False");
    return std::nullopt;
}

// Expects texts to hold the English text of every row already, in table order, and overwrites only
// what the file provides. A missing path is passed over in silence, while a value of the wrong
// kind is logged; both keep the English text.
void ApplyLanguage(const json::object& root, std::vector<std::string>& texts, const fs::path& file) {
    for (std::size_t i = 0; i < std::size(kEntries); ++i) {
        const json::value* value = FindPath(root, kEntries[i].path);
        if (!value) continue;
        if (std::optional<std::string> text = TextOf(*value))
            texts[i] = std::move(*text);
        else
            spdlog::warn("UI strings: {} in {} is not a text; it stays English", kEntries[i].path, file.string());
    }
}

}  // namespace

std::span<const TUIStringEntry> UIStringTable() {
    return kEntries;
}

// Asks the variables in the order POSIX gives them for messages. The first one that is not empty
// decides, even when it yields no tag: with LC_ALL set to "english" the result is empty and LANG
// is not looked at.
std::string GetUILanguage() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) return LanguageTagOfLocale(value);
    }
    return "en";  // no locale set at all is the POSIX locale
}

std::vector<fs::path> GetUILangsFolders() {
    std::vector<fs::path> folders;
    std::error_code ec;
    // The link names the running program itself, so the folder beside it is found whatever the
    // working directory is. If the link cannot be read, only the installed folder is searched.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // Comes first, so language files next to the program take precedence over the installed ones.
    if (!ec) folders.push_back(exe.parent_path() / kLangsFolder);
    folders.push_back(fs::path(build::kInstallDataDir) / kLangsFolder);
    return folders;
}

void LoadUIStrings(std::string_view tag) {
    // The temporary list of folders lives until the call returns, so the span made from it stays
    // valid throughout.
    LoadUIStrings(tag, GetUILangsFolders());
}

// The whole file is read before any text changes, so a broken file leaves the
// forms fully English rather than half translated.
void LoadUIStrings(std::string_view tag, std::span<const fs::path> langsFolders) {
    std::vector<std::string> texts;
    // Starts from English and not from the current texts. When a second language is loaded after a
    // first, a path missing from its file falls back to English instead of keeping the earlier
    // translation.
    for (const auto& entry : kEntries) texts.emplace_back(entry.english);
    bool loaded = false;
    if (const std::optional<fs::path> file = FindLanguageFile(tag, langsFolders)) {
        if (const std::optional<json::object> root = ReadLanguageFile(*file)) {
            ApplyLanguage(*root, texts, *file);
            loaded = true;
        }
    }
    for (std::size_t i = 0; i < std::size(kEntries); ++i) {
        // Runs for the English texts too, so both patterns hold "%s" after every call, with or
        // without a language file.
        if (IsPortPattern(kEntries[i])) ReplaceAll(texts[i], kPortPlaceholder, kPortPattern);
        *kEntries[i].text = std::move(texts[i]);
    }
    // Needs a loaded file as well as the tag: when the Hebrew or Arabic file is missing or broken
    // the texts are English, and the layout must stay left to right.
    ui::rightToLeft = loaded && (tag == "he" || tag == "ar");
}

// Fills "WSS Port: %s" with "8443" to give "WSS Port: 8443". Every "%s" gets the same value, "%%"
// gives one percent sign, and anything else, such as "%d", is copied unchanged. Patterns can come
// from a language file, so an unexpected one must not ask for arguments that do not exist, as it
// would with printf.
std::string FormatUIPattern(std::string_view pattern, std::string_view value) {
    std::string out;
    out.reserve(pattern.size() + value.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // The zero stands in for the character after the last one, so a percent sign at the very
        // end is copied as it is.
        const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
        if (pattern[i] == '%' && next == 's') {
            // The value is appended without being scanned, so a "%s" inside it stays as text.
            out += value;
            ++i;
        } else if (pattern[i] == '%' && next == '%') {
            out += '%';
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

}  // namespace kalv
