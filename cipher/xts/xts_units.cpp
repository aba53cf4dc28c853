// The portable XTS loop: the 32 tweaks of a unit in a buffer, XORed in before and after one
// ECB call over the unit.
#include "xts/xts_units.h"

#include "cipher/wipe.h"

namespace xts {

namespace {

void XorBlocks(uint8_t* data, const uint8_t* mask, size_t bytes)
{
    for (size_t i = 0; i < bytes; i += 8) {
        uint64_t a, m;
        std::memcpy(&a, data + i, 8);
        std::memcpy(&m, mask + i, 8);
        a ^= m;
        std::memcpy(data + i, &a, 8);
    }
}

}  // namespace

void TransformUnits(BlockFunction dataCipher, const void* dataKey, BlockFunction tweakEncrypt, const void* tweakKey,
                    uint64_t firstUnit, uint8_t* data, size_t units)
{
    uint8_t tweaks[kUnitBytes];
    for (size_t u = 0; u < units; ++u, data += kUnitBytes) {
        UnitNumberBlock(firstUnit + u, tweaks);
        tweakEncrypt(tweakKey, tweaks, tweaks, 1);
        for (uint32_t j = 1; j < kBlocksPerUnit; ++j) {
            std::memcpy(tweaks + 16 * j, tweaks + 16 * (j - 1), 16);
            MulAlpha(tweaks + 16 * j);
        }
        XorBlocks(data, tweaks, kUnitBytes);
        dataCipher(dataKey, data, data, kBlocksPerUnit);
        XorBlocks(data, tweaks, kUnitBytes);
    }
    cipher::SecureWipe(tweaks, sizeof tweaks, 0);
}

}  // namespace xts
