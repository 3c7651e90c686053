// The texts of the tray menu, about box, site prompt and settings window. Each
// holds its English text from process start; LoadUIStrings replaces them with
// the user's language, key by key, once at start-up before any form is shown.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kalv {

namespace ui {
// main
extern std::string sysMenuAbout;
extern std::string sysMenuSettings;
extern std::string sysMenuLogs;
extern std::string sysMenuQuit;
extern std::string sysMenuVersion;
extern std::string sysMenuWSSPort;     // a pattern: one "%s" for the port (FormatUIPattern)
extern std::string sysMenuWSSWaiting;  // a pattern: one "%s" for the port (FormatUIPattern)
extern std::string sysMenuWSSDownloadingData;
extern std::string sysMenuWSSClosing;
extern std::string msgWSSInstalledCertsOK;
extern std::string msgWSSInstalledCertsError;
extern std::string lblWebsiteConnect;
extern std::string chkDoNotAskAgain;
extern std::string btnWebsiteAllow;
extern std::string btnWebsiteBlock;
extern std::string lblWebsiteUnkown;
extern std::string msgAllowBlockListError;
// settings.tabSitesManager
extern std::string lblSitesManagerCaption;
extern std::string lblSitesManagerAllowedTitle;
extern std::string lblSitesManagerBlockedTitle;
extern std::string tabSitesManagerAllowed;
extern std::string tabSitesManagerBlocked;
extern std::string btnSitesManagerDelete;
extern std::string btnSitesManagerClearAll;
extern std::string btnSitesManagerAdd;
// settings.tabProxy
extern std::string lblProxyCaption;
extern std::string lblProxyHost;
extern std::string lblProxyPort;
extern std::string lblProxyAuth;
extern std::string lblProxyUser;
extern std::string lblProxyPwd;
extern std::string chkProxyAutoDetect;
extern std::string btnProxyClearAll;
extern std::string btnProxyApply;
// settings.tabSecCert
extern std::string lblSecCertCaption;
extern std::string grpSecCertCACaption;
extern std::string lblSecCertCAPFXFilePath;
extern std::string lblSecCertCAPFXPwd;
extern std::string btnSecCertCAOpen;
extern std::string btnSecCertCAClearAll;
extern std::string btnSecCertCAApply;
extern std::string grpSecCertSANCaption;
extern std::string btnSecCertSANDelete;
extern std::string btnSecCertSANClearAll;
extern std::string btnSecCertSANAdd;
extern std::string btnSecCertOpenCert;
extern std::string btnSecCertGenCert;
// settings.tabAdvOptions
extern std::string lblAdvOptionsCaption;
extern std::string grpAdvOptionsPJWCaption;
extern std::string lblAdvOptionsPJWNumProc;
extern std::string btnAdvOptionsPJWApply;
extern std::string grpAdvOptionsServerCaption;
extern std::string chkUseSSLCaption;
extern std::string lblSslTlsVersions;
extern std::string lblCipherSuites;
extern std::string lvCiphersHeaderCipherSuite;
extern std::string lvCiphersHeaderSecurityLevel;
extern std::string lvCiphersHeaderLevel;
extern std::string lblLevelInsecure;
extern std::string lblLevelLow;
extern std::string lblLevelAcceptable;
extern std::string lblLevelNormal;
extern std::string lblLevelHigh;
extern std::string lblLevelHighest;
extern std::string cmbMinLevelAll;
extern std::string cmbMinLevelLow;
extern std::string cmbMinLevelAcceptable;
extern std::string cmbMinLevelNormal;
extern std::string cmbMinLevelHigh;
extern std::string cmbMinLevelHighest;
extern std::string btnAdvOptionsServerApply;
// settings
extern std::string msgInvalidURL;
extern std::string msgCASettingsSaved;
extern std::string msgPJWSettingsSaved;
extern std::string msgProxySettingsSaved;
extern std::string msgServerSettingsSaved;

// True when the loaded language is written right to left; the forms mirror
// their controls then.
extern bool rightToLeft;
}  // namespace ui

// One text: its dotted path in a language file, its English text and the
// variable that holds it.
struct TUIStringEntry {
    std::string_view path;
    std::string_view english;
    std::string* text;
};

// Every text, in the order the language file is read.
std::span<const TUIStringEntry> UIStringTable();

// The language tag of the user's messages locale (LC_ALL, LC_MESSAGES, LANG):
// two lower-case letters, "en" for the C and POSIX locales, empty when the
// locale names no language.
std::string GetUILanguage();

// The folders searched for language files, in order: "langs" beside the
// executable, then "langs" in the installed data folder.
std::vector<std::filesystem::path> GetUILangsFolders();

// Fills the texts from the first language file "kalv_ui.<tag>.json" found in
// the folders, keeping English where the file or a key is missing. A file that
// cannot be read as a JSON object is logged and ignored.
void LoadUIStrings(std::string_view tag);
void LoadUIStrings(std::string_view tag, std::span<const std::filesystem::path> langsFolders);

// The pattern with every "%s" replaced by the value and "%%" by "%"; anything
// else is kept as it is, so a translated text can never act as a format.
std::string FormatUIPattern(std::string_view pattern, std::string_view value);

}  // namespace kalv
