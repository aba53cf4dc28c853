// Twofish keying: key text into key words, the Reed-Solomon S-box key words, the 40 subkeys
// and the key-dependent S-box table, and the reordering of the round subkeys by direction.
#include "cipher/wipe.h"
#include "twofish/twofish.h"
#include "twofish/twofish_internal.h"
#include "twofish/twofish_q.h"

using namespace twofish_detail;

namespace {

// GF(2^8) modulo x^8 + x^6 + x^3 + x^2 + 1.
constexpr uint32_t kRsPolynomial = 0x14D;

constexpr uint8_t kRs[4][8] = {
    {0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
    {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
    {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
    {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03},
};

// The q permutations that h applies to byte position j before XORing key word i, from the
// innermost stage (word 3, 256-bit keys only) out to word 0. The final q of each position
// is folded into the MDS table.
const QTable* const kStage[4][4] = {
    {&kQ0, &kQ0, &kQ1, &kQ1},  // before word 0
    {&kQ0, &kQ1, &kQ0, &kQ1},  // before word 1
    {&kQ1, &kQ1, &kQ0, &kQ0},  // before word 2
    {&kQ1, &kQ0, &kQ0, &kQ1},  // before word 3
};

constexpr uint32_t kRho = 0x01010101;

uint8_t RsMultiply(uint8_t a, uint8_t b)
{
    uint32_t x = a, product = 0;
    for (; b; b >>= 1) {
        if (b & 1)
            product ^= x;
        x <<= 1;
        if (x & 0x100)
            x ^= kRsPolynomial;
    }
    return static_cast<uint8_t>(product);
}

// One S-box key word from the key words 2i and 2i + 1.
uint32_t RsEncode(uint32_t even, uint32_t odd)
{
    uint8_t m[8];
    StoreLe32(m, even);
    StoreLe32(m + 4, odd);
    uint32_t word = 0;
    for (int row = 0; row < 4; ++row) {
        uint8_t s = 0;
        for (int c = 0; c < 8; ++c)
            s ^= RsMultiply(kRs[row][c], m[c]);
        word |= static_cast<uint32_t>(s) << (8 * row);
    }
    cipher::SecureWipe(m, sizeof m, 0);
    return word;
}

uint8_t ByteOf(uint32_t word, int j) { return static_cast<uint8_t>(word >> (8 * j)); }

// Byte position j of h(x, l) for k key words, up to but not including the final q.
uint8_t Chain(int j, uint8_t x, const uint32_t* l, int k)
{
    for (int i = k - 1; i >= 0; --i)
        x = static_cast<uint8_t>((*kStage[i][j])[x] ^ ByteOf(l[i], j));
    return x;
}

uint32_t H(uint32_t x, const uint32_t* l, int k, const TwofishMdsTable* mds)
{
    return mds->column[0][Chain(0, ByteOf(x, 0), l, k)] ^ mds->column[1][Chain(1, ByteOf(x, 1), l, k)] ^
           mds->column[2][Chain(2, ByteOf(x, 2), l, k)] ^ mds->column[3][Chain(3, ByteOf(x, 3), l, k)];
}

bool ValidKeyLength(int32_t bits) { return bits >= 1 && bits <= kTwofishMaxKeyBits; }

}  // namespace

namespace twofish_detail {

void ReorderSubkeys(TwofishKey* key, uint8_t direction)
{
    uint32_t* pairs = key->subKeys + 8;
    for (int i = 0; i < 8; ++i) {
        uint32_t* a = pairs + 2 * i;
        uint32_t* b = pairs + 2 * (15 - i);
        uint32_t t0 = a[0], t1 = a[1];
        a[0] = b[0];
        a[1] = b[1];
        b[0] = t0;
        b[1] = t1;
    }
    key->direction = direction;
}

}  // namespace twofish_detail

int twofish_makeKey(TwofishKey* key, uint8_t direction, int32_t keyLength, const char* keyText, TwofishMdsTable* mds)
{
    if (!ValidKeyLength(keyLength))
        return kTwofishBadKeyLength;
    key->direction = direction;
    key->keyLength = (keyLength + 63) & ~63;
    key->rounds = kTwofishRounds;
    for (uint32_t& w : key->keyWords)
        w = 0;
    key->keyText[64] = 0;
    if (!keyText || !keyText[0])
        return kTwofishOk;
    if (!ParseHexWords(keyText, keyLength / 4, key->keyWords, 8, key->keyText))
        return kTwofishBadKeyText;
    return twofish_keySchedule(1, key, mds);
}

int twofish_keySchedule(int build, TwofishKey* key, TwofishMdsTable* mds)
{
    if (!ValidKeyLength(key->keyLength) || key->keyLength % 64 != 0)
        return kTwofishBadKeyLength;
    if (build)
        FillMdsTable(mds);

    // Shorter keys are zero-padded to 128 bits, and the key words beyond the length are zero.
    int k = key->keyLength / 64;
    if (k < 2)
        k = 2;
    uint32_t even[4], odd[4];
    for (int i = 0; i < k; ++i) {
        even[i] = key->keyWords[2 * i];
        odd[i] = key->keyWords[2 * i + 1];
    }

    // The S-box key vector lists its words in reverse: S[k-1] first.
    for (uint32_t& w : key->sboxKeys)
        w = 0;
    for (int i = 0; i < k; ++i)
        key->sboxKeys[k - 1 - i] = RsEncode(even[i], odd[i]);

    // Subkeys in round order; pairs 4 and up are the round subkeys.
    uint32_t a = 0, b = 0;
    for (int i = 0; i < 20; ++i) {
        a = H(2 * i * kRho, even, k, mds);
        b = Rol(H((2 * i + 1) * kRho, odd, k, mds), 8);
        key->subKeys[2 * i] = a + b;
        key->subKeys[2 * i + 1] = Rol(a + 2 * b, 9);
    }

    for (int j = 0; j < 4; ++j)
        for (int x = 0; x < 256; ++x)
            key->sboxTable[j][x] = mds->column[j][Chain(j, static_cast<uint8_t>(x), key->sboxKeys, k)];

    // Round order is decryption order; encryption keeps the pairs reversed.
    if (key->direction == kTwofishEncrypt)
        ReorderSubkeys(key, kTwofishEncrypt);

    cipher::SecureWipe(even, sizeof even, 0);
    cipher::SecureWipe(odd, sizeof odd, 0);
    cipher::SecureWipe(&a, sizeof a, 0);
    cipher::SecureWipe(&b, sizeof b, 0);
    return kTwofishOk;
}
