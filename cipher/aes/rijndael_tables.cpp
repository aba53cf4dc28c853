// The tables are computed at compile time from the field arithmetic of GF(2^8).
#include "aes/rijndael_tables.h"

namespace {

// Computes the AES S-box, its inverse and the eight round tables during compilation. MakeTables
// fills the S-box first, inverts it, then packs field products of both into words. The assertions
// at the end stop the build when a spot value is wrong.
constexpr uint8_t Rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

// Shift-and-add product: a doubles each turn and is folded back with 0x1B when its bit 7 drops
// out. Mul(0x63, 3) is 0x63 ^ 0xC6 = 0xA5.
constexpr uint8_t Mul(uint8_t a, uint8_t b)
{
    uint8_t product = 0;
    while (b) {
        if (b & 1)
            product ^= a;
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
        b >>= 1;
    }
    return product;
}

constexpr uint32_t Pack(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
    return (uint32_t{b0} << 24) | (uint32_t{b1} << 16) | (uint32_t{b2} << 8) | uint32_t{b3};
}

// n must be 1 to 31: 0 would shift by 32, which is undefined, hence the test of j in MakeTables.
constexpr uint32_t Ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

constexpr RijndaelTables MakeTables()
{
    RijndaelTables t{};
    // Walk the multiplicative group with generator 3 (p) and its inverse (q = 1/p); the S-box
    // is the affine map of the inverse.
    uint8_t p = 1;
    uint8_t q = 1;
    do {
        p = static_cast<uint8_t>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));
        // Divides q by 3: the first pass takes 1 through 0x03, 0x0F and 0xFF to 0xF6, and 3 times
        // 0xF6 is 1.
        q = static_cast<uint8_t>(q ^ (q << 1));
        q = static_cast<uint8_t>(q ^ (q << 2));
        q = static_cast<uint8_t>(q ^ (q << 4));
        if (q & 0x80)
            q ^= 0x09;
        const uint8_t s = static_cast<uint8_t>(q ^ Rotl8(q, 1) ^ Rotl8(q, 2) ^ Rotl8(q, 3) ^ Rotl8(q, 4) ^ 0x63);
        t.sbox[p] = s;
    } while (p != 1);
    // The walk never reaches zero, which has no inverse.
    t.sbox[0] = 0x63;
    for (int x = 0; x < 256; ++x)
        t.inverseSbox[t.sbox[x]] = static_cast<uint8_t>(x);

    for (int x = 0; x < 256; ++x) {
        const uint8_t s = t.sbox[x];
        const uint8_t si = t.inverseSbox[x];
        const uint32_t e = Pack(Mul(s, 2), s, s, Mul(s, 3));
        const uint32_t d = Pack(Mul(si, 14), Mul(si, 9), Mul(si, 13), Mul(si, 11));
        for (int j = 0; j < 4; ++j) {
            t.Te[j][x] = j ? Ror(e, 8 * j) : e;
            t.Td[j][x] = j ? Ror(d, 8 * j) : d;
        }
    }
    return t;
}

}  // namespace

alignas(64) constexpr RijndaelTables kRijndaelTables = MakeTables();

static_assert(kRijndaelTables.sbox[0x00] == 0x63 && kRijndaelTables.sbox[0x53] == 0xED &&
                  kRijndaelTables.sbox[0xFF] == 0x16,
              "S-box entries of FIPS-197 figure 7");
static_assert(kRijndaelTables.Te[0][0] == 0xC66363A5u, "first MixColumns table entry");
