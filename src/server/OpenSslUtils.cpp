/*
 * Wraps the OpenSSL calls that build, sign, encode and read certificates, keys and PKCS#12
 * bundles. A certificate starts in NewCertificateV3, is filled in by the setters and ends with
 * SignSha256, which has to come last because the signature covers what was set before it. The
 * encoders write to a memory BIO or a string and return a copy that the caller owns. Failed
 * library calls go through ThrowOpenSslError, which empties OpenSSL's per-thread error queue;
 * LoadPkcs12 instead answers with an empty optional and clears that queue.
 */
#include "server/OpenSslUtils.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>

namespace kalv::server {

namespace {

struct TBioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct TBignumFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct TAsn1IntegerFree {
    void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
};
struct TAsn1TimeFree {
    void operator()(ASN1_TIME* p) const { ASN1_TIME_free(p); }
};
struct TExtensionFree {
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct TPkcs12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
// Frees the certificates in the stack along with the stack itself.
struct TX509StackFree {
    void operator()(STACK_OF(X509)* p) const { sk_X509_pop_free(p, X509_free); }
};
struct TGeneralNameFree {
    void operator()(GENERAL_NAME* p) const { GENERAL_NAME_free(p); }
};
struct TGeneralNamesFree {
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
using TBioPtr = std::unique_ptr<BIO, TBioFree>;

TBioPtr NewMemoryBio() {
    TBioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) ThrowOpenSslError("BIO_new");
    return bio;
}

// The BIO reads the caller's bytes in place, so they must outlive it. OpenSSL takes the length as
// an int, hence the limit.
TBioPtr ReadOnlyBio(std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw EOpenSsl("input too large");
    TBioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) ThrowOpenSslError("BIO_new_mem_buf");
    return bio;
}

// BIO_get_mem_data only lends a pointer into the BIO, so the bytes are copied out before the BIO
// is freed.
std::string BioContent(BIO& bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(&bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Tests for the ASN.1 PrintableString character set. Plain ASCII ranges keep the locale out of it;
// characters such as '*', '@' and '_' are not in the set. An empty text passes.
bool IsPrintableStringText(std::string_view text) {
    static constexpr std::string_view kPunctuation = " '()+,-./:=?";
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               kPunctuation.find(c) != std::string_view::npos;
    });
}

// ASN1_TIME_set picks the encoding by year: UTCTime from 1950 to 2049, GeneralizedTime outside
// that range.
std::unique_ptr<ASN1_TIME, TAsn1TimeFree> Asn1Time(std::time_t moment) {
    std::unique_ptr<ASN1_TIME, TAsn1TimeFree> time(ASN1_TIME_set(nullptr, moment));
    if (!time) ThrowOpenSslError("ASN1_TIME_set");
    return time;
}

}  // namespace

// Takes errors off the queue, oldest first, until it returns 0, and joins them as "what: first:
// second". Texts that don't fit the 256-byte buffer are cut.
void ThrowOpenSslError(std::string_view what) {
    std::string text(what);
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += ": ";
        text += buffer;
    }
    throw EOpenSsl(text);
}

TEvpPkeyPtr GenerateRsaKey(unsigned bits) {
    TEvpPkeyPtr key(EVP_RSA_gen(bits));
    if (!key) ThrowOpenSslError("RSA key generation failed");
    return key;
}

TX509Ptr NewCertificateV3() {
    TX509Ptr cert(X509_new());
    if (!cert) ThrowOpenSslError("X509_new");
    // X.509 counts versions from 0, so the constant for version 3 has the value 2.
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1) ThrowOpenSslError("X509_set_version");
    return cert;
}

// BN_bin2bn reads the bytes as a positive number. If the first byte is 0x80 or higher, the DER
// encoding puts a zero byte in front, so 8 bytes become 9. The certificate copies the serial, so
// the local owners still free theirs.
void SetSerialNumber(X509& cert, const std::array<std::uint8_t, 8>& bytes) {
    std::unique_ptr<BIGNUM, TBignumFree> number(BN_bin2bn(bytes.data(), bytes.size(), nullptr));
    if (!number) ThrowOpenSslError("BN_bin2bn");
    std::unique_ptr<ASN1_INTEGER, TAsn1IntegerFree> serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
    if (!serial || X509_set_serialNumber(&cert, serial.get()) != 1) {
        ThrowOpenSslError("X509_set_serialNumber");
    }
}

