/*
 * Writes a head of magic, sector, sequence and writer, then fills the rest with a stream seeded
 * from those three numbers. Reading back takes the numbers from the head, builds the stamp again
 * and compares all 512 bytes, so no checksum is stored.
 */
#include "sector_stamp.h"

#include <cstring>

namespace crashtest {
namespace {

constexpr uint32_t kMagic = 0x53524356;  // "VCRS"
constexpr size_t kHeadBytes = 4 + 8 + 8 + 4;

uint64_t Mix(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    return x ^ (x >> 33);
}

void Fill(uint8_t* body, size_t n, const StampId& id)
{
    // For one sector and writer, another sequence changes every whole 8-byte word, as each Mix
    // step is one-to-one, so a body left from another write does not match the head.
    uint64_t state = Mix(id.sector * 0x9e3779b97f4a7c15ull ^ Mix(id.sequence) ^ (uint64_t(id.writer) << 56));
    for (size_t i = 0; i < n; i += 8) {
        state = Mix(state + 0x9e3779b97f4a7c15ull);
        std::memcpy(body + i, &state, n - i < 8 ? n - i : 8);
    }
}

}  // namespace

void StampSector(uint8_t* sector, const StampId& id)
{
    std::memcpy(sector, &kMagic, 4);
    std::memcpy(sector + 4, &id.sector, 8);
    std::memcpy(sector + 12, &id.sequence, 8);
    std::memcpy(sector + 20, &id.writer, 4);
    Fill(sector + kHeadBytes, kSectorBytes - kHeadBytes, id);
}

StampRead ReadStamp(const uint8_t* sector, uint64_t expectedSector, StampId* id)
{
    bool zeros = true;
    for (uint32_t i = 0; i < kSectorBytes && zeros; ++i)
        zeros = sector[i] == 0;
    if (zeros) {
        *id = {expectedSector, 0, 0};
        return StampRead::kZeros;
    }
    uint32_t magic;
    std::memcpy(&magic, sector, 4);
    std::memcpy(&id->sector, sector + 4, 8);
    std::memcpy(&id->sequence, sector + 12, 8);
    std::memcpy(&id->writer, sector + 20, 4);
    // An intact stamp of another sector also counts as damaged; *id then still holds the numbers
    // as read.
    if (magic != kMagic || id->sector != expectedSector || id->sequence == 0)
        return StampRead::kDamaged;
    uint8_t expected[kSectorBytes];
    StampSector(expected, *id);
    return std::memcmp(expected, sector, kSectorBytes) == 0 ? StampRead::kValid : StampRead::kDamaged;
}

}  // namespace crashtest
