// Small RAII owners and helpers over the OpenSSL 3 objects the certificate code
// uses: keys, X.509 certificates and PKCS#12 bundles. Every failure of the
// library is raised as EOpenSsl with the library's own error text.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kalv::server {

class EOpenSsl : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TX509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct TEvpPkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using TX509Ptr = std::unique_ptr<X509, TX509Free>;
using TEvpPkeyPtr = std::unique_ptr<EVP_PKEY, TEvpPkeyFree>;

// Raises EOpenSsl with the text and whatever the library's error queue holds
// (the queue is emptied).
[[noreturn]] void ThrowOpenSslError(std::string_view what);

TEvpPkeyPtr GenerateRsaKey(unsigned bits);

// A new, empty version-3 certificate.
TX509Ptr NewCertificateV3();
// The serial number is the 8 bytes as an unsigned big-endian number, so that
// it is never negative whatever the first byte is.
void SetSerialNumber(X509& cert, const std::array<std::uint8_t, 8>& bytes);
void SetValidity(X509& cert, std::time_t notBefore, std::time_t notAfter);
// Adds a relative distinguished name as a PrintableString, or as a UTF8String
// when the text holds characters that a PrintableString may not carry.
void AddNameEntry(X509_NAME& name, int nid, std::string_view value);
// An extension from OpenSSL's configuration syntax ("critical,CA:TRUE").
// Only for fixed texts: never pass outside input here.
void AddFixedExtension(X509& cert, int nid, const char* value);

struct TSubjectAltName {
    enum class TKind { Dns, Ip };
    TKind kind;
    std::string value;  // a host name, or an IPv4 or IPv6 address in text form
    bool operator==(const TSubjectAltName&) const = default;
};
// Adds the subject-alternative-names extension (not critical) in the given order.
void AddSubjectAltNames(X509& cert, const std::vector<TSubjectAltName>& names);

void SignSha256(X509& cert, EVP_PKEY& key);

// True when the time lies before the given moment.
bool TimeIsBefore(const ASN1_TIME& time, std::time_t moment);

std::string CertificateToDer(const X509& cert);
std::string CertificateToPem(const X509& cert);
std::string PrivateKeyToPem(const EVP_PKEY& key);
TX509Ptr CertificateFromPem(std::string_view pem);

// A PKCS#12 bundle of one certificate with its private key.
std::string SavePkcs12(const X509& cert, const EVP_PKEY& key, const std::string& password);
struct TPkcs12Content {
    TX509Ptr certificate;
    TEvpPkeyPtr privateKey;
};
// Empty when the bytes are no PKCS#12 bundle, the password does not open it,
// or it lacks a certificate with its matching private key.
std::optional<TPkcs12Content> LoadPkcs12(std::string_view bytes, const std::string& password);

}  // namespace kalv::server
