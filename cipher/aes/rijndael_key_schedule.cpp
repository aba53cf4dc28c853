// FIPS-197 key expansion shared by both implementations; only SubWord differs between them.
#include "aes/rijndael_backend.h"

// Expands a 16, 24 or 32-byte key into 4 * (Nr + 1) words, each built from its predecessor and the
// word nk places back, and turns a finished schedule end for end for decryption.
int rijndael_expandKey(uint32_t* w, const uint8_t* key, int keyBits, uint32_t (*subWord)(uint32_t))
{
    if (keyBits != 128 && keyBits != 192 && keyBits != 256)
        return 0;
    const int nk = keyBits / 32;
    const int rounds = nk + 6;
    for (int i = 0; i < nk; ++i)
        w[i] = rijndael_load32(key + 4 * i);
    uint32_t rcon = 0x01;
    for (int i = nk; i < 4 * (rounds + 1); ++i) {
        uint32_t temp = w[i - 1];
        if (i % nk == 0) {
            temp = subWord((temp << 8) | (temp >> 24)) ^ (rcon << 24);
            // Doubling in GF(2^8): 0x80 becomes 0x1B, the ninth of the ten constants AES-128 uses.
            rcon = ((rcon << 1) ^ ((rcon & 0x80) ? 0x1B : 0)) & 0xFF;
        } else if (nk > 6 && i % nk == 4) {
            temp = subWord(temp);
        }
        w[i] = w[i - nk] ^ temp;
    }
    return rounds;
}

void rijndael_reverseRoundKeys(uint32_t* rk, int rounds)
{
    // With 10 rounds, words 0..3 trade with 40..43 and round key 5 stays put.
    for (int i = 0, j = 4 * rounds; i < j; i += 4, j -= 4) {
        for (int k = 0; k < 4; ++k) {
            const uint32_t t = rk[i + k];
            rk[i + k] = rk[j + k];
            rk[j + k] = t;
        }
    }
}
