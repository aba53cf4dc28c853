// XTS-Twofish-256 of whole 512-byte sectors through libgcrypt, the reference for the stored
// form of twofish-xts: sector i of the data has the tweak firstSector + i as a 16-byte
// little-endian block. The test must link libgcrypt.
#pragma once

#include <gcrypt.h>

#include <cstdint>
#include <vector>

inline std::vector<uint8_t> GcryptTwofishXtsSectors(const uint8_t key[64], uint64_t firstSector,
                                                    const std::vector<uint8_t>& data, bool encrypt)
{
    static const bool ready = [] {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    (void)ready;
    std::vector<uint8_t> out(data.size());
    gcry_cipher_hd_t h = nullptr;
    if (gcry_cipher_open(&h, GCRY_CIPHER_TWOFISH, GCRY_CIPHER_MODE_XTS, 0) != 0 || gcry_cipher_setkey(h, key, 64) != 0)
        return {};  // no reference: the caller's comparison fails
    for (size_t at = 0; at + 512 <= data.size(); at += 512) {
        uint8_t tweak[16] = {};
        const uint64_t sector = firstSector + at / 512;
        for (int i = 0; i < 8; ++i)
            tweak[i] = static_cast<uint8_t>(sector >> (8 * i));
        gcry_cipher_setiv(h, tweak, sizeof tweak);
        if (encrypt)
            gcry_cipher_encrypt(h, out.data() + at, 512, data.data() + at, 512);
        else
            gcry_cipher_decrypt(h, out.data() + at, 512, data.data() + at, 512);
    }
    gcry_cipher_close(h);
    return out;
}
