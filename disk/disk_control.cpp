// Answers to the disk and storage device-control requests that a disk accepts: a fixed disk
// whose whole extent is one partition starting after the image header. The partition type
// lives in the image header (by handle) or in the disk's record (direct), as the disk's image
// I/O method says.
#include <cstring>

#include "disk_extension.h"
#include "image_io.h"
#include "veldra_disk/disk_records.h"

namespace {

void Refuse(PIRP irp, NTSTATUS status) { CompleteRequest(irp, status, 0, IO_NO_INCREMENT); }
void Answer(PIRP irp, ULONG_PTR information) { CompleteRequest(irp, STATUS_SUCCESS, information, IO_DISK_INCREMENT); }

// The reply buffer of a buffered request when it holds at least size bytes, else null.
void* Output(PIRP irp, ULONG size)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < size)
        return nullptr;
    return irp->AssociatedIrp.SystemBuffer;
}

// The record in the reply buffer, zeroed, padding included.
template <typename Record>
Record* Zeroed(void* out)
{
    std::memset(out, 0, sizeof(Record));
    return static_cast<Record*>(out);
}

bool TypeInRecord(PDEVICE_OBJECT device) { return DiskOf(device)->Io->TypeInRecord; }

// Reads the header sector into header; on failure ends the request and returns false.
bool ReadHeader(PDEVICE_OBJECT device, PIRP irp, UCHAR* header)
{
    std::memset(header, 0, kHeaderBytes);
    NTSTATUS status = TransferHeader(device, false, header);
    if (NT_SUCCESS(status))
        return true;
    ReportImageLoss(device, irp, status);
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return false;
}

void FillPartition(veldra::PartitionInformation* p, const DiskExtension* disk, uint8_t type, bool recognized)
{
    p->StartingOffset = disk->DataOffset;
    p->PartitionLength = VolumeLength(disk);
    p->HiddenSectors = disk->DataOffset / veldra::kSectorBytes;
    p->PartitionNumber = 0;
    p->PartitionType = type;
    p->BootIndicator = 0;
    p->RecognizedPartition = recognized;
    p->RewritePartition = 0;
}

// The partition as reported after a header read: its type from the header (by handle) or from
// the disk's record (direct).
void FillReadPartition(veldra::PartitionInformation* p, const DiskExtension* disk, const UCHAR* header)
{
    if (disk->Io->TypeInRecord)
        FillPartition(p, disk, static_cast<uint8_t>(disk->PartitionType), false);
    else
        FillPartition(p, disk, header[veldra::kHeaderPartitionTypeOffset], true);
}

void GetGeometry(PDEVICE_OBJECT device, PIRP irp)
{
    void* out = Output(irp, sizeof(veldra::DiskGeometry));
    if (!out)
        return Refuse(irp, STATUS_INVALID_PARAMETER);
    auto* g = Zeroed<veldra::DiskGeometry>(out);
    g->Cylinders = VolumeLimit(DiskOf(device)) / veldra::kBytesPerCylinder;
    g->MediaType = veldra::kFixedMedia;
    g->TracksPerCylinder = veldra::kTracksPerCylinder;
    g->SectorsPerTrack = veldra::kSectorsPerTrack;
    g->BytesPerSector = veldra::kBytesPerSector;
    Answer(irp, sizeof *g);
}

void GetPartitionInfoEx(PDEVICE_OBJECT device, PIRP irp)
{
    DiskExtension* disk = DiskOf(device);
    bool direct = TypeInRecord(device);
    void* out = Output(irp, sizeof(veldra::PartitionInformationEx));
    if (!out)
        return Refuse(irp, STATUS_BUFFER_TOO_SMALL);
    // Direct: the header is read though not used, so an unreachable image fails the request.
    UCHAR header[kHeaderBytes];
    if (direct && !ReadHeader(device, irp, header))
        return;
    auto* p = Zeroed<veldra::PartitionInformationEx>(out);
    p->PartitionStyle = veldra::kPartitionStyleMbr;
    p->StartingOffset = disk->DataOffset;
    p->PartitionLength = VolumeLength(disk);
    p->PartitionNumber = 0;
    p->RewritePartition = 0;
    p->Mbr.PartitionType = direct ? static_cast<uint8_t>(disk->PartitionType) : 0;
    p->Mbr.BootIndicator = 0;
    p->Mbr.RecognizedPartition = 0;
    p->Mbr.HiddenSectors = disk->DataOffset / veldra::kSectorBytes;
    Answer(irp, sizeof *p);
}

