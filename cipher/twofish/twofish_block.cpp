// Twofish block transforms in ECB, CBC and CFB1, and the cipher record set-up.
//
// The block functions put the record into the order of their direction and then walk the
// round-subkey pairs from the last pair down to the first: a record in encryption order keeps
// round 15's pair first, so the walk meets round 0 first; a record in decryption order keeps
// round order, so the same walk meets round 15 first. The read-only ECB functions walk up
// instead when the record is in the other order.
#include "twofish/twofish.h"
#include "twofish/twofish_internal.h"

using namespace twofish_detail;

namespace {

inline uint32_t G0(const TwofishKey* key, uint32_t x)
{
    return key->sboxTable[0][x & 255] ^ key->sboxTable[1][(x >> 8) & 255] ^ key->sboxTable[2][(x >> 16) & 255] ^
           key->sboxTable[3][x >> 24];
}

// g of x rotated left by 8, without the rotation.
inline uint32_t G1(const TwofishKey* key, uint32_t x)
{
    return key->sboxTable[0][x >> 24] ^ key->sboxTable[1][x & 255] ^ key->sboxTable[2][(x >> 8) & 255] ^
           key->sboxTable[3][(x >> 16) & 255];
}

// The round loops walk the round-subkey pairs by Step words: -4 from the last pair down, for a
// record whose order is the one of the direction; +4 from the first pair up, for a record in the
// other order. Either way the record is only read.
template <int Step>
inline const uint32_t* FirstPair(const TwofishKey* key)
{
    return key->subKeys + 8 + (Step < 0 ? 2 * 15 : 0);
}

template <int Step>
inline void EncryptWords(const TwofishKey* key, uint32_t w[4])
{
    const uint32_t* sk = key->subKeys;
    uint32_t a = w[0] ^ sk[0], b = w[1] ^ sk[1], c = w[2] ^ sk[2], d = w[3] ^ sk[3];
    const uint32_t* k = FirstPair<Step>(key);
    constexpr int n = Step / 2;  // offset of the second pair of a step
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r, k += Step) {
        uint32_t t0 = G0(key, a), t1 = G1(key, b);
        c = Ror(c ^ (t0 + t1 + k[0]), 1);
        d = Rol(d, 1) ^ (t0 + 2 * t1 + k[1]);
        t0 = G0(key, c);
        t1 = G1(key, d);
        a = Ror(a ^ (t0 + t1 + k[n]), 1);
        b = Rol(b, 1) ^ (t0 + 2 * t1 + k[n + 1]);
    }
    w[0] = c ^ sk[4];
    w[1] = d ^ sk[5];
    w[2] = a ^ sk[6];
    w[3] = b ^ sk[7];
}

template <int Step>
inline void DecryptWords(const TwofishKey* key, uint32_t w[4])
{
    const uint32_t* sk = key->subKeys;
    uint32_t c = w[0] ^ sk[4], d = w[1] ^ sk[5], a = w[2] ^ sk[6], b = w[3] ^ sk[7];
    const uint32_t* k = FirstPair<Step>(key);
    constexpr int n = Step / 2;
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r, k += Step) {
        uint32_t t0 = G0(key, c), t1 = G1(key, d);
        a = Rol(a, 1) ^ (t0 + t1 + k[0]);
        b = Ror(b ^ (t0 + 2 * t1 + k[1]), 1);
        t0 = G0(key, a);
        t1 = G1(key, b);
        c = Rol(c, 1) ^ (t0 + t1 + k[n]);
        d = Ror(d ^ (t0 + 2 * t1 + k[n + 1]), 1);
    }
    w[0] = a ^ sk[0];
    w[1] = b ^ sk[1];
    w[2] = c ^ sk[2];
    w[3] = d ^ sk[3];
}

