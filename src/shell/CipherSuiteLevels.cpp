/*
 * Rates cipher suites by their building blocks instead of by a list of names. CipherTraitsOf reads
 * the blocks from OpenSSL, CipherSuiteLevel turns them into a level, and CipherSuiteRows does both
 * for the server's suite table. Names and colours are looked up from the level alone.
 */
#include "shell/CipherSuiteLevels.h"

#include <openssl/obj_mac.h>

#include <algorithm>
#include <array>

#include "core/UIStrings.h"
#include "server/TlsOptions.h"

namespace kalv::shell {

namespace {

bool IsWeakCipherNid(int nid) {
    static constexpr std::array kWeak = {NID_des_ede3_cbc, NID_des_cbc, NID_rc4, NID_rc4_40, NID_rc2_cbc,
                                         NID_rc2_40_cbc,   NID_idea_cbc, NID_seed_cbc};
    return std::find(kWeak.begin(), kWeak.end(), nid) != kWeak.end();
}

bool IsForwardSecretKx(int nid) {
    return nid == NID_kx_ecdhe || nid == NID_kx_dhe || nid == NID_kx_ecdhe_psk || nid == NID_kx_dhe_psk ||
           nid == NID_kx_any;  // TLS 1.3: always (EC)DHE
}

}  // namespace

int CipherSuiteLevel(const TCipherTraits& traits) {
    // The first match decides, so the order matters: ECDHE with 3DES is 2, not 6. ECDHE with
    // AES-CBC is 6, while with plain RSA key exchange AES-GCM is 5, AES-CBC with SHA-256 is 4 and
    // with SHA-1 is 3.
    if (traits.noEncryption || traits.anonymous) return kLevelInsecure;
    if (traits.weakCipher) return kLevelLow;
    if (traits.forwardSecret) return kLevelHighest;
    if (traits.aead) return kLevelHigh;
    if (traits.sha2Mac) return kLevelNormal;
    return kLevelAcceptable;
}

TCipherTraits CipherTraitsOf(const SSL_CIPHER& cipher) {
    TCipherTraits traits;
    const int cipherNid = SSL_CIPHER_get_cipher_nid(&cipher);
    const int digestNid = SSL_CIPHER_get_digest_nid(&cipher);
    int secretBits = 0;
    SSL_CIPHER_get_bits(&cipher, &secretBits);
    traits.noEncryption = cipherNid == NID_undef;
    traits.anonymous = SSL_CIPHER_get_auth_nid(&cipher) == NID_auth_null;
    // A NULL cipher is kept out of the bit test, so it is marked by noEncryption and not as weak
    // too.
    traits.weakCipher = IsWeakCipherNid(cipherNid) || (!traits.noEncryption && secretBits < 128);
    traits.forwardSecret = IsForwardSecretKx(SSL_CIPHER_get_kx_nid(&cipher));
    traits.aead = SSL_CIPHER_is_aead(&cipher) == 1;
    traits.sha2Mac = digestNid == NID_sha256 || digestNid == NID_sha384;
    return traits;
}

std::vector<TCipherSuiteRow> CipherSuiteRows() {
    std::vector<TCipherSuiteRow> rows;
    for (const auto& entry : server::CipherSuiteTable()) {
        rows.push_back({entry.settingName, CipherSuiteLevel(CipherTraitsOf(*entry.cipher)), entry.offeredByDefault});
    }
    return rows;
}

std::string CipherLevelName(int level) {
    switch (level) {
        case kLevelInsecure: return ui::lblLevelInsecure;
        case kLevelLow: return ui::lblLevelLow;
        case kLevelAcceptable: return ui::lblLevelAcceptable;
        case kLevelNormal: return ui::lblLevelNormal;
        case kLevelHigh: return ui::lblLevelHigh;
        case kLevelHighest: return ui::lblLevelHighest;
        default: return "Unknown";
    }
}

std::int32_t CipherLevelColour(int level) {
    static constexpr std::array<std::int32_t, 6> kColours = {0xC00000, 0xFF5500, 0xB08000,
                                                             0x606060, 0x40B040, 0x208020};
    // Checked before the array is read: levels start at 1 and the array at 0, so level 6 reads
    // index 5.
    if (level < kLevelInsecure || level > kLevelHighest) return -1;
    return kColours[static_cast<std::size_t>(level - 1)];
}

// Item 0 gives 1 and item 5 gives 6. An item of -1, which Qt uses for no selection, is clamped to
// 1.
int MinimumLevelOfItem(int item) { return std::clamp(item + 1, kLevelInsecure, kLevelHighest); }

}  // namespace kalv::shell
