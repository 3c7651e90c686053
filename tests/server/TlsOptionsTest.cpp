/*
 * Checks the path from TLS settings written as text to a configured OpenSSL server context. The
 * first tests cover the pure steps: splitting a list of names, translating standard suite names
 * into the settings' spelling, and sorting the chosen suites into OpenSSL's two lists. The fixture
 * tests then apply whole settings to a real context and read the result back through OpenSSL's
 * getters. Settings that cannot be honoured are either dropped with a log line or, for
 * certificates and keys, refused with an exception.
 */
#include "server/TlsOptions.h"

#include <memory>

#include <gtest/gtest.h>

#include "certs/LocalCertificates.h"

namespace kalv::server {
namespace {

TEST(TlsOptionsTest, NameListSplitsAtCommasAndBlanksKeepingQuotedNames) {
    struct TCase {
        const char* text;
        std::vector<std::string> names;
    };
    // Runs of separators yield no empty names, so the two commas before C add nothing. Quotes
    // protect a blank inside a name and are themselves removed.
    const TCase cases[] = {
        {"", {}},
        {"A,B", {"A", "B"}},
        {" A , B ,, C ", {"A", "B", "C"}},
        {"A B", {"A", "B"}},
        {"\"A B\",C", {"A B", "C"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SplitNameList(c.text), c.names);
    }
}

TEST(TlsOptionsTest, StandardNamesMapOntoSettingNames) {
    struct TCase {
        const char* standard;
        const char* setting;
    };
    // The TLS_ prefix, WITH and CBC disappear, and a key size joins its cipher: AES_128 becomes
    // AES128. RC4_128 and 3DES_EDE shrink to RC4 and 3DES, while CCM_8 becomes CCM8. TLS 1.3 names
    // have no WITH part and must still come out right.
    const TCase cases[] = {
        {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE_RSA_AES128_GCM_SHA256"},
        {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", "RSA_3DES_SHA"},
        {"TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "DHE_RSA_CHACHA20_POLY1305_SHA256"},
        {"TLS_RSA_WITH_CAMELLIA_256_CBC_SHA", "RSA_CAMELLIA256_SHA"},
        {"TLS_DH_anon_WITH_AES_128_CBC_SHA", "DH_anon_AES128_SHA"},
        {"TLS_RSA_WITH_RC4_128_MD5", "RSA_RC4_MD5"},
        {"TLS_SRP_SHA_RSA_WITH_AES_256_CBC_SHA", "SRP_SHA_RSA_AES256_SHA"},
        {"TLS_AES_256_GCM_SHA384", "AES256_GCM_SHA384"},
        {"TLS_AES_128_CCM_8_SHA256", "AES128_CCM8_SHA256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(SettingNameOfStandardName(c.standard), c.setting);
    }
}

TEST(TlsOptionsTest, SettingNamesSelectExactlyTheNamedSuites) {
    // Names match whatever their case, and the result keeps the order of the setting. OpenSSL
    // configures TLS 1.3 suites separately from older ones, hence two lists, and the one without a
    // match stays empty.
    const auto twoSuites = SelectCipherSuites("ECDHE_RSA_AES128_GCM_SHA256, ecdhe_rsa_aes256_gcm_sha384");
    EXPECT_EQ(twoSuites.tls12List, "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384");
    EXPECT_EQ(twoSuites.tls13List, "");
    EXPECT_TRUE(twoSuites.skipped.empty());

    // One setting can feed both lists. Names that cannot be offered are collected in their given
    // order instead of making the whole selection fail.
    const auto mixed = SelectCipherSuites("\"AES128_GCM_SHA256\" RSA_IDEA_MD5 NOT_A_SUITE DH_anon_AES128_SHA");
    EXPECT_EQ(mixed.tls13List, "TLS_AES_128_GCM_SHA256");
    EXPECT_EQ(mixed.tls12List, "ADH-AES128-SHA");
    EXPECT_EQ(mixed.skipped, (std::vector<std::string>{"RSA_IDEA_MD5", "NOT_A_SUITE"}));
}

class TlsContextTest : public ::testing::Test {
protected:
    // Generates a real certificate with its matching key, because configuring a context without a
    // usable pair throws. The CA certificate itself serves as the server's.
    TlsContextTest() : ctx_(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free) {
        const auto authority = GenerateCACertificate();
        settings_.certificatePem = authority.CertificatePem();
        settings_.privateKeyPem = authority.PrivateKeyPem();
    }

    void Configure() {
        // Lines pile up in log_ over repeated calls, so a test that counts them per call has to
        // clear it first.
        ConfigureServerTls(ctx_.get(), settings_, [this](const std::string& line) { log_.push_back(line); });
    }

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
    TTlsSettings settings_;
    std::vector<std::string> log_;
};

TEST_F(TlsContextTest, VersionsFromTheSettingBecomeOpenSslLimits) {
    struct TCase {
        const char* name;
        TTlsVersions versions;
        int min;
        int max;
        bool legacyLevel;
        std::uint64_t excluded;
        std::size_t logLines;
    };
    // No versions at all means TLS 1.2 to 1.3. A gap inside the range needs an exclusion bit: 1.0
    // with 1.2 gives limits 1.0 and 1.2 plus SSL_OP_NO_TLSv1_1. Each SSL version is dropped with
    // one log line, so SSL 2 and 3 alone give two lines and fall back to the default range.
    const TCase cases[] = {
        {"default", 0, TLS1_2_VERSION, TLS1_3_VERSION, false, 0, 0},
        {"1.3 only", kTls13, TLS1_3_VERSION, TLS1_3_VERSION, false, 0, 0},
        {"1.0 and 1.2", kTls10 | kTls12, TLS1_VERSION, TLS1_2_VERSION, true, SSL_OP_NO_TLSv1_1, 0},
        {"SSL 3 and 1.2", kSsl3 | kTls12, TLS1_2_VERSION, TLS1_2_VERSION, false, 0, 1},
        {"SSL only", kSsl2 | kSsl3, TLS1_2_VERSION, TLS1_3_VERSION, false, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Limits, options and security level stay on a context, so each row needs a new one.
        ctx_.reset(SSL_CTX_new(TLS_server_method()));
        log_.clear();
        settings_.versions = c.versions;
        Configure();
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx_.get()), c.min);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx_.get()), c.max);
        EXPECT_EQ(SSL_CTX_get_security_level(ctx_.get()) == 0, c.legacyLevel);
        EXPECT_EQ(SSL_CTX_get_options(ctx_.get()) & (SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2),
                  c.excluded);
        EXPECT_EQ(log_.size(), c.logLines);
    }
}

TEST_F(TlsContextTest, NoSessionReuseRenegotiationOrClientCertificates) {
    Configure();
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx_.get()), SSL_SESS_CACHE_OFF);
    // Switching off the cache does not stop TLS 1.3 tickets; their number has to be zero as well.
    // SSL_OP_NO_TICKET below covers the stateless tickets of earlier versions.
    EXPECT_EQ(SSL_CTX_get_num_tickets(ctx_.get()), 0u);
    const auto options = SSL_CTX_get_options(ctx_.get());
    EXPECT_TRUE(options & SSL_OP_NO_TICKET);
    EXPECT_TRUE(options & SSL_OP_NO_RENEGOTIATION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx_.get()), SSL_VERIFY_NONE);
}

TEST_F(TlsContextTest, DefaultSuitesHaveForwardSecrecyAndAead) {
    Configure();
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), &SSL_free);
    // The list belongs to ssl and must not be freed here.
    STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl.get());
    // An empty list would let the loop below pass without checking anything.
    ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 0);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
        SCOPED_TRACE(SSL_CIPHER_get_name(cipher));
        EXPECT_TRUE(SSL_CIPHER_is_aead(cipher));
        const int kx = SSL_CIPHER_get_kx_nid(cipher);
        EXPECT_TRUE(kx == NID_kx_ecdhe || kx == NID_kx_dhe || kx == NID_kx_any);  // "any": TLS 1.3
    }
}

