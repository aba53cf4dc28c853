/*
 * Finds the start of $MFT and $MFTMirr from the boot sector, then walks the attributes of the
 * first record at each place for the data size. The first failed read or check skips the rest.
 */
#include "mft_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace crashtest {
namespace {

constexpr uint32_t kRecordBytes = 1024;
constexpr uint32_t kDataAttribute = 0x80;
constexpr uint32_t kEndOfAttributes = 0xffffffff;

template <typename T>
T Field(const uint8_t* at)
{
    // Copying avoids an unaligned access; the bytes are taken in host order.
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// The data size of the record's non-resident $DATA attribute, or false. The fields read lie
// before the end of the first sector, where no update-sequence fixup applies.
bool DataSize(const uint8_t* record, uint64_t* size)
{
    if (std::memcmp(record, "FILE", 4) != 0)
        return false;
    uint32_t at = Field<uint16_t>(record + 0x14);
    // With 0x40 bytes left, the size at 0x30 to 0x37 lies inside the record.
    while (at + 0x40 <= kRecordBytes) {
        uint32_t type = Field<uint32_t>(record + at), length = Field<uint32_t>(record + at + 4);
        // A zero length would leave at unchanged and loop forever.
        if (type == kEndOfAttributes || length == 0)
            return false;
        if (type == kDataAttribute && record[at + 8] != 0) {
            *size = Field<uint64_t>(record + at + 0x30);
            return true;
        }
        at += length;
    }
    return false;
}

bool ReadAt(int fd, uint64_t offset, uint8_t* buffer, size_t length)
{
    return pread(fd, buffer, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
}

}  // namespace

bool ReadMftRecordZero(const std::string& path, MftRecordZero* out)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    uint8_t boot[512], mft[kRecordBytes], mirror[kRecordBytes];
    bool ok = ReadAt(fd, 0, boot, sizeof boot) && std::memcmp(boot + 3, "NTFS    ", 8) == 0;
    if (ok) {
        // With 512-byte sectors, 8 to a cluster, this is 4096, and start cluster 4 lies at byte
        // 16384.
        uint64_t cluster = uint64_t(Field<uint16_t>(boot + 0x0b)) * boot[0x0d];
        // inMft may already be set when the mirror then fails.
        ok = ReadAt(fd, Field<uint64_t>(boot + 0x30) * cluster, mft, sizeof mft) &&
             ReadAt(fd, Field<uint64_t>(boot + 0x38) * cluster, mirror, sizeof mirror) && DataSize(mft, &out->inMft) &&
             DataSize(mirror, &out->inMirror);
    }
    close(fd);
    return ok;
}

}  // namespace crashtest