// Two independent blocks at once, so the table lookups of one fill the latency of the other.
template <int Step>
inline void EncryptWords2(const TwofishKey* key, uint32_t w[4], uint32_t v[4])
{
    const uint32_t* sk = key->subKeys;
    uint32_t a = w[0] ^ sk[0], b = w[1] ^ sk[1], c = w[2] ^ sk[2], d = w[3] ^ sk[3];
    uint32_t e = v[0] ^ sk[0], f = v[1] ^ sk[1], g = v[2] ^ sk[2], h = v[3] ^ sk[3];
    const uint32_t* k = FirstPair<Step>(key);
    constexpr int n = Step / 2;
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r, k += Step) {
        uint32_t t0 = G0(key, a), t1 = G1(key, b);
        uint32_t u0 = G0(key, e), u1 = G1(key, f);
        c = Ror(c ^ (t0 + t1 + k[0]), 1);
        d = Rol(d, 1) ^ (t0 + 2 * t1 + k[1]);
        g = Ror(g ^ (u0 + u1 + k[0]), 1);
        h = Rol(h, 1) ^ (u0 + 2 * u1 + k[1]);
        t0 = G0(key, c);
        t1 = G1(key, d);
        u0 = G0(key, g);
        u1 = G1(key, h);
        a = Ror(a ^ (t0 + t1 + k[n]), 1);
        b = Rol(b, 1) ^ (t0 + 2 * t1 + k[n + 1]);
        e = Ror(e ^ (u0 + u1 + k[n]), 1);
        f = Rol(f, 1) ^ (u0 + 2 * u1 + k[n + 1]);
    }
    w[0] = c ^ sk[4];
    w[1] = d ^ sk[5];
    w[2] = a ^ sk[6];
    w[3] = b ^ sk[7];
    v[0] = g ^ sk[4];
    v[1] = h ^ sk[5];
    v[2] = e ^ sk[6];
    v[3] = f ^ sk[7];
}

template <int Step>
inline void DecryptWords2(const TwofishKey* key, uint32_t w[4], uint32_t v[4])
{
    const uint32_t* sk = key->subKeys;
    uint32_t c = w[0] ^ sk[4], d = w[1] ^ sk[5], a = w[2] ^ sk[6], b = w[3] ^ sk[7];
    uint32_t g = v[0] ^ sk[4], h = v[1] ^ sk[5], e = v[2] ^ sk[6], f = v[3] ^ sk[7];
    const uint32_t* k = FirstPair<Step>(key);
    constexpr int n = Step / 2;
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r, k += Step) {
        uint32_t t0 = G0(key, c), t1 = G1(key, d);
        uint32_t u0 = G0(key, g), u1 = G1(key, h);
        a = Rol(a, 1) ^ (t0 + t1 + k[0]);
        b = Ror(b ^ (t0 + 2 * t1 + k[1]), 1);
        e = Rol(e, 1) ^ (u0 + u1 + k[0]);
        f = Ror(f ^ (u0 + 2 * u1 + k[1]), 1);
        t0 = G0(key, a);
        t1 = G1(key, b);
        u0 = G0(key, e);
        u1 = G1(key, f);
        c = Rol(c, 1) ^ (t0 + t1 + k[n]);
        d = Ror(d ^ (t0 + 2 * t1 + k[n + 1]), 1);
        g = Rol(g, 1) ^ (u0 + u1 + k[n]);
        h = Ror(h ^ (u0 + 2 * u1 + k[n + 1]), 1);
    }
    w[0] = a ^ sk[0];
    w[1] = b ^ sk[1];
    w[2] = c ^ sk[2];
    w[3] = d ^ sk[3];
    v[0] = e ^ sk[0];
    v[1] = f ^ sk[1];
    v[2] = g ^ sk[2];
    v[3] = h ^ sk[3];
}

inline void Load(const unsigned char* p, uint32_t w[4])
{
    for (int i = 0; i < 4; ++i)
        w[i] = LoadLe32(p + 4 * i);
}

inline void Store(unsigned char* p, const uint32_t w[4])
{
    for (int i = 0; i < 4; ++i)
        StoreLe32(p + 4 * i, w[i]);
}

// The encryption or decryption round loops over whole blocks, two at a time where it can.
template <int Step, bool Decrypt>
void Ecb(const TwofishKey* key, const unsigned char* input, unsigned char* output, uint32_t blocks)
{
    uint32_t i = 0;
    for (; i + 2 <= blocks; i += 2, input += 32, output += 32) {
        uint32_t w[4], v[4];
        Load(input, w);
        Load(input + 16, v);
        if (Decrypt)
            DecryptWords2<Step>(key, w, v);
        else
            EncryptWords2<Step>(key, w, v);
        Store(output, w);
        Store(output + 16, v);
    }
    if (i < blocks) {
        uint32_t w[4];
        Load(input, w);
        if (Decrypt)
            DecryptWords<Step>(key, w);
        else
            EncryptWords<Step>(key, w);
        Store(output, w);
    }
}

// Any direction other than 0 stands for round order.
bool InEncryptionOrder(const TwofishKey* key) { return key->direction == kTwofishEncrypt; }

void EnsureOrder(TwofishKey* key, uint8_t direction)
{
    if (InEncryptionOrder(key) != (direction == kTwofishEncrypt))
        ReorderSubkeys(key, direction);
}

