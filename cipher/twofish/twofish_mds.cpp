// The MDS multiplication table: each column of the MDS matrix times the q permutation that
// finishes the matching byte position of h, so that h ends in four lookups.
#include "twofish/twofish_internal.h"
#include "twofish/twofish_q.h"

namespace twofish_detail {

namespace {

// GF(2^8) modulo x^8 + x^6 + x^5 + x^3 + 1.
constexpr uint32_t kMdsPolynomial = 0x169;

constexpr uint8_t kMds[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B},
    {0x5B, 0xEF, 0xEF, 0x01},
    {0xEF, 0x5B, 0x01, 0xEF},
    {0xEF, 0x01, 0xEF, 0x5B},
};

uint8_t MdsMultiply(uint8_t a, uint8_t b)
{
    uint32_t x = a, product = 0;
    for (; b; b >>= 1) {
        if (b & 1)
            product ^= x;
        x <<= 1;
        if (x & 0x100)
            x ^= kMdsPolynomial;
    }
    return static_cast<uint8_t>(product);
}

}  // namespace

void FillMdsTable(TwofishMdsTable* mds)
{
    // Byte positions 0 and 2 end with q1, positions 1 and 3 with q0.
    const QTable* last[4] = {&kQ1, &kQ0, &kQ1, &kQ0};
    for (int j = 0; j < 4; ++j) {
        for (int x = 0; x < 256; ++x) {
            uint8_t y = (*last[j])[x];
            uint32_t word = 0;
            for (int row = 0; row < 4; ++row)
                word |= static_cast<uint32_t>(MdsMultiply(kMds[row][j], y)) << (8 * row);
            mds->column[j][x] = word;
        }
    }
}

}  // namespace twofish_detail
