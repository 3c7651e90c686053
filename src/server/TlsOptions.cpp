/*
 * Turns the TLS settings into calls on an SSL_CTX that the caller supplies. ConfigureServerTls
 * first reduces the asked versions to a range, then lets the chosen suites narrow it, applies
 * range and options, and loads certificate and key last. Suite names are matched against a table
 * read from a temporary context, so the linked OpenSSL decides which names exist. Versions and
 * suites that cannot be offered are logged and passed over, while a refused suite list,
 * certificate or key throws ETlsSetup with the text drained from OpenSSL's error queue.
 */
#include "server/TlsOptions.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <openssl/err.h>
#include <openssl/pem.h>

namespace kalv::server {
namespace {

using TCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using TSslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;
using TBioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Asked for explicitly so that the two CCM suites, off by default, are offered too.
constexpr const char* kAllTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:"
    "TLS_AES_128_CCM_SHA256:TLS_AES_128_CCM_8_SHA256";

// Used for TLS 1.2 when the setting names no suites: forward secrecy and
// AEAD only (Mozilla's "intermediate" list). TLS 1.3 keeps OpenSSL's suites.
constexpr const char* kDefaultTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

std::string Upper(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::toupper is undefined for the negative values a
    // plain char may hold.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would never end.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

// Empties the calling thread's error queue, oldest entry first, joined by "; ". A second call in a
// row therefore gives only the fallback text.
std::string OpenSslErrors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += text.empty() ? "" : "; ";
        text += buffer;
    }
    return text.empty() ? "unknown OpenSSL error" : text;
}

struct TOfferedSuite {
    std::string settingName;  // upper case
    std::string openSslName;
    bool tls13 = false;
    const SSL_CIPHER* cipher = nullptr;
};

// The suites a context offers, in its order of preference.
std::vector<const SSL_CIPHER*> CiphersOf(SSL_CTX* ctx) {
    // The cipher stack belongs to this temporary SSL object, so the pointers are copied out before
    // it is freed; the ciphers they point to are OpenSSL's own and stay valid.
    TSslPtr ssl(SSL_new(ctx), &SSL_free);
    std::vector<const SSL_CIPHER*> result;
    STACK_OF(SSL_CIPHER)* ciphers = ssl ? SSL_get_ciphers(ssl.get()) : nullptr;
    for (int i = 0; ciphers && i < sk_SSL_CIPHER_num(ciphers); ++i) {
        result.push_back(sk_SSL_CIPHER_value(ciphers, i));
    }
    return result;
}

// Every suite this OpenSSL build can negotiate at security level 0.
std::vector<TOfferedSuite> OfferedSuites() {
    TCtxPtr ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    if (!ctx) {
        return {};
    }
    SSL_CTX_set_security_level(ctx.get(), 0);
    // COMPLEMENTOFALL adds the suites that ALL leaves out, so the table covers both groups.
    SSL_CTX_set_cipher_list(ctx.get(), "ALL:COMPLEMENTOFALL");
    SSL_CTX_set_ciphersuites(ctx.get(), kAllTls13Suites);
    std::vector<TOfferedSuite> suites;
    for (const SSL_CIPHER* cipher : CiphersOf(ctx.get())) {
        const char* standard = SSL_CIPHER_standard_name(cipher);
        // Without a standard name no setting name can be derived, so the suite is left out of the
        // table.
        if (!standard) {
            continue;
        }
        // Decides which list a selected suite joins later: OpenSSL takes TLS 1.3 suites through a
        // call of their own.
        const bool tls13 = std::string_view(SSL_CIPHER_get_version(cipher)) == "TLSv1.3";
        suites.push_back({Upper(SettingNameOfStandardName(standard)),
                          tls13 ? standard : SSL_CIPHER_get_name(cipher), tls13, cipher});
    }
    return suites;
}

// The suites a listener offers when the setting names none: the TLS 1.2
// default list and OpenSSL's own TLS 1.3 suites.
std::vector<const SSL_CIPHER*> DefaultSuites() {
    // Setting the cipher list leaves a new context's TLS 1.3 suites untouched, which is how both
    // groups end up in the result. On failure the result is empty and CipherSuiteTable marks no
    // suite as default.
    TCtxPtr ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    if (!ctx || SSL_CTX_set_cipher_list(ctx.get(), kDefaultTls12Suites) != 1) {
        return {};
    }
    return CiphersOf(ctx.get());
}

void AppendListItem(std::string& list, const std::string& item) {
    if (list.find(item) == std::string::npos) {
        list += list.empty() ? "" : ":";
        list += item;
    }
}

// OpenSSL takes an inclusive minimum and maximum rather than a set, so gaps between them are kept
// apart as options. The initial values are what VersionRange falls back to.
struct TVersionRange {
    int min = TLS1_2_VERSION;
    int max = TLS1_3_VERSION;
    long excluded = 0;  // SSL_OP_NO_* for versions inside the range that were not asked for
    bool legacy = false;
};

// Example: kTls10 | kTls12 gives min TLS 1.0, max TLS 1.2, SSL_OP_NO_TLSv1_1 in `excluded` and
// `legacy` true.
TVersionRange VersionRange(TTlsVersions versions, const TTlsLog& log) {
    if (versions & kSsl2) {
        log("SslTlsVersions: SSL 2.0 is not offered by OpenSSL: skipped");
    }
    if (versions & kSsl3) {
        log("SslTlsVersions: SSL 3.0 is not offered by OpenSSL: skipped");
    }
    struct TStep { TTlsVersions bit; int version; long noOption; };
    // Must stay in ascending order: the first version asked for becomes the minimum and the last
    // one the maximum.
    constexpr TStep kSteps[] = {{kTls10, TLS1_VERSION, SSL_OP_NO_TLSv1},
                                {kTls11, TLS1_1_VERSION, SSL_OP_NO_TLSv1_1},
                                {kTls12, TLS1_2_VERSION, SSL_OP_NO_TLSv1_2},
                                {kTls13, TLS1_3_VERSION, SSL_OP_NO_TLSv1_3}};
    TVersionRange range{0, 0, 0, false};
    for (const auto& step : kSteps) {
        if (versions & step.bit) {
            range.min = range.min ? range.min : step.version;
            range.max = step.version;
        }
    }
    // Zero still means unset here, which happens for an empty set and for one holding just SSL 2.0
    // or 3.0.
    if (!range.min) {
        return TVersionRange{};  // nothing OpenSSL can offer was asked for: the defaults
    }
    for (const auto& step : kSteps) {
        // Versions outside the range need no option, since the bounds already shut them out.
        if (step.version > range.min && step.version < range.max && !(versions & step.bit)) {
            range.excluded |= step.noOption;
        }
    }
    range.legacy = range.min < TLS1_2_VERSION;
    return range;
}

// The order counts: chain certificates attach to the leaf loaded before them, and the key is
// checked against that leaf.
void UseCertificate(SSL_CTX* ctx, const TTlsSettings& settings) {
    if (settings.certificatePem.empty() || settings.privateKeyPem.empty()) {
        throw ETlsSetup("TLS is on but no server certificate with its key was given");
    }
    TBioPtr certBio(BIO_new_mem_buf(settings.certificatePem.data(), static_cast<int>(settings.certificatePem.size())),
                    &BIO_free);
    X509* leaf = PEM_read_bio_X509_AUX(certBio.get(), nullptr, nullptr, nullptr);
    if (!leaf || SSL_CTX_use_certificate(ctx, leaf) != 1) {
        X509_free(leaf);
        throw ETlsSetup("server certificate: " + OpenSslErrors());
    }
    // The context holds its own reference after SSL_CTX_use_certificate, so this one is released
    // on success as well as on failure.
    X509_free(leaf);
    while (X509* chainCert = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
        SSL_CTX_add0_chain_cert(ctx, chainCert);  // takes ownership
    }
    // Left in the queue, that entry would show up in the message for a bad key below.
    ERR_clear_error();  // the end of the PEM text reads as an error

    TBioPtr keyBio(BIO_new_mem_buf(settings.privateKeyPem.data(), static_cast<int>(settings.privateKeyPem.size())),
                   &BIO_free);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
    const bool keyUsed = key && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    EVP_PKEY_free(key);
    if (!keyUsed || SSL_CTX_check_private_key(ctx) != 1) {
        throw ETlsSetup("server private key: " + OpenSslErrors());
    }
}

}  // namespace

