// The disk driver's control protocol: control codes, the disk request record and the names of
// the devices, shared by the driver and the management tool. All numbers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veldra {

// Control-device requests: device type 0x22, METHOD_BUFFERED, any access. Input and reply share
// one buffer.
constexpr uint32_t kIoctlCreate = 0x220000;      // reads the whole DiskRequest
constexpr uint32_t kIoctlRemove = 0x220004;      // reads DriveLetter
constexpr uint32_t kIoctlDelete = 0x220008;      // reads DriveLetter
constexpr uint32_t kIoctlMask = 0x22000C;        // writes a 32-bit letter mask (bit 0 = A)
constexpr uint32_t kIoctlCheckImage = 0x220010;  // reads DriveLetter and ImagePath, writes one byte
// Reads DriveLetter, writes a 32-bit count of the file objects open on that letter's disk.
constexpr uint32_t kIoctlOpenCount = 0x220018;
// Reads DriveLetter and DiskSize: the letter's disk takes DiskSize (bytes of the image, header
// included) as its new size, once the image itself has grown to hold it. A disk only grows: a
// smaller size (or one that is not whole sectors) is refused with STATUS_INVALID_PARAMETER, and a change while a read
// or write reaching past the present end is queued or served with STATUS_DEVICE_BUSY. The same size changes nothing and
// succeeds.
constexpr uint32_t kIoctlSetSize = 0x22001C;

constexpr char16_t kControlDeviceName[] = u"\\Device\\VELDRA";
constexpr char16_t kControlLinkName[] = u"\\DosDevices\\VELDRA";
constexpr char16_t kControlUserName[] = u"\\\\.\\VELDRA";
// A disk's device is this name followed by its letter; its link is "\DosDevices\X:".
constexpr char16_t kDiskDevicePrefix[] = u"\\Device\\VELDRA";

constexpr uint32_t kSectorBytes = 512;
// The image begins with a header of one sector; the volume follows it.
constexpr uint32_t kImageHeaderBytes = 512;
// ImagePath holds at most this many characters before its NUL, so that "\DosDevices\" and the
// path fit in 260 characters.
constexpr uint32_t kImagePathChars = 261;
constexpr uint32_t kMaxImagePathLength = 247;

struct DiskRequest {
    int64_t DiskSize;                     // bytes of the image, header included
    char16_t DriveLetter;                 // 'A' to 'Z'
    char16_t ImagePath[kImagePathChars];  // NUL-terminated; names the image after "\DosDevices\"
    uint32_t KeyHandle;                   // the crypto service's key for the disk
};
static_assert(sizeof(DiskRequest) == 536 && offsetof(DiskRequest, DriveLetter) == 8 &&
              offsetof(DiskRequest, ImagePath) == 10 && offsetof(DiskRequest, KeyHandle) == 532);

// A create request may carry a 32-bit word of options right after the record: an input of
// kCreateRequestWithOptionsBytes. A create of sizeof(DiskRequest) bytes has every option clear.
// An option bit the driver does not know makes it refuse the request.
constexpr uint32_t kCreateRequestWithOptionsBytes = sizeof(DiskRequest) + sizeof(uint32_t);
// The image is opened with the host's caching (its data are durable once a flush of the disk
// has succeeded); clear, it is opened without intermediate buffering, so that every write
// reaches the image's storage as it is made.
constexpr uint32_t kCreateOptionCachedImage = 1;
// The disk refuses writes and answers IOCTL_DISK_IS_WRITABLE with STATUS_MEDIA_WRITE_PROTECTED.
constexpr uint32_t kCreateOptionReadOnly = 2;
// The start value of every encrypt and decrypt request carries the full 64-bit volume sector
// number of its first sector (keys of the crypto service's tweaked modes need it); clear, only
// its low 8 bits travel.
constexpr uint32_t kCreateOptionFullSectorNumbers = 4;
// The disk takes trims (IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES): the storage of the image's
// whole 4 KiB blocks inside a trimmed range is given back, and they read as the decryption of
// zeros. Clear, a trim is refused as an unknown request.
constexpr uint32_t kCreateOptionAllowDiscards = 8;
// Every volume sector is sealed: stored with the crypto service's seal of a sealed key, its
// two tag slots in the tag area of the header area (see below). Needs full sector numbers.
constexpr uint32_t kCreateOptionIntegrity = 16;
constexpr uint32_t kKnownCreateOptions = kCreateOptionCachedImage | kCreateOptionReadOnly |
                                         kCreateOptionFullSectorNumbers | kCreateOptionAllowDiscards |
                                         kCreateOptionIntegrity;
// The image blocks a trim gives back: whole blocks of this size at multiples of it.
constexpr uint32_t kDiscardBlockBytes = 4096;

// After the options word a create request may carry the image offset of the volume, a 32-bit
// multiple of 512 from 512 up (an input of kCreateRequestWithLayoutBytes); a shorter request
// puts the volume at kImageHeaderBytes. The header area before the volume belongs to the tool.
constexpr uint32_t kCreateRequestWithLayoutBytes = kCreateRequestWithOptionsBytes + sizeof(uint32_t);
// The volume offset of new images with the tweaked modes: 4 KiB-aligned, so that 4 KiB volume
// writes do not straddle pages of the image.
constexpr uint32_t kAlignedDataOffset = 4096;
constexpr uint32_t kMaxDataOffset = 1u << 20;

// The tag area of a sealed disk: from kTagAreaOffset on, one 4 KiB tag block after another,
// block b holding the two slots (korrin::SectorSlots, 48 bytes) of volume sectors 85b to
// 85b + 84 in order, its last 16 bytes zero. The volume follows the area, 4 KiB-aligned.
constexpr uint32_t kTagAreaOffset = 4096;
constexpr uint32_t kTagBlockBytes = 4096;
constexpr uint32_t kSlotPairBytes = 48;
constexpr uint32_t kSectorsPerTagBlock = kTagBlockBytes / kSlotPairBytes;  // 85
// A sealed disk's volume may start this far into the image at most (a volume of about 43 GiB).
constexpr uint32_t kMaxSealedDataOffset = 0xFFFFF000u;

constexpr uint64_t TagBlocks(uint64_t volumeSectors)
{
    return (volumeSectors + kSectorsPerTagBlock - 1) / kSectorsPerTagBlock;
}
// The volume's image offset for a sealed volume of so many sectors.
constexpr uint64_t SealedDataOffset(uint64_t volumeSectors)
{
    return kTagAreaOffset + TagBlocks(volumeSectors) * kTagBlockBytes;
}

// Bytes of the request that a request carrying only a letter needs.
constexpr uint32_t kLetterRequestBytes = offsetof(DiskRequest, ImagePath);

}  // namespace veldra
