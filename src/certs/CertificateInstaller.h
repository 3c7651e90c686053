// Puts the service's certificate authority where the user's browsers look for
// trusted roots, so that wss://localhost works without manual steps:
//  - the user's NSS database ~/.pki/nssdb (Chromium and other NSS programs),
//  - the NSS database of every Firefox profile listed in a profiles.ini,
//  - for root only: the machine's store (update-ca-certificates) and Firefox's
//    machine-wide policy file, which makes every Firefox install the authority.
// Entries of earlier authorities of this product are removed by nickname.
// InstallCA writes every store; EnsureCAInstalled, for each start of the
// service, writes only the stores that lack the authority.
#pragma once

#include "certs/LocalCertificates.h"

#include <openssl/x509.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kalv::server {

class ECertificateInstall : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kFirefoxPoliciesError = "Error trying to set the Firefox policies.json file:\r\n";

// Where the trust stores of this machine and user are. SystemTrustStores()
// describes the running user; tests point the fields at folders of their own.
struct TTrustStores {
    std::filesystem::path homeDir;
    // The user's configuration folder ($XDG_CONFIG_HOME); empty means homeDir/.config.
    std::filesystem::path configDir;
    std::string certutil = "certutil";
    // The machine's store and Firefox's policy file are written only when set.
    bool machineWide = false;
    std::filesystem::path systemCADir = "/usr/local/share/ca-certificates";
    std::vector<std::string> updateCACommand = {"update-ca-certificates"};
    // Empty when Firefox is not installed.
    std::filesystem::path firefoxPoliciesFile;
};

// XDG_CONFIG_HOME counts only when it is an absolute path.
TTrustStores SystemTrustStores();

// The profile folders a profiles.ini lists, in file order: a "Path" key with
// "IsRelative=1" (or no IsRelative key) is taken relative to the ini's folder.
// A missing file gives an empty list.
std::vector<std::filesystem::path> ReadFirefoxProfiles(const std::filesystem::path& iniFile);

// The existing Firefox profile folders listed in the profiles.ini of each
// place Firefox keeps them: ~/.mozilla/firefox, configDir/mozilla/firefox
// (newer releases on a fresh account; empty configDir means ~/.config), the
// snap package's and the flatpak's two. A folder reached twice (a symbolic
// link, two lists naming it) is given once, under the first path found.
std::vector<std::filesystem::path> FindFirefoxProfiles(const std::filesystem::path& homeDir,
                                                       const std::filesystem::path& configDir = {});

// The nicknames a certutil -L listing names.
std::vector<std::string> ParseNssNicknames(std::string_view listing);

// The policy document with caFile in policies.Certificates.Install; every
// other member is kept. Raises ECertificateInstall when a member on that path
// has another JSON type than expected.
std::string AddCertificateToPolicies(std::string_view policiesJson, std::string_view caFile);

// Updates the policy file atomically. A file that is not a JSON object is
// kept as "<file>.<yyyymmdd>.bak" and replaced. Other failures raise
// ECertificateInstall with kFirefoxPoliciesError in front of their message.
void InstallCAInFirefoxPolicies(const std::filesystem::path& policiesFile, const std::filesystem::path& caFile);

// Adds the authority to one NSS database (created when missing) under its
// subject name as nickname, then removes the product's earlier authorities.
// Raises ECertificateInstall naming the certutil command that failed.
void InstallCAInNssDatabase(const X509& authority, const std::filesystem::path& databaseDir,
                            const std::string& certutil);

// Every store of TTrustStores. All are tried; when some fail, ECertificateInstall
// lists each failure. caCopyFile is what Firefox's policy points at.
void InstallCA(const X509& authority, const std::filesystem::path& caCopyFile, const TTrustStores& stores);

// For every start of the service: installs the authority in each store of
// TTrustStores that lacks it, the way InstallCA would, and leaves the others
// untouched. This reaches Firefox profiles made after the authority was first
// installed and stores where an earlier install failed. A store counts as
// holding the authority when
//  - NSS database (~/.pki/nssdb, each Firefox profile): it exists and
//    `certutil -L -n <subject name>` finds the nickname (one run per database),
//  - machine's store (machineWide only): its copy there has the same content,
//  - Firefox policy (machineWide only): policies.Certificates.Install lists caCopyFile.
// All stores are tried; when some fail, a certutil that cannot be started
// included, ECertificateInstall lists each failure afterwards, so a caller may
// log it and carry on. Blocks while certutil runs: some milliseconds per database.
void EnsureCAInstalled(const X509& authority, const std::filesystem::path& caCopyFile, const TTrustStores& stores);

// Loads (and when needed creates) the vault, then InstallCA.
void InstallCertificates(TLocalCertificates& certificates, const TTrustStores& stores);
// The same for this installation and user.
void InstallCertificates();

}  // namespace kalv::server
