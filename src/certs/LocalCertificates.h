// The service's own certificate authority and the localhost server certificate.
//
// The authority lives with its private key in a password-protected PKCS#12 file,
// the certificate vault. A vault whose file name is "vault.db" is created on
// first use, re-created when it cannot be opened, and renewed when the
// authority nears its end; any other vault is only read, and its problems are
// reported. Every server start makes a fresh server certificate signed by the
// authority. Copies of both certificates (DER, without key) are written for the
// user and for the trust stores.
#pragma once

#include "server/OpenSslUtils.h"
#include "server/TlsOptions.h"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kalv::server {

class ECertificates : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kDefaultVaultFileName = "vault.db";
inline constexpr std::string_view kExtraNamesFileName = "san";
inline constexpr int kCAValidityDays = 3650;
inline constexpr int kServerValidityDays = 195;
inline constexpr int kRenewalDays = 15;

// A certificate with its private key.
struct TCertificateWithKey {
    TX509Ptr certificate;
    TEvpPkeyPtr privateKey;

    std::string CertificatePem() const { return CertificateToPem(*certificate); }
    std::string CertificateDer() const { return CertificateToDer(*certificate); }
    std::string PrivateKeyPem() const { return PrivateKeyToPem(*privateKey); }
};

// What a TLS listener needs: the server certificate signed by the authority.
struct TServerCertificates {
    TCertificateWithKey authority;
    TCertificateWithKey server;
    // True when this load made a new authority; the trust stores must learn it.
    bool newAuthority = false;

    // The server certificate followed by the authority, as PEM.
    std::string CertificateChainPem() const { return server.CertificatePem() + authority.CertificatePem(); }
    std::string PrivateKeyPem() const { return server.PrivateKeyPem(); }
};

// --- Fields every certificate of this service shares ---------------------------

// A random number of at least 1000 that fits a signed 64-bit value, as the 8
// bytes SetSerialNumber takes.
std::array<std::uint8_t, 8> RandomSerialBytes();
// Midnight at the start of yesterday, local time: certificates start there, so
// that a client whose clock is a little behind still accepts them.
std::time_t StartOfYesterday(std::time_t now);
// The company's country and name, and the common name.
void SetSubject(X509& cert, const std::string& commonName);

// --- Names and paths of the running installation --------------------------------

// The machine-wide folder of this version when this process may write there,
// otherwise the per-user data folder.
std::filesystem::path GetDefaultVaultDir();
// The first folder when it exists and this process may write it, or when it
// could be created under a writable folder; otherwise the second.
std::filesystem::path ChooseVaultDir(const std::filesystem::path& machineDir,
                                     const std::filesystem::path& userDir);
std::filesystem::path GetVaultFilePath();
std::string GetVaultPassword();
// "<internal name>_ca.cer" and "<internal name>_server.cer", lower-cased.
std::string GetCAFileName();
std::string GetServerCertFileName();
std::filesystem::path GetCACopyDir();
std::filesystem::path GetCACopyFilePath();
std::filesystem::path GetCertTempDir();
std::filesystem::path GetServerCertFilePath();
std::filesystem::path GetExtraNamesFilePath();

// True when the vault file's name is the default one.
bool IsDefaultVault(const std::filesystem::path& vaultFilePath);

// The product name, " CA Root - " and 8 random characters of 0-9, A-Z, a-y.
std::string MakeCAName();

// A new self-signed authority valid from the start of yesterday for 3650 days.
TCertificateWithKey GenerateCACertificate();

// Deletes the file when it exists; raises ECertificates when that fails.
void DeleteFileElevated(const std::filesystem::path& path);

// "TLS12,tls13" and the like: comma- or blank-separated, quotes allowed,
// unknown items ignored.
TTlsVersions ParseSslTlsVersions(std::string_view text);

// --- The vault -----------------------------------------------------------------

// Where the vault and the copies live and how this process may act on them.
// SystemCertificateOptions() fills it from the configuration and the machine;
// tests fill it themselves.
struct TCertificateOptions {
    std::filesystem::path vaultFilePath;
    std::string vaultPassword;
    std::filesystem::path caCopyFilePath;
    std::filesystem::path serverCertFilePath;
    std::filesystem::path extraNamesFilePath;
    // May this process create, repair and renew the vault itself?
    std::function<bool()> hasVaultRights;
    // Runs this program with root rights to re-create the vault and waits for it.
    std::function<bool()> runElevatedReinstall;
    std::function<std::vector<std::string>()> localIPAddresses;
};

TCertificateOptions SystemCertificateOptions();

class TLocalCertificates {
public:
    explicit TLocalCertificates(TCertificateOptions options);

    // The authority with its private key, loaded from the vault; a default
    // vault is created, repaired or renewed on the way. Raises ECertificates.
    TCertificateWithKey getCertificateStorage();
    // Writes a new authority into the vault and the authority copy, or has the
    // elevated program do it when this process lacks the rights.
    void CreateCertificateVault();
    // A fresh localhost certificate signed by the authority; also written to
    // the server certificate copy.
    TCertificateWithKey GenerateServerCertificate(const TCertificateWithKey& authority);
    // getCertificateStorage followed by GenerateServerCertificate.
    TServerCertificates LoadOrCreate();

    const TCertificateOptions& Options() const { return options_; }

private:
    enum class TExpiryAction { Keep, Renew, Reload };

    TExpiryAction CheckExpiry(const TCertificateWithKey& authority, int attempt);
    void RecreateVault();
    void UpdateCACopy(const TCertificateWithKey& authority);
    std::vector<TSubjectAltName> SubjectAltNames() const;

    TCertificateOptions options_;
    bool newAuthority_ = false;
};

// The same operations over SystemCertificateOptions().
TCertificateWithKey getCertificateStorage();
void CreateCertificateVault();
TCertificateWithKey GenerateServerCertificate(const TCertificateWithKey& authority);

}  // namespace kalv::server
