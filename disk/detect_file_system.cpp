#include "detect_file_system.h"

#include <cstring>

namespace veldra {

uint8_t DetectFileSystem(const unsigned char* sector)
{
    if (std::memcmp(sector + 54, "FAT1", 4) == 0 && sector[0] == 0) {
        if (sector[58] == '2')
            return kPartitionFat12;
        if (sector[58] == '6')
            return kPartitionFat16;
    }
    if (std::memcmp(sector + 3, "NTFS", 4) == 0)
        return kPartitionNtfs;
    return 0;
}

}  // namespace veldra