// The set1 calls copy the time, so the temporaries may be freed at the end of the expression.
void SetValidity(X509& cert, std::time_t notBefore, std::time_t notAfter) {
    if (X509_set1_notBefore(&cert, Asn1Time(notBefore).get()) != 1 ||
        X509_set1_notAfter(&cert, Asn1Time(notAfter).get()) != 1) {
        ThrowOpenSslError("setting the validity failed");
    }
}

// The value is stored without conversion, so text beyond ASCII must already be UTF-8. "Example
// Ltd." becomes a PrintableString, "*.example" a UTF8String. The arguments -1 and 0 append a new
// component at the end, so the order of calls is the order in the name.
void AddNameEntry(X509_NAME& name, int nid, std::string_view value) {
    const int type = IsPrintableStringText(value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
    const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
    if (X509_NAME_add_entry_by_NID(&name, nid, type, bytes, static_cast<int>(value.size()), -1, 0) != 1) {
        ThrowOpenSslError("X509_NAME_add_entry_by_NID");
    }
}

// The context names `cert` as the subject and no issuer. A value computed from the subject, such
// as "hash" for the subject key identifier, therefore needs the public key set beforehand.
// X509_add_ext stores a copy, so the extension is still freed here.
void AddFixedExtension(X509& cert, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, nullptr, &cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, TExtensionFree> extension(
        X509V3_EXT_nconf_nid(nullptr, &context, nid, value));
    if (!extension || X509_add_ext(&cert, extension.get(), -1) != 1) {
        ThrowOpenSslError("adding a certificate extension failed");
    }
}

void AddSubjectAltNames(X509& cert, const std::vector<TSubjectAltName>& names) {
    std::unique_ptr<GENERAL_NAMES, TGeneralNamesFree> list(sk_GENERAL_NAME_new_null());
    if (!list) ThrowOpenSslError("sk_GENERAL_NAME_new_null");
    for (const auto& name : names) {
        std::unique_ptr<GENERAL_NAME, TGeneralNameFree> entry(GENERAL_NAME_new());
        if (!entry) ThrowOpenSslError("GENERAL_NAME_new");
        if (name.kind == TSubjectAltName::TKind::Ip) {
            ASN1_OCTET_STRING* address = a2i_IPADDRESS(name.value.c_str());
            if (!address) ThrowOpenSslError("not an IP address: " + name.value);
            GENERAL_NAME_set0_value(entry.get(), GEN_IPADD, address);
        } else {
            ASN1_IA5STRING* host = ASN1_IA5STRING_new();
            if (!host || ASN1_STRING_set(host, name.value.data(), static_cast<int>(name.value.size())) != 1) {
                // Nothing owns the string until GENERAL_NAME_set0_value takes it, so it is freed
                // by hand before the throw. Freeing null does nothing.
                ASN1_IA5STRING_free(host);
                ThrowOpenSslError("ASN1_STRING_set");
            }
            GENERAL_NAME_set0_value(entry.get(), GEN_DNS, host);
        }
        if (sk_GENERAL_NAME_push(list.get(), entry.get()) <= 0) ThrowOpenSslError("sk_GENERAL_NAME_push");
        // The list owns the entry only once the push has succeeded; releasing earlier would leak
        // it on failure, and not releasing would free it twice.
        entry.release();
    }
    // X509V3_ADD_APPEND doesn't look for an existing extension, so a second call would add another
    // one; call this once per certificate.
    if (X509_add1_ext_i2d(&cert, NID_subject_alt_name, list.get(), 0, X509V3_ADD_APPEND) != 1) {
        ThrowOpenSslError("adding the subject alternative names failed");
    }
}

void SignSha256(X509& cert, EVP_PKEY& key) {
    // X509_sign returns the signature's size on success, not 1.
    if (X509_sign(&cert, &key, EVP_sha256()) <= 0) ThrowOpenSslError("X509_sign");
}

bool TimeIsBefore(const ASN1_TIME& time, std::time_t moment) {
    const int order = ASN1_TIME_cmp_time_t(&time, moment);
    // The error value -2 is negative too, so without this test an unreadable time would count as
    // earlier. Equal times give false.
    if (order == -2) ThrowOpenSslError("unreadable certificate time");
    return order < 0;
}

// The first call only measures, the second writes. i2d_X509 moves the pointer it is given past the
// output, so it gets the separate `out`.
std::string CertificateToDer(const X509& cert) {
    const int size = i2d_X509(&cert, nullptr);
    if (size <= 0) ThrowOpenSslError("i2d_X509");
    std::string der(static_cast<std::size_t>(size), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(&cert, &out) != size) ThrowOpenSslError("i2d_X509");
    return der;
}

std::string CertificateToPem(const X509& cert) {
    auto bio = NewMemoryBio();
    if (PEM_write_bio_X509(bio.get(), &cert) != 1) ThrowOpenSslError("PEM_write_bio_X509");
    return BioContent(*bio);
}

// No cipher is passed, so the key text is unencrypted and callers must keep it secret.
std::string PrivateKeyToPem(const EVP_PKEY& key) {
    auto bio = NewMemoryBio();
    if (PEM_write_bio_PrivateKey(bio.get(), &key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ThrowOpenSslError("PEM_write_bio_PrivateKey");
    }
    return BioContent(*bio);
}

// Reads the first certificate in the text; later ones are ignored.
TX509Ptr CertificateFromPem(std::string_view pem) {
    auto bio = ReadOnlyBio(pem);
    TX509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) ThrowOpenSslError("PEM_read_bio_X509");
    return cert;
}

// The result is binary DER, so it may contain NUL bytes and must be handled by length.
// PKCS12_create refuses a key that doesn't belong to the certificate, which raises here.
std::string SavePkcs12(const X509& cert, const EVP_PKEY& key, const std::string& password) {
    // PKCS12_create only reads the key and the certificate; its parameters
    // predate const. NID 0 selects OpenSSL 3's defaults: AES-256-CBC under
    // PBKDF2 for both the key and the certificate, and a SHA-256 MAC.
    std::unique_ptr<PKCS12, TPkcs12Free> bundle(
        PKCS12_create(password.c_str(), nullptr, const_cast<EVP_PKEY*>(&key), const_cast<X509*>(&cert),
                      nullptr, 0, 0, 0, 0, 0));
    if (!bundle) ThrowOpenSslError("PKCS12_create");
    auto bio = NewMemoryBio();
    if (i2d_PKCS12_bio(bio.get(), bundle.get()) != 1) ThrowOpenSslError("i2d_PKCS12_bio");
    return BioContent(*bio);
}

std::optional<TPkcs12Content> LoadPkcs12(std::string_view bytes, const std::string& password) {
    auto bio = ReadOnlyBio(bytes);
    std::unique_ptr<PKCS12, TPkcs12Free> bundle(d2i_PKCS12_bio(bio.get(), nullptr));
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* others = nullptr;
    const bool parsed = bundle && PKCS12_parse(bundle.get(), password.c_str(), &key, &cert, &others) == 1;
    // The raw results get owners right after parsing, so each later return frees them. Additional
    // certificates in the bundle are freed, not handed on.
    std::unique_ptr<STACK_OF(X509), TX509StackFree> othersOwner(others);
    TPkcs12Content content{TX509Ptr(cert), TEvpPkeyPtr(key)};
    // A failed load is an answer here, not an error: drop what the library queued.
    ERR_clear_error();
    // Parsing can succeed for a bundle without a key or certificate, so both are tested before the
    // pair is compared.
    if (!parsed || !content.certificate || !content.privateKey ||
        X509_check_private_key(content.certificate.get(), content.privateKey.get()) != 1) {
        // A mismatch found by X509_check_private_key queues an error after the first clearing;
        // left there, it would show up in the text of a later, unrelated ThrowOpenSslError.
        ERR_clear_error();
        return std::nullopt;
    }
    return content;
}

}  // namespace kalv::server