// Quotes toggle a mode and are dropped themselves: "a b",c d gives the names a b, c and d. An
// unclosed quote takes the rest of the text into one name.
std::vector<std::string> SplitNameList(std::string_view text) {
    std::vector<std::string> names;
    std::string current;
    bool quoted = false;
    for (const char c : text) {
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == ',' || c == ' ' || c == '\t')) {
            if (!current.empty()) {
                names.push_back(std::move(current));
            }
            // Needed even after the move above, which leaves the string in an unspecified state.
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) {
        names.push_back(std::move(current));
    }
    return names;
}

// Example: TLS_RSA_WITH_3DES_EDE_CBC_SHA becomes RSA_3DES_SHA, and TLS_AES_128_CCM_8_SHA256
// becomes AES128_CCM8_SHA256. The result keeps its letter case; callers that compare names fold it
// themselves.
std::string SettingNameOfStandardName(std::string_view standardName) {
    std::string name(standardName);
    if (name.rfind("TLS_", 0) == 0) {
        name.erase(0, 4);
    }
    ReplaceAll(name, "_WITH_", "_");
    ReplaceAll(name, "_EDE", "");
    ReplaceAll(name, "_CBC", "");
    ReplaceAll(name, "AES_128", "AES128");
    ReplaceAll(name, "AES_256", "AES256");
    ReplaceAll(name, "CAMELLIA_128", "CAMELLIA128");
    ReplaceAll(name, "CAMELLIA_256", "CAMELLIA256");
    ReplaceAll(name, "RC4_128", "RC4");
    ReplaceAll(name, "CCM_8", "CCM8");
    return name;
}

