/*
 * Drives the certificate vault through real files in a temporary folder: a start loads or creates
 * a PKCS#12 authority, copies it out as DER and signs a server certificate, which is then checked
 * in memory and with the `openssl` program. The fixture's callbacks read its flags at the moment
 * they are called, so a test sets rights and the elevated run first, loads next and looks at the
 * run count last. Elevation is imitated in process by running the same vault code with the rights
 * granted. The tests without the fixture cover serial numbers, settings, folder choice, deletion,
 * names and protocol lists.
 */
#include "certs/LocalCertificates.h"

#include "core/AppIdentity.h"
#include "core/AppUtils.h"
#include "core/ConfigManager.h"
#include "support/TestSupport.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <regex>

namespace kalv::server {
namespace {

namespace fs = std::filesystem;
using kalv::test::ReadFile;
using kalv::test::TEnvGuard;
using kalv::test::TTempDir;
using kalv::test::WriteFile;

// Held as time_t, so day counts multiplied by it are computed in that type and not in int.
constexpr std::time_t kDay = 24 * 60 * 60;

// Output (stdout and stderr) of a command line built from test-owned paths.
std::string RunCommand(const std::string& command) {
    // A command that cannot be started gives an empty string, and the exit status is dropped, so
    // callers must judge by the text they expect. Merging stderr puts the tool's own error message
    // into a failed assertion.
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return output;
    // Appending by byte count keeps NUL bytes; the loop ends when fread() returns 0.
    char buffer[4096];
    while (const std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    pclose(pipe);
    return output;
}

// The name options matter to the patterns below: `multiline` puts each name field on its own line
// and `show_type` adds the string type, such as PRINTABLESTRING. The path stands in single quotes,
// so it must not contain one.
std::string X509Text(const fs::path& derFile) {
    return RunCommand("openssl x509 -inform DER -noout -text -nameopt multiline,show_type -in '" +
                      derFile.string() + "'");
}

// The line that follows the given line of `openssl x509 -text`, trimmed.
std::string LineAfter(const std::string& text, const std::string& line) {
    // The heading must match up to its line break, trailing blanks included: OpenSSL prints
    // "critical" after the colon of a critical extension and only a blank after that of another,
    // which is why the alternative names are looked up with a blank at the end.
    const auto at = text.find(line + "\n");
    // The marker equals no expected value, so a missing heading fails the comparison and names
    // itself in the message.
    if (at == std::string::npos) return "<no " + line + ">";
    const auto start = text.find_first_not_of(' ', at + line.size() + 1);
    return text.substr(start, text.find('\n', start) - start);
}

// Seconds from now to the certificate's end.
long SecondsLeft(const X509& cert) {
    // ASN1_TIME_diff splits the distance into days and a rest with the same sign: 10 days and 30
    // seconds become 864030, and a certificate that has ended gives a negative result. The time
    // made here must be freed; the one read from the certificate stays the certificate's.
    int days = 0;
    int seconds = 0;
    ASN1_TIME* now = ASN1_TIME_set(nullptr, std::time(nullptr));
    ASN1_TIME_diff(&days, &seconds, now, X509_get0_notAfter(&cert));
    ASN1_TIME_free(now);
    return static_cast<long>(days) * kDay + seconds;
}

// The zeros are literal text, so only the day comes from the clock: at 14:20 UTC on the 5th, going
// back 24 hours gives the 4th at 14:20, printed as the 4th at 00:00:00. `%e` pads a one-digit day
// with a blank, as OpenSSL does.
std::string YesterdayMidnightUtcText() {
    const std::time_t yesterday = std::time(nullptr) - kDay;
    std::tm utc{};
    gmtime_r(&yesterday, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%b %e 00:00:00 %Y GMT", &utc);
    return text;
}

// GoogleTest builds a new fixture object for each test, so folder, flags and counter start fresh
// and nothing carries over between tests.
class LocalCertificatesTest : public ::testing::Test {
protected:
    // Builds a new set on each call, always with the same paths, so two calls address the same
    // vault. The default password is the one WriteVaultEndingIn() uses; passing another one
    // produces a vault that the default cannot open.
    TCertificateOptions Options(const std::string& password = "test password") {
        TCertificateOptions options;
        options.vaultFilePath = dir_ / "machine/1.0/vault.db";
        options.vaultPassword = password;
        options.caCopyFilePath = dir_ / "user/ca/kalv_ca.cer";
        options.serverCertFilePath = dir_ / "user/tmp/kalv_server.cer";
        options.extraNamesFilePath = dir_ / "user/san";
        // Captures the fixture and not the flag's value: a later change of rights_ also reaches
        // options built earlier, and the options must not outlive the fixture.
        options.hasVaultRights = [this] { return rights_; };
        // Counts the request first, then does the stored work if there is some. The work runs
        // whatever elevatedAccepted_ says; that flag decides only the answer the caller gets.
        options.runElevatedReinstall = [this] {
            ++elevatedRuns_;
            if (elevatedRun_) elevatedRun_();
            return elevatedAccepted_;
        };
        // The trailing blank is deliberate: the server certificate test expects this address
        // trimmed. The loopback entry repeats a name the certificate has anyway, to show that it
        // is not listed twice.
        options.localIPAddresses = [] { return std::vector<std::string>{"192.0.2.7 ", "127.0.0.1"}; };
        return options;
    }

    // What an elevated run does: the same work with the rights to do it.
    void ElevatedRunCreatesVault(const std::string& password) {
        // Options are built when the callback runs, and the rights are then forced on, because
        // rights_ is normally false for the caller. A password other than the caller's leaves a
        // vault that still does not open afterwards.
        elevatedRun_ = [this, password] {
            auto options = Options(password);
            options.hasVaultRights = [] { return true; };
            TLocalCertificates(options).CreateCertificateVault();
        };
    }

    // Writes a vault whose authority ends after the given number of days.
    std::string WriteVaultEndingIn(long days) {
        // Returns the DER form of the authority it stored, which tests compare with what a later
        // load returns to tell a kept authority from a renewed one.
        const TCertificateWithKey ca = GenerateCACertificate();
        const std::time_t now = std::time(nullptr);
        // The start lies 400 days back so that it stays before the end even when `days` is
        // negative: -1 gives a certificate that ran for 399 days and ended yesterday.
        SetValidity(*ca.certificate, now - 400 * kDay, now + days * kDay);
        // The validity is part of the signed data, so changing it makes the earlier signature
        // invalid; signing has to come after SetValidity() and before the vault is saved.
        SignSha256(*ca.certificate, *ca.privateKey);
        fs::create_directories(Options().vaultFilePath.parent_path());
        WriteFile(Options().vaultFilePath, SavePkcs12(*ca.certificate, *ca.privateKey, "test password"));
        return ca.CertificateDer();
    }

    TTempDir dir_;
    bool rights_ = true;
    bool elevatedAccepted_ = true;
    int elevatedRuns_ = 0;
    // Empty by default; the elevation callback then only counts the request and answers.
    std::function<void()> elevatedRun_;
};

// Two starts on one folder: the authority must survive the second, while the server certificate is
// made again each time.
TEST_F(LocalCertificatesTest, FirstStartCreatesThePrivateVaultAndTheNextStartReusesIt) {
    TLocalCertificates certificates(Options());
    const auto first = certificates.LoadOrCreate();
    EXPECT_TRUE(first.newAuthority);

    const auto vault = Options().vaultFilePath;
    // The mask drops bits such as set-user-ID, and the equality then demands that group and others
    // have no access at all.
    EXPECT_EQ(fs::status(vault).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ReadFile(Options().caCopyFilePath), first.authority.CertificateDer());
    EXPECT_EQ(ReadFile(Options().serverCertFilePath), first.server.CertificateDer());
    // Only the vault is left in its folder: no temporary file survives.
    EXPECT_EQ(std::distance(fs::directory_iterator(vault.parent_path()), fs::directory_iterator()), 1);

    // Another PKCS#12 reader opens it with the password and finds the authority.
    const std::string dump =
        RunCommand("openssl pkcs12 -in '" + vault.string() + "' -passin 'pass:test password' -nokeys -info");
    // `-info` reports the kinds of bags on stderr, which RunCommand() merges into the dump. A
    // shrouded key bag is one whose private key is stored encrypted; `-nokeys` keeps the key
    // itself out of the output.
    EXPECT_NE(dump.find("CA Root - "), std::string::npos) << dump;
    EXPECT_NE(dump.find("Shrouded Keybag"), std::string::npos) << dump;

    const auto second = TLocalCertificates(Options()).LoadOrCreate();
    EXPECT_FALSE(second.newAuthority);
    EXPECT_EQ(second.authority.CertificateDer(), first.authority.CertificateDer());
    EXPECT_NE(second.server.CertificateDer(), first.server.CertificateDer());
}

TEST_F(LocalCertificatesTest, AuthorityCarriesExactlyItsFieldsAndExtensions) {
    const TEnvGuard utc("TZ", "UTC");
    // The C library may keep a zone it read earlier, so a changed TZ takes effect reliably only
    // after tzset(). The expected start is midnight UTC; midnight in another zone would print as a
    // different hour.
    tzset();
    TLocalCertificates(Options()).getCertificateStorage();
    const std::string text = X509Text(Options().caCopyFilePath);

    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
    // OpenSSL writes "(Negative)" in front of a serial number below zero, so the word's absence
    // proves the sign.
    EXPECT_EQ(text.find("Negative"), std::string::npos);
    EXPECT_NE(text.find("Not Before: " + YesterdayMidnightUtcText()), std::string::npos) << text;

    // One pattern across three lines fixes the order of the name fields and their string types as
    // well as their values.
    const std::regex subject("countryName *= PRINTABLESTRING:" + CompanyCountry() +
                             "\n *organizationName *= PRINTABLESTRING:" + CompanyName() +
                             "\n *commonName *= PRINTABLESTRING:" + ProductName() + " CA Root - [0-9A-Za-y]{8}\n");
    std::smatch issuerMatch;
    ASSERT_TRUE(std::regex_search(text, issuerMatch, subject)) << text;
    // OpenSSL prints the issuer before the subject. Searching for the very text of the first
    // match, from one character past its start, finds it again only if both names are identical,
    // random part included.
    EXPECT_NE(text.find(issuerMatch.str(), issuerMatch.position() + 1), std::string::npos) << "subject = issuer";

    EXPECT_EQ(LineAfter(text, "            X509v3 Basic Constraints: critical"), "CA:TRUE, pathlen:0");
    EXPECT_EQ(LineAfter(text, "            X509v3 Key Usage: critical"), "Certificate Sign, CRL Sign");
    // The line break and twelve blanks select the extension titles; the "X509v3 extensions:"
    // heading is indented less and is not counted. A third extension would fail the test even if
    // the two expected ones were right.
    const std::regex extension("\n            X509v3 [^\n]*:");
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), extension), std::sregex_iterator()), 2);
}

