// The session certificate: pages encrypt secrets for the service with it (the
// passwords of PDF, Word and Excel files arrive as CMS envelopes for it), and
// every connection's dispatcher opens them with its private key.
//
// One per service run. Its key lives only in this process's memory: it is
// never written, logged or sent, and a new run makes a new one, so an envelope
// a page kept from an earlier run cannot be opened.
#pragma once

#include "server/SubscriptionBase.h"

#include <functional>
#include <mutex>

namespace kalv::server {

inline constexpr unsigned kSessionKeyBits = 2048;
// Longer than any run lasts: the certificate must not expire under a page.
inline constexpr int kSessionValidityDays = 3650;

// A new self-signed certificate with a new RSA key, for key encipherment.
// Raises EOpenSsl.
TSessionCertificate GenerateSessionCertificate();

// The run's session certificate, made on first need rather than at start:
// making an RSA key takes from tens to hundreds of milliseconds, and the
// service must answer on its port at once.
class TSessionCertificateSource {
public:
    using TGenerate = std::function<TSessionCertificate()>;

    explicit TSessionCertificateSource(TGenerate generate = GenerateSessionCertificate);

    // Any thread. The first caller makes the certificate while the others wait
    // for it; later callers get the same one. Empty when making it failed (the
    // error is logged, and the next call tries again).
    TSessionCertificate Get();

private:
    TGenerate generate_;
    std::mutex mutex_;
    TSessionCertificate certificate_;
};

}  // namespace kalv::server
