// Self-describing sector contents for the crash tests: every 512-byte sector that a writer
// stores names its own volume sector, the writer and the writer's sequence number, and the
// rest of it is derived from those, so a sector read back after a crash tells which write it
// came from, or that it is none of them.
#pragma once

#include <cstdint>
#include <string>

namespace crashtest {

constexpr uint32_t kSectorBytes = 512;

struct StampId {
    uint64_t sector;    // volume sector number
    uint64_t sequence;  // the writer's write number, from 1; 0 for a sector never written
    uint32_t writer;
};

// Fills one sector for id.
void StampSector(uint8_t* sector, const StampId& id);

enum class StampRead {
    kValid,
    kZeros,
    kDamaged
};

// Reads a sector back: kValid with its id when it is exactly a stamp for the sector at
// expectedSector, kZeros when it is all zero (never written), kDamaged otherwise.
StampRead ReadStamp(const uint8_t* sector, uint64_t expectedSector, StampId* id);

}  // namespace crashtest
