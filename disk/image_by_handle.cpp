// The by-handle method of image I/O: reads, writes, flushes and deallocation through the image handle that
// the driver opened itself. The handle is synchronous, so each call returns when it is done.
#include "disk_extension.h"
#include "image_io.h"

namespace {

NTSTATUS Read(PDEVICE_OBJECT device, const ImageTransfer& transfer, PIO_STATUS_BLOCK iosb)
{
    LARGE_INTEGER at;
    at.QuadPart = transfer.imageOffset;
    *iosb = {};
    return ZwReadFile(DiskOf(device)->ImageHandle, nullptr, nullptr, nullptr, iosb, transfer.buffer, transfer.length,
                      &at, nullptr);
}

NTSTATUS Write(PDEVICE_OBJECT device, const ImageTransfer& transfer, PIO_STATUS_BLOCK iosb)
{
    LARGE_INTEGER at;
    at.QuadPart = transfer.imageOffset;
    *iosb = {};
    return ZwWriteFile(DiskOf(device)->ImageHandle, nullptr, nullptr, nullptr, iosb, transfer.buffer, transfer.length,
                       &at, nullptr);
}

NTSTATUS Flush(PDEVICE_OBJECT device, PIO_STATUS_BLOCK iosb)
{
    *iosb = {};
    return ZwFlushBuffersFile(DiskOf(device)->ImageHandle, iosb);
}

NTSTATUS Deallocate(PDEVICE_OBJECT device, LONGLONG imageOffset, LONGLONG length, PIO_STATUS_BLOCK iosb)
{
    FILE_ZERO_DATA_INFORMATION range;
    range.FileOffset.QuadPart = imageOffset;
    range.BeyondFinalZero.QuadPart = imageOffset + length;
    return ZwFsControlFile(DiskOf(device)->ImageHandle, nullptr, nullptr, nullptr, iosb, FSCTL_SET_ZERO_DATA, &range,
                           sizeof range, nullptr, 0);
}

}  // namespace

const ImageIo kImageByHandle = {Read, Write, Flush, Deallocate, NonPagedPoolCacheAligned, false};
