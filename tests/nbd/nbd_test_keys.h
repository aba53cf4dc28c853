// Key material that the test host and the tests both derive from a seed, and the stored form
// of sectors under it, computed without the drivers.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "korrin/protocol.h"

namespace nbdtest {

struct KeyMaterial {
    int32_t algorithm;
    std::array<uint8_t, 64> key;
    std::array<uint8_t, 512> whitening;
    uint32_t keyLength;
};

inline void FillFromSeed(uint8_t* out, size_t n, uint32_t seed)
{
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        out[i] = static_cast<uint8_t>(seed >> 24);
    }
}

inline KeyMaterial MaterialFromSeed(int32_t algorithm, uint32_t seed)
{
    KeyMaterial m{};
    m.algorithm = algorithm;
    m.keyLength = 16;
    FillFromSeed(m.key.data(), m.key.size(), seed);
    FillFromSeed(m.whitening.data(), m.whitening.size(), seed ^ 0x5A5A5A5Au);
    return m;
}

// The stored form of whole sectors: whitening, then XOR with the key bytes or AES-128-ECB under
// the first 16 bytes of SHA-1 of the 64 key bytes (create-key clears the byte at KeyLength).
inline std::vector<uint8_t> StoredForm(const KeyMaterial& m, const std::vector<uint8_t>& plain)
{
    auto k = m.key;
    if (m.keyLength < 64)
        k[m.keyLength] = 0;
    std::vector<uint8_t> out = plain;
    for (size_t j = 0; j < out.size(); ++j)
        out[j] ^= m.whitening[j % 512];
    if (m.algorithm == korrin::kXor) {
        for (size_t j = 0; j < out.size(); ++j)
            out[j] ^= k[j % 64];
    } else if (m.algorithm == korrin::kAes) {
        uint8_t digest[SHA_DIGEST_LENGTH];
        SHA1(k.data(), k.size(), digest);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, digest, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        int n = 0;
        EVP_EncryptUpdate(ctx, out.data(), &n, out.data(), static_cast<int>(out.size()));
        EVP_CIPHER_CTX_free(ctx);
    }
    return out;
}

}  // namespace nbdtest