TEST_F(LocalCertificatesTest, ServerCertificateIsSignedForLocalhostAndTheListedNames) {
    const TEnvGuard utc("TZ", "UTC");
    tzset();
    fs::create_directories(dir_ / "user");
    // Four lines for four outcomes: an IP address, an empty line that is skipped, a name that
    // needs trimming, and an entry that is dropped. The CRLF endings must not end up in the names.
    WriteFile(Options().extraNamesFilePath, "10.0.0.5\r\n\r\n  printer.local \r\nbad name\r\n");
    TLocalCertificates certificates(Options());
    const auto both = certificates.LoadOrCreate();
    const std::string text = X509Text(Options().serverCertFilePath);

    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
    EXPECT_EQ(text.find("Negative"), std::string::npos);
    EXPECT_NE(text.find("Not Before: " + YesterdayMidnightUtcText()), std::string::npos) << text;
    // The end is counted from now and not from the start, which lies 24 to 48 hours back. The 120
    // seconds allow for the time between signing and this check.
    EXPECT_NEAR(SecondsLeft(*both.server.certificate), kServerValidityDays * kDay, 120);
    EXPECT_NEAR(SecondsLeft(*both.authority.certificate), kCAValidityDays * kDay, 120);
    const std::regex subject("Subject:\n *countryName *= PRINTABLESTRING:" + CompanyCountry() +
                             "\n *organizationName *= PRINTABLESTRING:" + CompanyName() +
                             "\n *commonName *= PRINTABLESTRING:localhost\n");
    EXPECT_TRUE(std::regex_search(text, subject)) << text;
    // Verifiers find the issuer by name, so these two names must match for the chain to build.
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(both.server.certificate.get()),
                            X509_get_subject_name(both.authority.certificate.get())),
              0);

    EXPECT_EQ(LineAfter(text, "            X509v3 Key Usage: critical"), "Digital Signature, Key Encipherment");
    EXPECT_EQ(LineAfter(text, "            X509v3 Extended Key Usage: critical"),
              "TLS Web Server Authentication, TLS Web Client Authentication");
    // The loopback address of the interface list is already there; the line
    // with a blank cannot be a DNS name and is left out.
    // OpenSSL 3.0 writes ::1 in full, later releases shortened.
    const std::string altNames = LineAfter(text, "            X509v3 Subject Alternative Name: ");
    // The whole list is matched, so order counts: built-in loopback names first, then interface
    // addresses, then the entries of the file. Numeric entries must appear as IP addresses, since
    // clients do not match an IP address against a DNS name.
    EXPECT_TRUE(std::regex_match(altNames, std::regex("DNS:localhost, IP Address:127\\.0\\.0\\.1, "
                                                      "IP Address:(0:0:0:0:0:0:0:1|::1), IP Address:192\\.0\\.2\\.7, "
                                                      "IP Address:10\\.0\\.0\\.5, DNS:printer\\.local")))
        << altNames;

    // `openssl verify` checks the first certificate of chain.pem, here the server's, against the
    // authority alone. The purpose option also makes it test the extended key usage for a TLS
    // server.
    WriteFile(dir_ / "ca.pem", both.authority.CertificatePem());
    WriteFile(dir_ / "chain.pem", both.CertificateChainPem());
    const std::string verified = RunCommand("openssl verify -purpose sslserver -CAfile '" + (dir_ / "ca.pem").string() +
                                     "' '" + (dir_ / "chain.pem").string() + "'");
    EXPECT_NE(verified.find(": OK"), std::string::npos) << verified;
    // What a TLS context is given: the chain's first certificate and the key belong together.
    const std::string keyPem = both.PrivateKeyPem();
    // The BIO reads straight from keyPem without copying it, so the string must live until
    // BIO_free().
    BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    const auto leaf = CertificateFromPem(both.CertificateChainPem());
    EXPECT_EQ(X509_cmp(leaf.get(), both.server.certificate.get()), 0);
    EXPECT_EQ(X509_check_private_key(leaf.get(), key), 1);
    EVP_PKEY_free(key);
    BIO_free(keyBio);
}

