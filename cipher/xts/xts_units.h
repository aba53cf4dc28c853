// XTS (IEEE 1619) over any 128-bit block cipher, on 512-byte data units numbered by their
// sector: the tweak of unit n is the block cipher under the tweak key applied to n as a 128-bit
// little-endian number; block j of the unit is XORed with the tweak times alpha^j before and
// after the data key's cipher. Data units are whole: no ciphertext stealing is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace xts {

constexpr uint32_t kUnitBytes = 512;
constexpr uint32_t kBlocksPerUnit = kUnitBytes / 16;

// The 16-byte block of a data unit number: the number little-endian, then eight zero bytes.
inline void UnitNumberBlock(uint64_t unit, uint8_t block[16])
{
    for (int i = 0; i < 8; ++i)
        block[i] = static_cast<uint8_t>(unit >> (8 * i));
    std::memset(block + 8, 0, 8);
}

// Multiplies the tweak by alpha in GF(2^128) with the polynomial x^128 + x^7 + x^2 + x + 1,
// the block read as a little-endian number.
inline void MulAlpha(uint8_t t[16])
{
    uint64_t lo, hi;
    std::memcpy(&lo, t, 8);
    std::memcpy(&hi, t + 8, 8);
    const uint64_t carry = hi >> 63;
    hi = (hi << 1) | (lo >> 63);
    lo = (lo << 1) ^ (0x87 & (0 - carry));
    std::memcpy(t, &lo, 8);
    std::memcpy(t + 8, &hi, 8);
}

// ECB over `blocks` whole blocks with a key record of the caller's cipher; in may be out.
using BlockFunction = void (*)(const void* key, const uint8_t* in, uint8_t* out, size_t blocks);

// XTS of `units` data units in place with the data key's cipher (encryption or decryption)
// and the tweak key's encryption; unit i has the number firstUnit + i (modulo 2^64).
void TransformUnits(BlockFunction dataCipher, const void* dataKey, BlockFunction tweakEncrypt, const void* tweakKey,
                    uint64_t firstUnit, uint8_t* data, size_t units);

}  // namespace xts
