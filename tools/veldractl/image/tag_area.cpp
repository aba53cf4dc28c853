/*
 * Moves slot pairs between the caller's array and the tag area one whole block at a time. Reading
 * and writing share one walk: the outer loop picks a block, the inner loop advances the same
 * counter through its sectors, so a run may begin or end mid-block. A failure returns at once,
 * with the blocks before it already transferred.
 */
#include "image/tag_area.h"

#include <cstring>
#include <vector>

#include "image_format/file_io.h"
#include "veldra_disk/protocol.h"

namespace veldractl {
namespace {

using veldra::kSectorsPerTagBlock;
using veldra::kSlotPairBytes;
using veldra::kTagBlockBytes;

off_t BlockAt(uint64_t block) { return static_cast<off_t>(veldra::kTagAreaOffset + block * kTagBlockBytes); }

}  // namespace

bool ReadSlotPairs(int fd, uint64_t first, uint64_t count, korrin::SectorSlots* pairs)
{
    std::vector<uint8_t> block(kTagBlockBytes);
    for (uint64_t s = first; s < first + count;) {
        const uint64_t b = s / kSectorsPerTagBlock;
        if (!ReadFully(fd, block.data(), block.size(), BlockAt(b)))
            return false;
        for (; s < first + count && s / kSectorsPerTagBlock == b; ++s)
            std::memcpy(&pairs[s - first], block.data() + (s % kSectorsPerTagBlock) * kSlotPairBytes, kSlotPairBytes);
    }
    return true;
}

bool WriteSlotPairs(int fd, uint64_t first, uint64_t count, const korrin::SectorSlots* pairs, uint64_t volumeSectors)
{
    std::vector<uint8_t> block(kTagBlockBytes);
    for (uint64_t s = first; s < first + count;) {
        const uint64_t b = s / kSectorsPerTagBlock;
        if (!ReadFully(fd, block.data(), block.size(), BlockAt(b)))
            return false;
        // Merged into the block just read, so pairs outside the run survive.
        for (; s < first + count && s / kSectorsPerTagBlock == b; ++s)
            std::memcpy(block.data() + (s % kSectorsPerTagBlock) * kSlotPairBytes, &pairs[s - first], kSlotPairBytes);
        const uint64_t blockFirst = b * kSectorsPerTagBlock;
        // If a block held 10 pairs, a 25-sector volume would use 5 in block 2 and 0 in block 3;
        // the comparison keeps the unsigned subtraction from wrapping.
        const uint64_t used =
            volumeSectors > blockFirst ? std::min<uint64_t>(volumeSectors - blockFirst, kSectorsPerTagBlock) : 0;
        std::memset(block.data() + used * kSlotPairBytes, 0, kTagBlockBytes - used * kSlotPairBytes);
        if (!WriteFully(fd, block.data(), block.size(), BlockAt(b)))
            return false;
    }
    return true;
}

}  // namespace veldractl