TEST(CertificateSerialNumberTest, IsPositiveWhateverItsFirstByte) {
    // A DER integer whose first bit is set reads as negative unless a zero byte precedes it. The
    // first two rows, starting with 0x80 and 0xFF, set that bit; the third does not and shows that
    // ordinary values pass unchanged.
    const std::array<std::uint8_t, 8> kRows[] = {
        {0x80, 0, 0, 0, 0, 0, 0, 0x01},
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
        {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
    };
    for (const auto& bytes : kRows) {
        SCOPED_TRACE(static_cast<int>(bytes[0]));
        auto cert = NewCertificateV3();
        SetSerialNumber(*cert, bytes);
        BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
        EXPECT_FALSE(BN_is_negative(serial));
        std::array<std::uint8_t, 8> back{};
        // Padding to eight bytes keeps the width fixed, so the array comparison also notices a
        // lost or added byte.
        EXPECT_EQ(BN_bn2binpad(serial, back.data(), back.size()), 8);
        EXPECT_EQ(back, bytes);
        BN_free(serial);
    }
}

// With no vault on disk and no rights, loading must ask for elevation exactly once and then read
// what that run wrote under the same password.
TEST_F(LocalCertificatesTest, FirstStartWithoutRightsLetsTheElevatedRunCreateTheVault) {
    rights_ = false;
    ElevatedRunCreatesVault("test password");
    const auto authority = TLocalCertificates(Options()).getCertificateStorage();
    EXPECT_EQ(elevatedRuns_, 1);
    EXPECT_EQ(ReadFile(Options().caCopyFilePath), authority.CertificateDer());
}

TEST_F(LocalCertificatesTest, CACopyIsRewrittenWithTheRightsAndOtherwiseOnlyWhenMissing) {
    const auto authority = TLocalCertificates(Options()).getCertificateStorage();
    // With the rights, even a present copy is overwritten; without them, "older copy" stays and
    // only a missing file is written. The vault is made once before the loop, so all rows compare
    // against the same authority.
    const struct {
        bool rights;
        bool copyPresent;
        bool rewritten;
    } kCases[] = {{true, true, true}, {false, true, false}, {false, false, true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.rights) + std::to_string(c.copyPresent));
        fs::remove(Options().caCopyFilePath);
        if (c.copyPresent) WriteFile(Options().caCopyFilePath, "older copy");
        rights_ = c.rights;
        TLocalCertificates(Options()).getCertificateStorage();
        EXPECT_EQ(ReadFile(Options().caCopyFilePath) == authority.CertificateDer(), c.rewritten);
    }
}

