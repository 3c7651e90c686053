// The server side of TLS: protocol versions and cipher suites from the settings
// mapped onto OpenSSL, plus the fixed hardening every listener gets.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

namespace kalv::server {

// A set of protocol versions, as the SslTlsVersions setting names them.
using TTlsVersions = std::uint8_t;
inline constexpr TTlsVersions kSsl2 = 0x01;
inline constexpr TTlsVersions kSsl3 = 0x02;
inline constexpr TTlsVersions kTls10 = 0x04;
inline constexpr TTlsVersions kTls11 = 0x08;
inline constexpr TTlsVersions kTls12 = 0x10;
inline constexpr TTlsVersions kTls13 = 0x20;

// The versions offered when the SslTlsVersions setting names none.
inline constexpr TTlsVersions kDefaultTlsVersions = kTls12 | kTls13;

struct TTlsSettings {
    TTlsVersions versions = 0;  // empty: TLS 1.2 and 1.3
    std::string cipherSuites;   // the CipherSuites setting; empty: forward-secret AEAD suites
    std::string certificatePem; // server certificate, then its chain
    std::string privateKeyPem;
};

class ETlsSetup : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using TTlsLog = std::function<void(const std::string& line)>;

// Splits a name list: commas and blanks separate names, and a name in double
// quotes may hold blanks. Empty names are dropped.
std::vector<std::string> SplitNameList(std::string_view text);

// The suite name the settings use for an OpenSSL cipher's standard (IANA) name:
// TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 -> ECDHE_RSA_AES128_GCM_SHA256.
std::string SettingNameOfStandardName(std::string_view standardName);

struct TCipherSelection {
    std::string tls12List;             // OpenSSL names for TLS 1.2 and older, ':'-joined
    std::string tls13List;             // TLS 1.3 standard names, ':'-joined
    std::vector<std::string> skipped;  // names OpenSSL cannot offer, as given
};

// Every suite OpenSSL can offer whose setting name is in the list (without
// regard to case) is selected.
TCipherSelection SelectCipherSuites(std::string_view cipherSuites);

// A suite this OpenSSL build can negotiate, as the settings name it.
struct TCipherSuiteEntry {
    std::string settingName;          // upper case, as SettingNameOfStandardName gives it
    const SSL_CIPHER* cipher = nullptr;  // OpenSSL's own description, alive for the process
    bool offeredByDefault = false;    // offered when the CipherSuites setting is empty
};

// Every suite OpenSSL can offer at security level 0, in OpenSSL's order of preference.
std::vector<TCipherSuiteEntry> CipherSuiteTable();

// Applies versions, suites, certificate and key, and the fixed options: no
// session cache, no tickets, no renegotiation, no client certificates.
// Throws ETlsSetup when the certificate or key cannot be used.
void ConfigureServerTls(SSL_CTX* ctx, const TTlsSettings& settings, const TTlsLog& log);

}  // namespace kalv::server
