// The partition type of a volume, read from its first sector.
#pragma once

#include <cstdint>

namespace veldra {

constexpr uint8_t kPartitionFat12 = 1;
constexpr uint8_t kPartitionFat16 = 4;
constexpr uint8_t kPartitionNtfs = 7;

// Returns 1 (FAT12), 4 (FAT16), 7 (NTFS) or 0. A FAT boot sector whose first byte is 0 gets
// a short jump over its parameter block (EB 3C 90) in bytes 0 to 2 on its way to the caller.
uint8_t DetectFileSystem(unsigned char* sector);

}  // namespace veldra