// One CFB1 pass over bits; the register is always encrypted.
void Cfb1(TwofishCipher* cipher, TwofishKey* key, const unsigned char* input, int32_t bits, unsigned char* output,
          bool decrypt)
{
    cipher->mode = kTwofishModeEcb;
    EnsureOrder(key, kTwofishEncrypt);
    for (int32_t n = 0; n < bits; ++n) {
        uint32_t w[4];
        Load(cipher->cfbRegister, w);
        EncryptWords<-4>(key, w);
        unsigned keyBit = (w[0] >> 7) & 1;
        int shift = 7 - (n & 7);
        unsigned inBit = (input[n >> 3] >> shift) & 1;
        unsigned outBit = inBit ^ keyBit;
        unsigned char mask = static_cast<unsigned char>(1u << shift);
        output[n >> 3] = static_cast<unsigned char>((output[n >> 3] & ~mask) | (outBit << shift));
        unsigned entering = decrypt ? inBit : outBit;
        unsigned char* reg = cipher->cfbRegister;
        for (int i = 0; i < 15; ++i)
            reg[i] = static_cast<unsigned char>((reg[i] << 1) | (reg[i + 1] >> 7));
        reg[15] = static_cast<unsigned char>((reg[15] << 1) | entering);
    }
    cipher->mode = kTwofishModeCfb1;
}

}  // namespace

int twofish_cipherInit(TwofishCipher* cipher, uint8_t mode, const char* ivText)
{
    if (mode != kTwofishModeEcb && ivText) {
        if (!ParseHexWords(ivText, 32, cipher->chaining, 4, nullptr))
            return kTwofishBadIvText;
        Store(cipher->cfbRegister, cipher->chaining);
    }
    cipher->mode = mode;
    return kTwofishOk;
}

int32_t twofish_blockEncrypt(TwofishCipher* cipher, TwofishKey* key, const unsigned char* input, int32_t inputBits,
                             unsigned char* output)
{
    if (cipher->mode == kTwofishModeCfb1) {
        Cfb1(cipher, key, input, inputBits, output, false);
        return inputBits;
    }
    EnsureOrder(key, kTwofishEncrypt);
    int32_t blocks = inputBits > 0 ? inputBits / 128 : 0;
    if (cipher->mode == kTwofishModeCbc) {
        uint32_t chain[4] = {cipher->chaining[0], cipher->chaining[1], cipher->chaining[2], cipher->chaining[3]};
        for (int32_t i = 0; i < blocks; ++i, input += 16, output += 16) {
            uint32_t w[4];
            Load(input, w);
            for (int j = 0; j < 4; ++j)
                w[j] ^= chain[j];
            EncryptWords<-4>(key, w);
            Store(output, w);
            for (int j = 0; j < 4; ++j)
                chain[j] = w[j];
        }
        for (int j = 0; j < 4; ++j)
            cipher->chaining[j] = chain[j];
        return inputBits;
    }
    Ecb<-4, false>(key, input, output, static_cast<uint32_t>(blocks));
    return inputBits;
}

int32_t twofish_blockDecrypt(TwofishCipher* cipher, TwofishKey* key, const unsigned char* input, int32_t inputBits,
                             unsigned char* output)
{
    if (cipher->mode == kTwofishModeCfb1) {
        Cfb1(cipher, key, input, inputBits, output, true);
        return inputBits;
    }
    EnsureOrder(key, kTwofishDecrypt);
    int32_t blocks = inputBits > 0 ? inputBits / 128 : 0;
    if (cipher->mode == kTwofishModeCbc) {
        uint32_t chain[4] = {cipher->chaining[0], cipher->chaining[1], cipher->chaining[2], cipher->chaining[3]};
        for (int32_t i = 0; i < blocks; ++i, input += 16, output += 16) {
            uint32_t w[4], c[4];
            Load(input, c);
            for (int j = 0; j < 4; ++j)
                w[j] = c[j];
            DecryptWords<-4>(key, w);
            for (int j = 0; j < 4; ++j) {
                w[j] ^= chain[j];
                chain[j] = c[j];
            }
            Store(output, w);
        }
        for (int j = 0; j < 4; ++j)
            cipher->chaining[j] = chain[j];
        return inputBits;
    }
    Ecb<-4, true>(key, input, output, static_cast<uint32_t>(blocks));
    return inputBits;
}

void twofish_ecbEncrypt(const TwofishKey* key, const unsigned char* input, unsigned char* output, uint32_t blocks)
{
    if (InEncryptionOrder(key))
        Ecb<-4, false>(key, input, output, blocks);
    else
        Ecb<4, false>(key, input, output, blocks);
}

void twofish_ecbDecrypt(const TwofishKey* key, const unsigned char* input, unsigned char* output, uint32_t blocks)
{
    if (InEncryptionOrder(key))
        Ecb<4, true>(key, input, output, blocks);
    else
        Ecb<-4, true>(key, input, output, blocks);
}