// The first load writes a vault under another password, the second cannot open it and replaces it,
// and the third must return the second's authority, which shows that replacement does not repeat.
TEST_F(LocalCertificatesTest, VaultThatNoLongerOpensIsCreatedAnewOnce) {
    const auto old = TLocalCertificates(Options("old password")).getCertificateStorage();
    const auto renewed = TLocalCertificates(Options()).getCertificateStorage();
    EXPECT_NE(renewed.CertificateDer(), old.CertificateDer());
    EXPECT_EQ(ReadFile(Options().caCopyFilePath), renewed.CertificateDer());
    EXPECT_EQ(TLocalCertificates(Options()).getCertificateStorage().CertificateDer(), renewed.CertificateDer());
}

TEST_F(LocalCertificatesTest, VaultThatStillDoesNotOpenAfterRecreationIsReported) {
    TLocalCertificates(Options("old password")).getCertificateStorage();
    // The rights are taken away only after the first vault exists, so the repair has to go through
    // the elevated run, which again uses a password the caller does not have.
    rights_ = false;
    ElevatedRunCreatesVault("yet another password");
    const auto path = Options().vaultFilePath.string();
    try {
        TLocalCertificates(Options()).getCertificateStorage();
        FAIL() << "no exception";
    } catch (const ECertificates& error) {
        EXPECT_EQ(std::string(error.what()),
                  "The Certificate Storage file `" + path +
                      "` could not be loaded even after recreation. Please run the certificates "
                      "reconfiguration in admin mode.");
    }
    // One request and no more: a vault that still fails to open ends in the exception and not in
    // another round.
    EXPECT_EQ(elevatedRuns_, 1);
}

