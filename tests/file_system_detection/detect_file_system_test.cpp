// File-system detection on boot sectors made by the system's own tools.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "detect_file_system.h"

namespace {

// Formats a fresh image file with the command and returns its first sector; empty when the
// tool is missing.
std::vector<unsigned char> BootSector(const std::string& command, size_t megabytes)
{
    char path[] = "/tmp/veldra-fs-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return {};
    close(fd);
    std::string make =
        "truncate -s " + std::to_string(megabytes) + "M " + path + " && " + command + " " + path + " >/dev/null 2>&1";
    std::vector<unsigned char> sector;
    if (std::system(make.c_str()) == 0) {
        std::ifstream in(path, std::ios::binary);
        sector.resize(512);
        in.read(reinterpret_cast<char*>(sector.data()), 512);
    }
    std::remove(path);
    return sector;
}

struct Made {
    const char* name;
    std::string command;
    size_t megabytes;
    uint8_t type;
};

TEST(DetectFileSystem, BootSectorsOfRealFileSystems)
{
    const Made cases[] = {
        {"fat12", "mkfs.fat -F 12", 2, veldra::kPartitionFat12},
        {"fat16", "mkfs.fat -F 16", 32, veldra::kPartitionFat16},
        {"ntfs", "mkntfs -F -Q -q", 8, veldra::kPartitionNtfs},
        {"ext4", "mkfs.ext4 -q -F", 8, 0},
    };
    for (const Made& m : cases) {
        SCOPED_TRACE(m.name);
        auto sector = BootSector(m.command, m.megabytes);
        ASSERT_EQ(sector.size(), 512u) << "could not run " << m.command;
        auto before = sector;
        // A FAT boot sector that already starts with a jump is not a repaired one: type 0.
        uint8_t expected = m.type == veldra::kPartitionNtfs ? m.type : 0;
        EXPECT_EQ(veldra::DetectFileSystem(sector.data()), expected);
        EXPECT_EQ(sector, before);
        if (m.type == veldra::kPartitionFat12 || m.type == veldra::kPartitionFat16) {
            // With byte 0 cleared, the sector is recognised and left as it is.
            sector[0] = 0;
            auto cleared = sector;
            EXPECT_EQ(veldra::DetectFileSystem(sector.data()), m.type);
            EXPECT_EQ(sector, cleared);
        }
    }
}

TEST(DetectFileSystem, OtherFatVariantsAreUntypedAndUnchanged)
{
    std::vector<unsigned char> sector(512, 0);
    std::memcpy(&sector[54], "FAT1x", 5);
    auto before = sector;
    EXPECT_EQ(veldra::DetectFileSystem(sector.data()), 0);
    EXPECT_EQ(sector, before);
    // A FAT sector without its jump that also says NTFS at byte 3 is NTFS.
    std::vector<unsigned char> both(512, 0);
    std::memcpy(&both[54], "FAT1?", 5);
    std::memcpy(&both[3], "NTFS", 4);
    EXPECT_EQ(veldra::DetectFileSystem(both.data()), veldra::kPartitionNtfs);
    std::vector<unsigned char> zeros(512, 0);
    EXPECT_EQ(veldra::DetectFileSystem(zeros.data()), 0);
    EXPECT_EQ(zeros, std::vector<unsigned char>(512, 0));
}

}  // namespace
