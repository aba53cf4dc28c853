// The portable implementation: 32-bit words and four lookup tables per direction.
#include <cstring>

#include "aes/rijndael_backend.h"
#include "aes/rijndael_tables.h"
#include "cipher/wipe.h"

namespace {

const auto& T = kRijndaelTables;

// Byte n of a packed word, counted from the most significant end, which is row n of a state column
// after rijndael_load32. For 0x11223344, B0 gives 0x11 and B3 gives 0x44.
inline uint32_t B0(uint32_t x) { return x >> 24; }
inline uint32_t B1(uint32_t x) { return (x >> 16) & 0xFF; }
inline uint32_t B2(uint32_t x) { return (x >> 8) & 0xFF; }
inline uint32_t B3(uint32_t x) { return x & 0xFF; }

// Substitutes each byte in its own position; rijndael_expandKey takes this as its S-box step.
uint32_t SubWordTable(uint32_t w)
{
    return (uint32_t{T.sbox[B0(w)]} << 24) | (uint32_t{T.sbox[B1(w)]} << 16) | (uint32_t{T.sbox[B2(w)]} << 8) |
           uint32_t{T.sbox[B3(w)]};
}

// InvMixColumns of one round-key word: Td[j][S[x]] is InvMixColumns of byte x in row j.
uint32_t InvMixColumnTable(uint32_t w)
{
    // The S-box lookup cancels the InvSubBytes built into Td, leaving only the column mix.
    return T.Td[0][T.sbox[B0(w)]] ^ T.Td[1][T.sbox[B1(w)]] ^ T.Td[2][T.sbox[B2(w)]] ^ T.Td[3][T.sbox[B3(w)]];
}

int KeySetupEnc(uint32_t* rk, const uint8_t* key, int keyBits)
{
    return rijndael_expandKey(rk, key, keyBits, SubWordTable);
}

// Builds the equivalent-inverse schedule, which lets DecryptBlock use the same round shape as
// EncryptBlock: table lookups first, then the round key. The words are only valid for decryption.
int KeySetupDec(uint32_t* rk, const uint8_t* key, int keyBits)
{
    const int rounds = KeySetupEnc(rk, key, keyBits);
    if (rounds == 0)
        return 0;
    rijndael_reverseRoundKeys(rk, rounds);
    // The first and last round keys stay unmixed because no InvMixColumns happens next to them in
    // DecryptBlock. With 10 rounds, words 4 to 39 change, while 0 to 3 and 40 to 43 keep their
    // values.
    for (int i = 4; i < 4 * rounds; ++i)
        rk[i] = InvMixColumnTable(rk[i]);
    return rounds;
}

// Runs rounds - 1 table rounds and a final one without MixColumns. The four input words are all
// loaded before anything is stored, so in and out may be the same block; CbcEncrypt relies on
// this. The caller must pass a schedule of 4 * (rounds + 1) words.
void EncryptBlock(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out)
{
    uint32_t s0 = rijndael_load32(in) ^ rk[0];
    uint32_t s1 = rijndael_load32(in + 4) ^ rk[1];
    uint32_t s2 = rijndael_load32(in + 8) ^ rk[2];
    uint32_t s3 = rijndael_load32(in + 12) ^ rk[3];
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        // Each lookup does SubBytes and MixColumns for one byte, and the choice of source word
        // does ShiftRows: row n of column c comes from column (c + n) mod 4. Column 3 therefore
        // takes its rows from s3, s0, s1 and s2.
        const uint32_t t0 = T.Te[0][B0(s0)] ^ T.Te[1][B1(s1)] ^ T.Te[2][B2(s2)] ^ T.Te[3][B3(s3)] ^ rk[0];
        const uint32_t t1 = T.Te[0][B0(s1)] ^ T.Te[1][B1(s2)] ^ T.Te[2][B2(s3)] ^ T.Te[3][B3(s0)] ^ rk[1];
        const uint32_t t2 = T.Te[0][B0(s2)] ^ T.Te[1][B1(s3)] ^ T.Te[2][B2(s0)] ^ T.Te[3][B3(s1)] ^ rk[2];
        const uint32_t t3 = T.Te[0][B0(s3)] ^ T.Te[1][B1(s0)] ^ T.Te[2][B2(s1)] ^ T.Te[3][B3(s2)] ^ rk[3];
        // The new words wait in t0 to t3 because each of them reads all four old words.
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    // With 10 rounds the loop has run 9 times and rk stands at word 36; this step moves it to the
    // last round key at word 40.
    rk += 4;
    // The last round has no MixColumns, so it uses the plain S-box instead of Te, with the same
    // ShiftRows pattern.
    const auto* S = T.sbox;
    rijndael_store32(
        out,
        ((uint32_t{S[B0(s0)]} << 24) | (uint32_t{S[B1(s1)]} << 16) | (uint32_t{S[B2(s2)]} << 8) | S[B3(s3)]) ^ rk[0]);
    rijndael_store32(
        out + 4,
        ((uint32_t{S[B0(s1)]} << 24) | (uint32_t{S[B1(s2)]} << 16) | (uint32_t{S[B2(s3)]} << 8) | S[B3(s0)]) ^ rk[1]);
    rijndael_store32(
        out + 8,
        ((uint32_t{S[B0(s2)]} << 24) | (uint32_t{S[B1(s3)]} << 16) | (uint32_t{S[B2(s0)]} << 8) | S[B3(s1)]) ^ rk[2]);
    rijndael_store32(
        out + 12,
        ((uint32_t{S[B0(s3)]} << 24) | (uint32_t{S[B1(s0)]} << 16) | (uint32_t{S[B2(s1)]} << 8) | S[B3(s2)]) ^ rk[3]);
}

// Mirror of EncryptBlock on the schedule from KeySetupDec, whose round keys are already reversed,
// so rk again moves forward. Input is fully loaded before output is written here too.
void DecryptBlock(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out)
{
    uint32_t s0 = rijndael_load32(in) ^ rk[0];
    uint32_t s1 = rijndael_load32(in + 4) ^ rk[1];
    uint32_t s2 = rijndael_load32(in + 8) ^ rk[2];
    uint32_t s3 = rijndael_load32(in + 12) ^ rk[3];
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        // InvShiftRows turns the other way: row n of column c comes from column (c - n) mod 4, so
        // column 0 reads s0, s3, s2 and s1.
        const uint32_t t0 = T.Td[0][B0(s0)] ^ T.Td[1][B1(s3)] ^ T.Td[2][B2(s2)] ^ T.Td[3][B3(s1)] ^ rk[0];
        const uint32_t t1 = T.Td[0][B0(s1)] ^ T.Td[1][B1(s0)] ^ T.Td[2][B2(s3)] ^ T.Td[3][B3(s2)] ^ rk[1];
        const uint32_t t2 = T.Td[0][B0(s2)] ^ T.Td[1][B1(s1)] ^ T.Td[2][B2(s0)] ^ T.Td[3][B3(s3)] ^ rk[2];
        const uint32_t t3 = T.Td[0][B0(s3)] ^ T.Td[1][B1(s2)] ^ T.Td[2][B2(s1)] ^ T.Td[3][B3(s0)] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    // The final round leaves out InvMixColumns, hence the plain inverse S-box.
    const auto* Si = T.inverseSbox;
    rijndael_store32(
        out, ((uint32_t{Si[B0(s0)]} << 24) | (uint32_t{Si[B1(s3)]} << 16) | (uint32_t{Si[B2(s2)]} << 8) | Si[B3(s1)]) ^
                 rk[0]);
    rijndael_store32(out + 4, ((uint32_t{Si[B0(s1)]} << 24) | (uint32_t{Si[B1(s0)]} << 16) |
                               (uint32_t{Si[B2(s3)]} << 8) | Si[B3(s2)]) ^
                                  rk[1]);
    rijndael_store32(out + 8, ((uint32_t{Si[B0(s2)]} << 24) | (uint32_t{Si[B1(s1)]} << 16) |
                               (uint32_t{Si[B2(s0)]} << 8) | Si[B3(s3)]) ^
                                  rk[2]);
    rijndael_store32(out + 12, ((uint32_t{Si[B0(s3)]} << 24) | (uint32_t{Si[B1(s2)]} << 16) |
                                (uint32_t{Si[B2(s1)]} << 8) | Si[B3(s0)]) ^
                                   rk[3]);
}

void EcbEncrypt(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks)
{
    // Each block is finished before the next is read, so in may equal out; zero blocks writes
    // nothing.
    for (; blocks; --blocks, in += 16, out += 16)
        EncryptBlock(rk, rounds, in, out);
}

void EcbDecrypt(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks)
{
    for (; blocks; --blocks, in += 16, out += 16)
        DecryptBlock(rk, rounds, in, out);
}

void CbcEncrypt(const uint32_t* rk, int rounds, const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks)
{
    // Chaining runs in a local copy, so the caller's iv stays unchanged and a later call with it
    // starts the same chain again.
    uint8_t chain[16];
    std::memcpy(chain, iv, 16);
    for (; blocks; --blocks, in += 16, out += 16) {
        // The input is folded into chain before out is written, which keeps in-place use correct.
        for (int i = 0; i < 16; ++i)
            chain[i] ^= in[i];
        // Chain now holds the ciphertext block, which is both the output and the chaining value
        // for the next block.
        EncryptBlock(rk, rounds, chain, chain);
        std::memcpy(out, chain, 16);
    }
}

void CbcDecrypt(const uint32_t* rk, int rounds, uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks)
{
    uint8_t cipherBlock[16];
    uint8_t plain[16];
    for (; blocks; --blocks, in += 16, out += 16) {
        std::memcpy(cipherBlock, in, 16);  // kept before out (maybe in) is written
        DecryptBlock(rk, rounds, cipherBlock, plain);
        // The XOR needs the previous ciphertext block, so iv may only be replaced after this loop.
        for (int i = 0; i < 16; ++i)
            out[i] = plain[i] ^ iv[i];
        // Leaves iv ready for a following call that continues the same message.
        std::memcpy(iv, cipherBlock, 16);
    }
    // The last decrypted block would otherwise remain on the stack.
    cipher::SecureWipe(plain, sizeof plain, 0);
}

// Shifts the 128-bit big-endian chaining value left by one bit, bit entering at the low end.
inline void ShiftIn(uint8_t* iv, unsigned bit)
{
    // Going upwards, each byte takes the top bit of its right neighbour before that neighbour is
    // shifted. With iv[14] = 0x01, iv[15] = 0x80 and bit = 1, they become 0x03 and 0x01.
    for (int j = 0; j < 15; ++j)
        iv[j] = static_cast<uint8_t>((iv[j] << 1) | (iv[j + 1] >> 7));
    iv[15] = static_cast<uint8_t>((iv[15] << 1) | bit);
}

// Costs one block encryption per data bit, 128 for each 16-byte block. Bits are taken most
// significant first, and the working copy in block allows in and out to be the same.
void Cfb1Encrypt(const uint32_t* rk, int rounds, uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks)
{
    uint8_t block[16];
    uint8_t stream[16];
    for (; blocks; --blocks, in += 16, out += 16) {
        std::memcpy(block, in, 16);
        for (int k = 0; k < 128; ++k) {
            EncryptBlock(rk, rounds, iv, stream);
            // Only the top bit of the encrypted chaining value is used. For k = 10 it moves from
            // 0x80 to 0x20 and is XORed into byte 1.
            block[k >> 3] ^= static_cast<uint8_t>((stream[0] & 0x80) >> (k & 7));
            // Runs after the XOR, so the bit fed back is ciphertext. For k = 10 the shift is 5,
            // which brings 0x20 down to 1.
            ShiftIn(iv, (block[k >> 3] >> (7 - (k & 7))) & 1);
        }
        std::memcpy(out, block, 16);
    }
    cipher::SecureWipe(stream, sizeof stream, 0);
    cipher::SecureWipe(block, sizeof block, 0);
}

// Undoes Cfb1Encrypt by producing the same key stream, so it also calls EncryptBlock and needs the
// encryption schedule, not the one from KeySetupDec.
void Cfb1Decrypt(const uint32_t* rk, int rounds, uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks)
{
    uint8_t block[16];
    uint8_t stream[16];
    for (; blocks; --blocks, in += 16, out += 16) {
        std::memcpy(block, in, 16);
        for (int k = 0; k < 128; ++k) {
            EncryptBlock(rk, rounds, iv, stream);
            // Must come before the XOR below: the bit in block is still ciphertext here, and
            // feeding back plaintext would make the stream differ from the encrypting side.
            ShiftIn(iv, (block[k >> 3] >> (7 - (k & 7))) & 1);
            block[k >> 3] ^= static_cast<uint8_t>((stream[0] & 0x80) >> (k & 7));
        }
        std::memcpy(out, block, 16);
    }
    cipher::SecureWipe(stream, sizeof stream, 0);
    cipher::SecureWipe(block, sizeof block, 0);
}

// No fused mask loops: the caller XORs the mask itself.
constexpr RijndaelBackend kTableBackend = {
    KeySetupEnc, KeySetupDec, EcbEncrypt,  EcbDecrypt, CbcEncrypt,
    CbcDecrypt,  Cfb1Encrypt, Cfb1Decrypt, nullptr,    nullptr,
};

}  // namespace

// Always the same address, so callers can compare backends by pointer.
const RijndaelBackend* RijndaelTableBackend() { return &kTableBackend; }