TEST_F(LocalCertificatesTest, AuthorityNearItsEndIsRenewedOnlyWithTheRights) {
    struct TCase {
        const char* name;
        long daysLeft;
        bool rights;
        bool elevatedAccepted;
        bool renewed;
        int elevatedRuns;
    };
    // Being near the end and being past it are treated differently. At 10 days the authority is
    // renewed if the rights are there and otherwise kept without asking for elevation; at -1 it is
    // no longer valid, so elevation is requested once. At 100 days even the rights do not cause a
    // renewal.
    const TCase kCases[] = {
        {"ends in 10 days, with rights", 10, true, true, true, 0},
        {"ends in 10 days, without rights", 10, false, true, false, 0},
        {"ends in 100 days", 100, true, true, false, 0},
        {"expired, with rights", -1, true, true, true, 0},
        // The elevated run renews the vault on disk; the new authority is loaded.
        {"expired, elevated run renews", -1, false, true, true, 1},
        {"expired, elevation refused", -1, false, false, false, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each row overwrites the vault of the row before, so a renewal cannot leak into the next
        // case; the run counter is reset for the same reason.
        const std::string old = WriteVaultEndingIn(c.daysLeft);
        rights_ = c.rights;
        elevatedAccepted_ = c.elevatedAccepted;
        elevatedRuns_ = 0;
        ElevatedRunCreatesVault("test password");
        const auto authority = TLocalCertificates(Options()).getCertificateStorage();
        EXPECT_EQ(authority.CertificateDer() != old, c.renewed);
        EXPECT_EQ(elevatedRuns_, c.elevatedRuns);
        if (c.renewed) {
            // A different certificate is not enough: it must have its full life ahead, with one
            // day of slack.
            EXPECT_GT(SecondsLeft(*authority.certificate), (kCAValidityDays - 1) * kDay);
        }
    }
}

TEST_F(LocalCertificatesTest, OnlyAVaultNamedVaultDbIsCreatedOrRepaired) {
    struct TCase {
        const char* fileName;
        const char* content;  // nullptr: no file
        const char* error;    // nullptr: loads
    };
    // "my-vault.db" loads in both states, so the name need not be exactly "vault.db". A file with
    // another name is treated as the user's own: it is neither created when missing nor replaced
    // when unreadable.
    const TCase kCases[] = {
        {"custom.pfx", nullptr, "The specified Certificate Storage file path `%s` does not exist!"},
        {"custom.pfx", "not a PFX file",
         "The specified Certificate Storage file path `%s` is not valid. Verify the file is PFX format and the "
         "specified password is correct."},
        {"my-vault.db", nullptr, nullptr},
        {"my-vault.db", "not a PFX file", nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.fileName) + (c.content ? " with content" : " missing"));
        const fs::path path = dir_ / "custom" / c.fileName;
        fs::remove_all(dir_ / "custom");
        fs::create_directories(path.parent_path());
        if (c.content) WriteFile(path, c.content);
        auto options = Options();
        options.vaultFilePath = path;
        try {
            TLocalCertificates(options).getCertificateStorage();
            // Reached only when nothing was thrown, so a row that expects an error fails here.
            EXPECT_EQ(c.error, nullptr);
        } catch (const ECertificates& error) {
            // Stops before a null pointer is turned into a std::string below.
            ASSERT_NE(c.error, nullptr) << error.what();
            std::string expected = c.error;
            expected.replace(expected.find("%s"), 2, path.string());
            EXPECT_EQ(std::string(error.what()), expected);
            // The failure must leave the disk as it was: a missing file stays missing and an
            // unreadable one is kept.
            EXPECT_EQ(fs::exists(path), c.content != nullptr);
        }
    }
}

