/*
 * Checks the key pair that lets a page send a password encrypted: what the certificate contains,
 * that the dispatcher opens CMS envelopes sealed for it, and how the source hands it out.
 * TSessionCertificateSource makes the pair at the first Get() and shares it from then on, so the
 * certificate a page received and the key that opens its envelope belong together. The envelope
 * test seals with the `openssl` program, and the source tests use a blank pair in place of a
 * generated one.
 */
#include "certs/SessionCertificate.h"

#include "core/AppIdentity.h"
#include "server/MiscHandler.h"
#include "server/OpenSslUtils.h"
#include "server/SubscriberManager.h"
#include "support/TestSupport.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kalv::server {
namespace {

using kalv::test::TTempDir;
using kalv::test::WriteFile;

// Output (stdout only) of a command line built from test-owned paths.
std::string RunCommand(const std::string& command) {
    // Leaving stderr out keeps tool messages from mixing with the base64 text that is decrypted
    // later. A command that cannot be started gives an empty string.
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    while (const std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    pclose(pipe);
    return output;
}

std::string CommonName(const X509& cert) {
    // Zero-filled, so a certificate without a common name gives an empty string.
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(&cert), NID_commonName, name, sizeof name);
    return name;
}

TEST(SessionCertificateTest, IsASelfSignedRsaCertificateForKeyEnciphermentWithItsKey) {
    const TSessionCertificate session = GenerateSessionCertificate();
    ASSERT_TRUE(session.certificate);
    ASSERT_TRUE(session.privateKey);
    X509& cert = *session.certificate;

    EXPECT_EQ(EVP_PKEY_get_base_id(session.privateKey.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(session.privateKey.get()), static_cast<int>(kSessionKeyBits));
    EXPECT_EQ(X509_check_private_key(&cert, session.privateKey.get()), 1) << "the key is the certificate's";
    // Holding the matching key does not prove who signed, so the signature is verified separately
    // from the key check above.
    EXPECT_EQ(X509_verify(&cert, session.privateKey.get()), 1) << "signed with its own key";
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(&cert), X509_get_issuer_name(&cert)), 0);
    EXPECT_EQ(CommonName(cert), ProductName() + " Session");
    EXPECT_NE(X509_get_key_usage(&cert) & KU_KEY_ENCIPHERMENT, 0u);
    EXPECT_EQ(X509_check_ca(&cert), 0) << "it signs nothing";

    std::time_t now = std::time(nullptr);
    // X509_cmp_time() gives -1 for a time up to the one passed, 1 for a later one and 0 on error,
    // so comparing with the exact value also catches a time that cannot be read.
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(&cert), &now), -1);
    std::time_t inNineYears = now + 9 * 365 * 24 * 60 * 60;
    EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(&cert), &inNineYears), 1) << "it outlasts any run";

    EXPECT_NE(X509_cmp(&cert, GenerateSessionCertificate().certificate.get()), 0) << "each is new";
}

// What a page does: takes the certificate from "session_certificate" and seals
// a password for it with a CMS tool of its own; the dispatcher opens it.
TEST(SessionCertificateTest, DispatcherOpensWhatAPageSealedForTheAnsweredCertificate) {
    // Declared before the dispatcher because the callback holds a reference to it; locals are
    // destroyed in reverse order, so the source outlives its user.
    TSessionCertificateSource source;
    TDispatcherSetup setup;
    setup.sessionCertificate = [&source] { return source.Get(); };
    auto dispatcher = TSubscriberManager::Create(nullptr, std::move(setup));
    const std::shared_ptr<X509> answered = dispatcher->SessionCertificate();
    ASSERT_TRUE(answered);
    const boost::json::object reply = misc::BuildSessionCertificateReply(answered.get());

    TTempDir folder;
    const auto pem = folder.Path() / "session.pem";
    WriteFile(pem, std::string(reply.at("result").at("certificate").as_string()));
    for (const char* cipher : {"-aes256", "-aes128", "-des3"}) {
        SCOPED_TRACE(cipher);
        // Single quotes stop the shell from expanding `$$`, `printf %s` adds no line break,
        // `-binary` keeps CMS from converting the content, and `-w0` gives base64 on one line. The
        // password therefore arrives byte for byte, its non-ASCII letter included.
        const std::string envelope = RunCommand("printf %s 'pa$$ wörd' | openssl cms -encrypt -binary " +
                                                std::string(cipher) + " -outform DER '" + pem.string() +
                                                "' | base64 -w0");
        ASSERT_FALSE(envelope.empty());
        EXPECT_EQ(dispatcher->DecryptEnvelope(envelope), "pa$$ wörd");
    }
    // The padding option applies to the recipient named by `-recip`, hence the different form of
    // this command. The loop above uses the default RSA padding, PKCS#1 v1.5.
    const std::string oaep = RunCommand("printf %s secret | openssl cms -encrypt -binary -aes256 -outform DER "
                                        "-recip '" + pem.string() + "' -keyopt rsa_padding_mode:oaep | base64 -w0");
    EXPECT_EQ(dispatcher->DecryptEnvelope(oaep), "secret") << "RSA-OAEP key transport, as WebCrypto pages use";
}

// The source tests look only at pointers, so blank objects will do and no RSA key has to be
// generated.
TSessionCertificate EmptyPair() { return TSessionCertificate::Adopt(X509_new(), EVP_PKEY_new()); }

TEST(SessionCertificateSourceTest, CallersAtOnceShareTheOneCertificateMadeForTheRun) {
    std::atomic<int> made = 0;
    TSessionCertificateSource source([&made] {
        ++made;
        // Keeps the first call busy long enough for the other threads to arrive while the pair is
        // still being made.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return EmptyPair();
    });
    constexpr int kCallers = 8;
    // Sized before the threads start: each writes only its own slot, so no lock is needed.
    std::vector<std::shared_ptr<X509>> got(kCallers);
    {
        // The jthread destructors join at the end of this block, so all slots are filled before
        // they are read.
        std::vector<std::jthread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&source, &got, i] { got[i] = source.Get().certificate; });
        }
    }
    EXPECT_EQ(made, 1);
    for (const auto& certificate : got) {
        ASSERT_TRUE(certificate);
        EXPECT_EQ(certificate, got.front());
    }
    EXPECT_EQ(source.Get().certificate, got.front());
    EXPECT_EQ(made, 1);
}

TEST(SessionCertificateSourceTest, FailureAnswersNoneAndTheNextNeedTriesAgain) {
    int attempts = 0;
    TSessionCertificateSource source([&attempts]() -> TSessionCertificate {
        // Only the first attempt throws. Get() must turn that into an empty pair and must not
        // remember it, so the second call runs the maker again and succeeds.
        if (++attempts == 1) throw EOpenSsl("no entropy today");
        return EmptyPair();
    });
    const TSessionCertificate first = source.Get();
    EXPECT_FALSE(first.certificate);
    EXPECT_FALSE(first.privateKey);
    EXPECT_TRUE(source.Get().certificate);
    EXPECT_EQ(attempts, 2);
}

}  // namespace
}  // namespace kalv::server