// The order of the setting becomes the order within each list. Wanted names are upper-cased but
// not shortened, so a full standard name with its TLS_ prefix ends up in `skipped`.
TCipherSelection SelectCipherSuites(std::string_view cipherSuites) {
    const auto offered = OfferedSuites();
    TCipherSelection selection;
    for (const auto& wanted : SplitNameList(cipherSuites)) {
        const std::string key = Upper(wanted);
        bool found = false;
        for (const auto& suite : offered) {
            if (suite.settingName == key) {
                AppendListItem(suite.tls13 ? selection.tls13List : selection.tls12List, suite.openSslName);
                found = true;
            }
        }
        if (!found) {
            selection.skipped.push_back(wanted);
        }
    }
    return selection;
}

std::vector<TCipherSuiteEntry> CipherSuiteTable() {
    const std::vector<const SSL_CIPHER*> byDefault = DefaultSuites();
    std::vector<TCipherSuiteEntry> table;
    for (auto& suite : OfferedSuites()) {
        // The two lists come from different contexts, so suites are matched by their id.
        const bool isDefault = std::any_of(byDefault.begin(), byDefault.end(), [&](const SSL_CIPHER* cipher) {
            return SSL_CIPHER_get_id(cipher) == SSL_CIPHER_get_id(suite.cipher);
        });
        table.push_back({std::move(suite.settingName), suite.cipher, isDefault});
    }
    return table;
}

// A throw leaves the context partly configured, so the caller should not go on to use it.
void ConfigureServerTls(SSL_CTX* ctx, const TTlsSettings& settings, const TTlsLog& log) {
    TVersionRange range = VersionRange(settings.versions, log);

    // TLS 1.0 and 1.1 have no AEAD suites: a page that asked for them keeps
    // OpenSSL's full default list.
    if (settings.cipherSuites.empty() && !range.legacy &&
        SSL_CTX_set_cipher_list(ctx, kDefaultTls12Suites) != 1) {
        throw ETlsSetup("cipher suites: " + OpenSslErrors());
    }
    if (!settings.cipherSuites.empty()) {
        const TCipherSelection selection = SelectCipherSuites(settings.cipherSuites);
        for (const auto& name : selection.skipped) {
            log("CipherSuites: " + name + " is not offered by OpenSSL: skipped");
        }
        if (selection.tls12List.empty() && selection.tls13List.empty()) {
            log("CipherSuites: no listed suite is offered by OpenSSL: the default suites stay");
        } else {
            // A version left without any suite could only fail its handshakes.
            if (selection.tls12List.empty()) {
                // With the default versions and just TLS 1.3 suites listed, the minimum rises to
                // TLS 1.3 and both bounds meet there.
                range.min = std::max(range.min, TLS1_3_VERSION);
            } else if (SSL_CTX_set_cipher_list(ctx, selection.tls12List.c_str()) != 1) {
                throw ETlsSetup("cipher suites: " + OpenSslErrors());
            }
            if (selection.tls13List.empty()) {
                range.max = std::min(range.max, TLS1_2_VERSION);
            } else if (SSL_CTX_set_ciphersuites(ctx, selection.tls13List.c_str()) != 1) {
                throw ETlsSetup("cipher suites: " + OpenSslErrors());
            }
        }
    }
    // Happens, for example, when just TLS 1.2 is asked for and the listed suites are all TLS 1.3:
    // min becomes 1.3 while max stays 1.2. It is logged, not thrown.
    if (range.min > range.max) {
        log("CipherSuites: the listed suites fit none of the asked TLS versions: no handshake can succeed");
    }
    // OpenSSL 3 refuses TLS 1.0 and 1.1 above security level 0.
    if (range.legacy) {
        SSL_CTX_set_security_level(ctx, 0);
    }
    SSL_CTX_set_min_proto_version(ctx, range.min);
    SSL_CTX_set_max_proto_version(ctx, range.max);

    SSL_CTX_set_options(ctx, static_cast<unsigned long>(range.excluded) | SSL_OP_NO_TICKET |
                                 SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // SSL_OP_NO_TICKET alone would still let a TLS 1.3 server send stateful tickets, so their
    // number is set to zero too.
    SSL_CTX_set_num_tickets(ctx, 0);
    // Clients are never asked for a certificate.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

    // Comes after the security level is set, because OpenSSL checks a certificate against that
    // level as it is loaded.
    UseCertificate(ctx, settings);
}

}  // namespace kalv::server
