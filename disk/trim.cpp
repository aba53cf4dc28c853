// Trims of the volume: the intake's check of a trim request's ranges, and their service, which
// gives back the storage of the image's whole 4 KiB blocks inside each range (FSCTL_SET_ZERO_DATA
// through the disk's image I/O method). Blocks that a range covers only in part keep their
// data, and nothing outside the volume is touched: not the header area before it, not the
// sector past it nor the header copy behind that. A block given back reads as zeros from the
// image, so the volume reads there as the decryption of zeros.
#include <cstring>

#include "disk_extension.h"
#include "image_io.h"
#include "veldra_disk/disk_records.h"

namespace {

using veldra::DeviceDataSetRange;
using veldra::DeviceManageDataSetAttributes;

// The ranges of a request whose record the intake has checked.
const DeviceDataSetRange* Ranges(PIRP irp, ULONG* count)
{
    auto* buffer = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    DeviceManageDataSetAttributes attributes;
    std::memcpy(&attributes, buffer, sizeof attributes);
    *count = attributes.DataSetRangesLength / sizeof(DeviceDataSetRange);
    return reinterpret_cast<const DeviceDataSetRange*>(buffer + attributes.DataSetRangesOffset);
}

LONGLONG RoundDown(LONGLONG n) { return n / veldra::kDiscardBlockBytes * veldra::kDiscardBlockBytes; }
LONGLONG RoundUp(LONGLONG n) { return RoundDown(n + veldra::kDiscardBlockBytes - 1); }

// Checks the record and every range of a trim: the trim action, no flags, ranges of whole
// sectors inside the range the intake admits for transfers. Gives the span they cover.
NTSTATUS CheckTrim(PDEVICE_OBJECT device, PIRP irp, LONGLONG* spanStart, LONGLONG* spanEnd)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
    auto* buffer = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    DeviceManageDataSetAttributes attributes;
    if (!buffer || length < sizeof attributes)
        return STATUS_INVALID_PARAMETER;
    std::memcpy(&attributes, buffer, sizeof attributes);
    if (attributes.Size != sizeof attributes || attributes.Action != veldra::kDeviceDsmActionTrim ||
        attributes.Flags != 0)
        return STATUS_INVALID_PARAMETER;
    ULONG offset = attributes.DataSetRangesOffset, bytes = attributes.DataSetRangesLength;
    if (bytes % sizeof(DeviceDataSetRange) || (bytes && (offset < sizeof attributes || offset % 8)) ||
        offset > length || bytes > length - offset)
        return STATUS_INVALID_PARAMETER;
    LONGLONG limit = VolumeLimit(DiskOf(device));
    *spanStart = 0;
    *spanEnd = 0;
    for (ULONG i = 0; i < bytes / sizeof(DeviceDataSetRange); ++i) {
        DeviceDataSetRange range;
        std::memcpy(&range, buffer + offset + i * sizeof range, sizeof range);
        LONGLONG start = range.StartingOffset;
        // start + length <= limit, formed so that nothing wraps.
        bool inside = start >= 0 && range.LengthInBytes <= static_cast<ULONGLONG>(limit) &&
                      start <= limit - static_cast<LONGLONG>(range.LengthInBytes);
        if (!inside || start % veldra::kSectorBytes || range.LengthInBytes % veldra::kSectorBytes)
            return STATUS_INVALID_PARAMETER;
        LONGLONG end = start + static_cast<LONGLONG>(range.LengthInBytes);
        if (*spanStart == *spanEnd) {
            *spanStart = start;
            *spanEnd = end;
        } else if (start < end) {
            *spanStart = start < *spanStart ? start : *spanStart;
            *spanEnd = end > *spanEnd ? end : *spanEnd;
        }
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CheckTrimRequest(PDEVICE_OBJECT device, PIRP irp)
{
    if (!DiskOf(device)->AllowDiscards)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (device->Characteristics & FILE_READ_ONLY_DEVICE)
        return STATUS_MEDIA_WRITE_PROTECTED;
    LONGLONG start, end;
    NTSTATUS status = CheckTrim(device, irp, &start, &end);
    if (NT_SUCCESS(status))
        SetTrimSpan(irp, start, end);
    return status;
}

void ServeTrim(PDEVICE_OBJECT device, PIRP irp)
{
    DiskExtension* disk = DiskOf(device);
    ULONG count;
    const DeviceDataSetRange* ranges = Ranges(irp, &count);
    for (ULONG i = 0; i < count; ++i) {
        DeviceDataSetRange range;
        std::memcpy(&range, &ranges[i], sizeof range);
        LONGLONG start = range.StartingOffset;
        LONGLONG end = start + static_cast<LONGLONG>(range.LengthInBytes);
        // The intake admits one sector past the volume on some disks; it is not the volume's.
        if (end > VolumeLength(disk))
            end = VolumeLength(disk);
        LONGLONG from = RoundUp(start + disk->DataOffset), to = RoundDown(end + disk->DataOffset);
        if (to <= from)
            continue;
        IO_STATUS_BLOCK iosb;
        NTSTATUS status = disk->Io->Deallocate(device, from, to - from, &iosb);
        if (!NT_SUCCESS(status)) {
            ReportImageLoss(device, irp, status);
            IofCompleteRequest(irp, IO_NO_INCREMENT);
            return;
        }
    }
    CompleteRequest(irp, STATUS_SUCCESS, 0, IO_DISK_INCREMENT);
}
