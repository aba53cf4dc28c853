// The two interchangeable AES implementations behind the engine and the block API. Both read
// and write the schedule format of the engine (big-endian packed words), so a key record made
// with one works with the other.
#pragma once

#include <cstddef>
#include <cstdint>

struct RijndaelBackend {
    int (*keySetupEnc)(uint32_t* rk, const uint8_t* key, int keyBits);
    int (*keySetupDec)(uint32_t* rk, const uint8_t* key, int keyBits);
    void (*ecbEncrypt)(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks);
    void (*ecbDecrypt)(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks);
    // Chains from iv, which is left as it was.
    void (*cbcEncrypt)(const uint32_t* rk, int rounds, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                       size_t blocks);
    // Chains from iv and leaves the last ciphertext block in it.
    void (*cbcDecrypt)(const uint32_t* rk, int rounds, uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks);
    // One-bit cipher feedback with the encryption schedule; iv advances by every bit.
    void (*cfb1Encrypt)(const uint32_t* rk, int rounds, uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks);
    void (*cfb1Decrypt)(const uint32_t* rk, int rounds, uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks);
    // ECB with a mask of maskBlocks blocks repeated over the data: block i is XORed with mask
    // block i mod maskBlocks before encryption, or after decryption, in the same pass. False,
    // with nothing written, where the backend has no such loop for these arguments; null for
    // a backend that has none at all.
    bool (*ecbEncryptMasked)(const uint32_t* rk, int rounds, const uint8_t* mask, size_t maskBlocks, const uint8_t* in,
                             uint8_t* out, size_t blocks);
    bool (*ecbDecryptMasked)(const uint32_t* rk, int rounds, const uint8_t* mask, size_t maskBlocks, const uint8_t* in,
                             uint8_t* out, size_t blocks);
};

const RijndaelBackend* RijndaelTableBackend();
// Null when the build has no AES-NI code for this processor family.
const RijndaelBackend* RijndaelAesniBackend();
// CPUID reports AES-NI, SSSE3 and SSE4.1.
bool RijndaelCpuHasAesni();
// The backend in use (first call makes the choice).
const RijndaelBackend* rijndael_backend();

// FIPS-197 key expansion with the S-box step supplied by the backend. Returns Nr or 0.
int rijndael_expandKey(uint32_t* w, const uint8_t* key, int keyBits, uint32_t (*subWord)(uint32_t));
// Puts the round keys of a schedule of Nr rounds in reverse round order.
void rijndael_reverseRoundKeys(uint32_t* rk, int rounds);

inline uint32_t rijndael_load32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void rijndael_store32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
