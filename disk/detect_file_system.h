// The partition type of a volume, read from its first sector.
#pragma once

#include <cstdint>

namespace veldra {

constexpr uint8_t kPartitionFat12 = 1;
constexpr uint8_t kPartitionFat16 = 4;
constexpr uint8_t kPartitionNtfs = 7;

// Returns 1 (FAT12), 4 (FAT16), 7 (NTFS) or 0. FAT is recognised only in a boot sector whose
// first byte is 0 (one without its jump instruction). The sector is only read: a disk returns
// the bytes it stored, and a jump written into the caller's copy would be written back by any
// read-modify-write of the first sector and so end up stored.
uint8_t DetectFileSystem(const unsigned char* sector);

}  // namespace veldra