TEST(VaultSettingsTest, PathAndPasswordComeFromTheSettingsWithBuiltInDefaults) {
    TTempDir dir;
    // The settings are reached through static calls, so this must come before the first read. The
    // defaults are then remembered before anything is set, for comparison further down.
    TConfigManager::Open(dir / "kalv.config");
    const fs::path defaultPath = GetVaultFilePath();
    EXPECT_EQ(defaultPath.filename(), "vault.db");
    const std::string defaultPassword = GetVaultPassword();
    EXPECT_EQ(defaultPassword.size(), 32u);

    TConfigManager::SetString(config_key::kVaultFilePath, (dir / "other.pfx").string());
    TConfigManager::SetString(config_key::kVaultPassword, "chosen");
    // The password must not be readable in the settings file.
    EXPECT_EQ(ReadFile(dir / "kalv.config").find("chosen"), std::string::npos);
    // The product builds keep their vault where their installers expect it.
    if (IsMainProductMode() || IsSiblingProductMode()) {
        EXPECT_EQ(GetVaultFilePath(), defaultPath);
        EXPECT_EQ(GetVaultPassword(), defaultPassword);
    } else {
        EXPECT_EQ(GetVaultFilePath(), dir / "other.pfx");
        EXPECT_EQ(GetVaultPassword(), "chosen");
    }

    // An empty value counts as not set and brings the defaults back, in each product mode.
    TConfigManager::SetString(config_key::kVaultFilePath, "");
    TConfigManager::SetString(config_key::kVaultPassword, "");
    EXPECT_EQ(GetVaultFilePath(), defaultPath);
    EXPECT_EQ(GetVaultPassword(), defaultPassword);
}

