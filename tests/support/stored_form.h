// The stored form of whole sectors, computed without the drivers: whitening, then the module
// (XOR with the key bytes, or AES-128-ECB under the first 16 bytes of SHA-1 of the key).
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <vector>

#include "korrin/protocol.h"

// key is the 64 bytes as the crypto service keeps them (the KeyLength byte already cleared).
inline std::vector<uint8_t> StoredSectors(int32_t algorithm, const std::array<uint8_t, 64>& key,
                                          const std::array<uint8_t, 512>& whitening, const std::vector<uint8_t>& plain)
{
    std::vector<uint8_t> out = plain;
    for (size_t j = 0; j < out.size(); ++j)
        out[j] ^= whitening[j % 512];
    if (algorithm == korrin::kXor) {
        for (size_t j = 0; j < out.size(); ++j)
            out[j] ^= key[j % 64];
    } else if (algorithm == korrin::kAes) {
        uint8_t digest[SHA_DIGEST_LENGTH];
        SHA1(key.data(), key.size(), digest);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, digest, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        int n = 0;
        EVP_EncryptUpdate(ctx, out.data(), &n, out.data(), static_cast<int>(out.size()));
        EVP_CIPHER_CTX_free(ctx);
    }
    return out;
}