TEST_F(TlsContextTest, SuitesLimitTheVersionsThatCanUseThem) {
    settings_.cipherSuites = "AES256_GCM_SHA384, NOT_A_SUITE";
    Configure();
    // The one usable suite belongs to TLS 1.3, so the minimum rises to 1.3 although the versions
    // setting was not touched.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx_.get()), TLS1_3_VERSION);
    EXPECT_EQ(log_, std::vector<std::string>{"CipherSuites: NOT_A_SUITE is not offered by OpenSSL: skipped"});
}

TEST_F(TlsContextTest, MissingOrBrokenCertificateIsRefused) {
    // The rows are an absent pair, malformed PEM, and a valid certificate with the key of another
    // one. The list is built before the first pass, so the third row holds the original
    // certificate even though the loop overwrites settings_.
    for (const auto& [certificate, key] : {std::pair<std::string, std::string>{"", ""},
                                           {"-----BEGIN CERTIFICATE-----\nxx\n-----END CERTIFICATE-----\n", "x"},
                                           {settings_.certificatePem, GenerateCACertificate().PrivateKeyPem()}}) {
        settings_.certificatePem = certificate;
        settings_.privateKeyPem = key;
        EXPECT_THROW(Configure(), ETlsSetup);
    }
}

}  // namespace
}  // namespace kalv::server
