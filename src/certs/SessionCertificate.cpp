/*
 * Builds a self-signed RSA certificate in memory and hands it out through a source that makes it
 * once and keeps it. Get runs the generator while holding the mutex, so two threads cannot
 * generate keys at the same time, and a success fills the member that later calls return.
 */
#include "certs/SessionCertificate.h"

#include "certs/LocalCertificates.h"
#include "core/AppIdentity.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <ctime>
#include <exception>
#include <utility>

namespace kalv::server {

namespace {

constexpr std::time_t kSecondsPerDay = 24 * 60 * 60;

}  // namespace

TSessionCertificate GenerateSessionCertificate() {
    const std::time_t now = std::time(nullptr);
    TEvpPkeyPtr key = GenerateRsaKey(kSessionKeyBits);
    TX509Ptr certificate = NewCertificateV3();
    X509& cert = *certificate;
    SetSerialNumber(cert, RandomSerialBytes());
    // The end counts from now, not from the earlier start: 3650 days of 86400 seconds add
    // 315,360,000 seconds.
    SetValidity(cert, StartOfYesterday(now), now + kSessionValidityDays * kSecondsPerDay);
    SetSubject(cert, ProductName() + " Session");
    // Issuer and subject are the same name, so the subject has to be set before it is copied here.
    if (X509_set_issuer_name(&cert, X509_get_subject_name(&cert)) != 1) ThrowOpenSslError("X509_set_issuer_name");
    if (X509_set_pubkey(&cert, key.get()) != 1) ThrowOpenSslError("X509_set_pubkey");
    AddFixedExtension(cert, NID_basic_constraints, "critical,CA:FALSE");
    AddFixedExtension(cert, NID_key_usage, "critical,keyEncipherment,dataEncipherment");
    // The signature covers the fields and extensions set above, so signing comes last.
    SignSha256(cert, *key);
    return TSessionCertificate::Adopt(certificate.release(), key.release());
}

TSessionCertificateSource::TSessionCertificateSource(TGenerate generate) : generate_(std::move(generate)) {}

TSessionCertificate TSessionCertificateSource::Get() {
    std::lock_guard lock(mutex_);
    if (certificate_.certificate && certificate_.privateKey) return certificate_;
    const auto started = std::chrono::steady_clock::now();
    try {
        certificate_ = generate_();
    } catch (const std::exception& error) {
        spdlog::error("Certificates: could not make the session certificate: {}", error.what());
        return {};
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    spdlog::info("Certificates: made the session certificate in {} ms", took.count());
    return certificate_;
}

}  // namespace kalv::server
