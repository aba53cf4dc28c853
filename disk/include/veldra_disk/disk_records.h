// The platform's disk and storage device-control codes and records that a disk answers, in
// the platform's layouts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veldra {

// The low two bits of each code here are zero, which means buffered transfer: input and reply
// share the request's system buffer, as the handlers in disk_control.cpp assume. Bits 14 and 15
// hold the access the handle needs: 1 (read) in 0x7405C, 3 (read and write) in 0x7C008.
constexpr uint32_t kIoctlDiskGetDriveGeometry = 0x70000;
constexpr uint32_t kIoctlDiskVerify = 0x70014;
constexpr uint32_t kIoctlDiskIsWritable = 0x70024;
constexpr uint32_t kIoctlDiskGetPartitionInfoEx = 0x70048;
constexpr uint32_t kIoctlDiskGetPartitionInfo = 0x74004;
constexpr uint32_t kIoctlDiskGetDriveLayout = 0x7400C;
constexpr uint32_t kIoctlDiskGetLengthInfo = 0x7405C;
constexpr uint32_t kIoctlDiskCheckVerify = 0x74800;
constexpr uint32_t kIoctlDiskMediaRemoval = 0x74804;
constexpr uint32_t kIoctlDiskEjectMedia = 0x74808;
constexpr uint32_t kIoctlDiskSetPartitionInfo = 0x7C008;
constexpr uint32_t kIoctlStorageCheckVerify2 = 0x2D0800;
constexpr uint32_t kIoctlStorageCheckVerify = 0x2D4800;
constexpr uint32_t kIoctlStorageMediaRemoval = 0x2D4804;

// The fourteen codes a disk accepts, in the order above.
constexpr uint32_t kAcceptedDiskCodes[] = {
    kIoctlDiskGetDriveGeometry, kIoctlDiskVerify,          kIoctlDiskIsWritable,       kIoctlDiskGetPartitionInfoEx,
    kIoctlDiskGetPartitionInfo, kIoctlDiskGetDriveLayout,  kIoctlDiskGetLengthInfo,    kIoctlDiskCheckVerify,
    kIoctlDiskMediaRemoval,     kIoctlDiskEjectMedia,      kIoctlDiskSetPartitionInfo, kIoctlStorageCheckVerify2,
    kIoctlStorageCheckVerify,   kIoctlStorageMediaRemoval,
};

// Acceptance is not success: the media removal and eject codes pass here, yet ServeDiskControl has
// no case for them and ends them with STATUS_INVALID_DEVICE_REQUEST.
constexpr bool IsAcceptedDiskCode(uint32_t code)
{
    for (uint32_t c : kAcceptedDiskCodes)
        if (c == code)
            return true;
    return false;
}

// A trim of volume ranges: IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES with the trim action, taken
// only by a disk made with kCreateOptionAllowDiscards and queued like a write of the span that
// its ranges cover (a departure from the fourteen codes above, so that freed space can be
// given back). A disk without discards refuses it as it refuses any unknown code.
constexpr uint32_t kIoctlStorageManageDataSetAttributes = 0x2D9404;
constexpr uint32_t kDeviceDsmActionTrim = 1;

// The request's record; its ranges follow it at DataSetRangesOffset (from the record's start).
struct DeviceManageDataSetAttributes {
    uint32_t Size;  // sizeof the record
    uint32_t Action;
    uint32_t Flags;
    uint32_t ParameterBlockOffset;
    uint32_t ParameterBlockLength;
    uint32_t DataSetRangesOffset;
    uint32_t DataSetRangesLength;  // bytes: a whole number of DeviceDataSetRange
};
static_assert(sizeof(DeviceManageDataSetAttributes) == 28);

struct DeviceDataSetRange {
    int64_t StartingOffset;  // volume bytes, whole sectors
    uint64_t LengthInBytes;  // whole sectors
};
static_assert(sizeof(DeviceDataSetRange) == 16);