void GetPartitionInfo(PDEVICE_OBJECT device, PIRP irp)
{
    void* out = Output(irp, sizeof(veldra::PartitionInformation));
    if (!out)
        return Refuse(irp, STATUS_INVALID_PARAMETER);
    UCHAR header[kHeaderBytes];
    if (!ReadHeader(device, irp, header))
        return;
    auto* p = Zeroed<veldra::PartitionInformation>(out);
    FillReadPartition(p, DiskOf(device), header);
    Answer(irp, sizeof *p);
}

void GetDriveLayout(PDEVICE_OBJECT device, PIRP irp)
{
    void* out = Output(irp, sizeof(veldra::DriveLayoutInformation));
    if (!out)
        return Refuse(irp, STATUS_BUFFER_TOO_SMALL);
    UCHAR header[kHeaderBytes];
    if (!ReadHeader(device, irp, header))
        return;
    // The count, the signature and the one entry: exactly the record's size.
    auto* layout = Zeroed<veldra::DriveLayoutInformation>(out);
    layout->PartitionCount = 1;
    layout->Signature = 0;
    FillReadPartition(&layout->PartitionEntry[0], DiskOf(device), header);
    Answer(irp, sizeof *layout);
}

void GetLengthInfo(PDEVICE_OBJECT device, PIRP irp)
{
    void* out = Output(irp, sizeof(veldra::GetLengthInformation));
    if (!out)
        return Refuse(irp, STATUS_BUFFER_TOO_SMALL);
    auto* length = Zeroed<veldra::GetLengthInformation>(out);
    length->Length = VolumeLength(DiskOf(device));
    Answer(irp, sizeof *length);
}

void SetPartitionInfo(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const void* in = irp->AssociatedIrp.SystemBuffer;
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(veldra::SetPartitionInformation) || !in)
        return Refuse(irp, STATUS_INVALID_PARAMETER);
    veldra::SetPartitionInformation set;
    std::memcpy(&set, in, sizeof set);
    UCHAR header[kHeaderBytes];
    if (!ReadHeader(device, irp, header))
        return;
    // HeaderPartitionType: the type byte, then three zero bytes.
    UCHAR* field = header + veldra::kHeaderPartitionTypeOffset;
    field[0] = set.PartitionType;
    field[1] = field[2] = field[3] = 0;
    if (TypeInRecord(device))
        DiskOf(device)->PartitionType = set.PartitionType;
    NTSTATUS status = TransferHeader(device, true, header);
    if (!NT_SUCCESS(status)) {
        ReportImageLoss(device, irp, status);
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return;
    }
    Answer(irp, 0);
}

}  // namespace

void ServeDiskControl(PDEVICE_OBJECT device, PIRP irp)
{
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
    case veldra::kIoctlDiskGetDriveGeometry:
        return GetGeometry(device, irp);
    case veldra::kIoctlDiskVerify:  // the range is neither read nor compared
    case veldra::kIoctlDiskIsWritable:
    case veldra::kIoctlDiskCheckVerify:
    case veldra::kIoctlStorageCheckVerify2:
    case veldra::kIoctlStorageCheckVerify:
        return Answer(irp, 0);
    case veldra::kIoctlDiskGetPartitionInfoEx:
        return GetPartitionInfoEx(device, irp);
    case veldra::kIoctlDiskGetPartitionInfo:
        return GetPartitionInfo(device, irp);
    case veldra::kIoctlDiskGetDriveLayout:
        return GetDriveLayout(device, irp);
    case veldra::kIoctlDiskGetLengthInfo:
        return GetLengthInfo(device, irp);
    case veldra::kIoctlDiskSetPartitionInfo:
        return SetPartitionInfo(device, irp);
    default:
        // Media removal and eject, and anything the intake should not have queued.
        return Refuse(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}
