// The tag area of an integrity image as the tool reads and writes it offline: the slot pairs of
// a run of volume sectors, in the 4 KiB tag blocks that hold them (veldra_disk/protocol.h).
#pragma once

#include <cstdint>

#include "korrin/protocol.h"

namespace veldractl {

// Reads the slot pairs of sectors [first, first + count) of the image open at fd.
bool ReadSlotPairs(int fd, uint64_t first, uint64_t count, korrin::SectorSlots* pairs);

// Writes them, each tag block they touch rewritten whole: its other pairs as they were, but
// those of sectors at or past volumeSectors zero, and its last 16 bytes (the open mark) zero.
bool WriteSlotPairs(int fd, uint64_t first, uint64_t count, const korrin::SectorSlots* pairs, uint64_t volumeSectors);

}  // namespace veldractl