TEST(VaultFolderTest, MachineFolderOnlyWhenItCanBeWritten) {
    TTempDir dir;
    // A regular file cannot have folders beneath it, whoever asks, so the second choice fails even
    // for root, whom missing permissions would not stop. The first path does not exist yet either,
    // but it can be created and is taken.
    WriteFile(dir / "file", "");
    EXPECT_EQ(ChooseVaultDir(dir / "var/lib/x/1.0/", dir / "home"), dir / "var/lib/x/1.0/");
    EXPECT_EQ(ChooseVaultDir(dir / "file/x/1.0/", dir / "home"), dir / "home");
}

TEST(DeleteFileElevatedTest, MissingFileIsNoErrorAndAFailureNamesThePath) {
    TTempDir dir;
    EXPECT_NO_THROW(DeleteFileElevated(dir / "missing"));
    WriteFile(dir / "present", "x");
    DeleteFileElevated(dir / "present");
    EXPECT_FALSE(fs::exists(dir / "present"));

    // A folder with something in it cannot be removed, even by root.
    fs::create_directories(dir / "busy/inside");
    try {
        DeleteFileElevated(dir / "busy");
        FAIL() << "no exception";
    } catch (const ECertificates& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Could not delete file \"" + (dir / "busy").string() +
                      "\" even with elevated privileges. The file may be locked by another process or protected "
                      "by the operating system. Please close any application that might be using it and retry.");
    }
}

TEST(CertificateNamesTest, CANameIsTheProductNameAndEightRandomCharacters) {
    const std::regex form(ProductName() + " CA Root - [0-9A-Za-y]{8}");
    const std::string first = MakeCAName();
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    EXPECT_NE(MakeCAName(), first);
    std::string internalName = InternalName();
    // tolower() is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    for (auto& c : internalName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(GetCAFileName(), internalName + "_ca.cer");
    EXPECT_EQ(GetServerCertFileName(), internalName + "_server.cer");
}

TEST(SslTlsVersionsTest, ParsesTheSettingsNamesAndIgnoresUnknownOnes) {
    // Case is ignored, and commas, blanks and quotes separate names. A name must match as a whole:
    // "sbTLS12" contains a known one but yields 0, "TLS" alone yields 0, and "TLS1" means 1.0
    // without also matching "TLS11".
    const struct {
        const char* text;
        TTlsVersions versions;
    } kCases[] = {
        {"TLS12,tls13,unknown", kTls12 | kTls13},
        {"\"TLS11\" SSL3, ssl2", kTls11 | kSsl3 | kSsl2},
        {"TLS1", kTls10},
        {"TLS, sbTLS12", 0},
        {"", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseSslTlsVersions(c.text), c.versions);
    }
}

}  // namespace
}  // namespace kalv::server
