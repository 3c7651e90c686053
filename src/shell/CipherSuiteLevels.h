// The cipher-suite table of the settings window: every suite OpenSSL can
// offer, with a security level from 1 (insecure) to 6 (forward secret),
// computed from what the suite is made of.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace kalv::shell {

inline constexpr int kLevelInsecure = 1;
inline constexpr int kLevelLow = 2;
inline constexpr int kLevelAcceptable = 3;
inline constexpr int kLevelNormal = 4;
inline constexpr int kLevelHigh = 5;
inline constexpr int kLevelHighest = 6;

// What decides a suite's level.
struct TCipherTraits {
    bool noEncryption = false;   // NULL cipher
    bool anonymous = false;      // no server authentication
    bool weakCipher = false;     // 3DES, DES, RC4, RC2, IDEA, SEED or under 128 bits
    bool forwardSecret = false;  // (EC)DHE key exchange, or TLS 1.3
    bool aead = false;           // GCM, CCM, ChaCha20-Poly1305
    bool sha2Mac = false;        // HMAC with SHA-256 or SHA-384
};

// 1 no encryption or no authentication; 2 a weak cipher; 6 forward secret;
// 5 AEAD; 4 CBC with a SHA-2 MAC; 3 CBC with SHA-1 or MD5.
int CipherSuiteLevel(const TCipherTraits& traits);

TCipherTraits CipherTraitsOf(const SSL_CIPHER& cipher);

struct TCipherSuiteRow {
    std::string name;  // as the CipherSuites setting names it
    int level = 0;
    bool offeredByDefault = false;  // offered when the setting names no suite
};

// Every suite OpenSSL can offer, in OpenSSL's order.
std::vector<TCipherSuiteRow> CipherSuiteRows();

// The level's name from the UI texts; "Unknown" outside 1..6.
std::string CipherLevelName(int level);

// The level's row colour as 0xRRGGBB; -1 outside 1..6, where the window's
// text colour is used.
std::int32_t CipherLevelColour(int level);

// The minimum level of the level box's item: All 1, then 2 .. 6.
int MinimumLevelOfItem(int item);

}  // namespace kalv::shell