// A trim of one range, as a caller builds it: the record, then the range, 8-byte aligned.
struct TrimOneRange {
    DeviceManageDataSetAttributes Attributes;
    uint32_t Padding;
    DeviceDataSetRange Range;
};
static_assert(sizeof(TrimOneRange) == 48 && offsetof(TrimOneRange, Range) == 32);

constexpr int32_t kFixedMedia = 12;
constexpr int32_t kPartitionStyleMbr = 0;

struct DiskGeometry {
    int64_t Cylinders;
    int32_t MediaType;
    uint32_t TracksPerCylinder;
    uint32_t SectorsPerTrack;
    uint32_t BytesPerSector;
};
static_assert(sizeof(DiskGeometry) == 24);

// The fields end at byte 28 and the 8-byte alignment of the offsets pads the record to 32; the
// handlers zero it first, so the four spare bytes carry no stale memory to the caller.
struct PartitionInformation {
    int64_t StartingOffset;
    int64_t PartitionLength;
    uint32_t HiddenSectors;
    uint32_t PartitionNumber;
    uint8_t PartitionType;
    uint8_t BootIndicator;
    // 1 when the type came from the image header, 0 when it came from the disk's record.
    uint8_t RecognizedPartition;
    uint8_t RewritePartition;
};
static_assert(sizeof(PartitionInformation) == 32 && offsetof(PartitionInformation, PartitionType) == 24);

struct PartitionInformationMbr {
    uint8_t PartitionType;
    uint8_t BootIndicator;
    uint8_t RecognizedPartition;
    uint32_t HiddenSectors;
};
static_assert(sizeof(PartitionInformationMbr) == 8 && offsetof(PartitionInformationMbr, HiddenSectors) == 4);

struct PartitionInformationGpt {
    uint8_t PartitionType[16];
    uint8_t PartitionId[16];
    uint64_t Attributes;
    uint16_t Name[36];
};
static_assert(sizeof(PartitionInformationGpt) == 112);

struct PartitionInformationEx {
    int32_t PartitionStyle;
    int64_t StartingOffset;
    int64_t PartitionLength;
    uint32_t PartitionNumber;
    uint8_t RewritePartition;
    // Only Mbr is filled in, but the 112-byte Gpt arm sizes the union, so the reply takes 32 + 112
    // = 144 bytes and a smaller output buffer is refused with STATUS_BUFFER_TOO_SMALL.
    union {
        PartitionInformationMbr Mbr;
        PartitionInformationGpt Gpt;
    };
};
static_assert(sizeof(PartitionInformationEx) == 144 && offsetof(PartitionInformationEx, StartingOffset) == 8 &&
              offsetof(PartitionInformationEx, Mbr) == 32);

struct DriveLayoutInformation {
    uint32_t PartitionCount;
    uint32_t Signature;
    PartitionInformation PartitionEntry[1];
};
static_assert(sizeof(DriveLayoutInformation) == 40 && offsetof(DriveLayoutInformation, PartitionEntry) == 8);

struct GetLengthInformation {
    // Leaves out the header sector, so it equals the PartitionLength reported for the same disk.
    int64_t Length;
};
static_assert(sizeof(GetLengthInformation) == 8);

struct SetPartitionInformation {
    uint8_t PartitionType;
};
static_assert(sizeof(SetPartitionInformation) == 1);

struct VerifyInformation {
    int64_t StartingOffset;
    uint32_t Length;
};
static_assert(sizeof(VerifyInformation) == 16);

// Geometry of every disk: 512-byte sectors, 8 per track, 16 tracks per cylinder.
constexpr uint32_t kBytesPerSector = 512;
constexpr uint32_t kSectorsPerTrack = 8;
constexpr uint32_t kTracksPerCylinder = 16;
// 512 * 8 * 16 = 65536 bytes. GetGeometry divides the disk size by this and drops the remainder:
// 1000000 bytes give 15 cylinders, with the last 16960 bytes not counted.
constexpr int64_t kBytesPerCylinder = int64_t(kBytesPerSector) * kSectorsPerTrack * kTracksPerCylinder;

// Image header offset of the 32-bit partition type; its low byte is the type.
constexpr uint32_t kHeaderPartitionTypeOffset = 492;

}  // namespace veldra
