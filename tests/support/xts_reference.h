// XTS-AES-256 of whole 512-byte sectors through OpenSSL's EVP interface, the reference for the
// stored form of the tweaked modes: sector i of the data has the tweak firstSector + i as a
// 16-byte little-endian block.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

inline std::vector<uint8_t> OpenSslXtsSectors(const uint8_t key[64], uint64_t firstSector,
                                              const std::vector<uint8_t>& data, bool encrypt)
{
    std::vector<uint8_t> out(data.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (size_t at = 0; at + 512 <= data.size(); at += 512) {
        uint8_t tweak[16] = {};
        const uint64_t sector = firstSector + at / 512;
        for (int i = 0; i < 8; ++i)
            tweak[i] = static_cast<uint8_t>(sector >> (8 * i));
        int n = 0;
        EVP_CipherInit_ex(ctx, EVP_aes_256_xts(), nullptr, key, tweak, encrypt ? 1 : 0);
        EVP_CipherUpdate(ctx, out.data() + at, &n, data.data() + at, 512);
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}
