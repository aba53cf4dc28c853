// Reads and writes of the volume of an image opened as creator, through packets sent straight
// to the image's file system; each sector is encrypted on its way into the image and decrypted
// on its way out, in a private transfer buffer. A read of the volume's first sector also tells
// the partition type.
#include <cstring>

#include "detect_file_system.h"
#include "disk_extension.h"

namespace {

void* NewTransferBuffer(POOL_TYPE pool, ULONG length)
{
    void* buffer = ExAllocatePoolWithTag(pool, length, kDiskPoolTag);
    if (buffer)
        std::memset(buffer, 0, length);
    return buffer;
}

void Fail(PIRP irp, NTSTATUS status) { CompleteRequest(irp, status, 0, IO_NO_INCREMENT); }

// Ends a request whose packet came back: a failing status through ReportImageLoss, a short
// transfer as a shortage. Returns true when the request was completed here.
bool EndedByPacket(PDEVICE_OBJECT device, PIRP irp, const IO_STATUS_BLOCK& iosb, ULONG length)
{
    if (!NT_SUCCESS(iosb.Status)) {
        ReportImageLoss(device, irp, iosb.Status);
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return true;
    }
    if (iosb.Information < length) {
        Fail(irp, STATUS_INSUFFICIENT_RESOURCES);
        return true;
    }
    return false;
}

DirectTransfer Packet(PIO_STACK_LOCATION stack, UCHAR major, void* buffer, LONGLONG imageOffset)
{
    return {major, buffer, stack->Parameters.Read.Length, imageOffset, stack->Flags, stack->Parameters.Read.Key};
}

void Write(PDEVICE_OBJECT device, PIRP irp, UCHAR* caller, ULONG length, LONGLONG offset)
{
    DiskExtension* disk = DiskOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Information = length;
    auto* buffer = static_cast<UCHAR*>(NewTransferBuffer(PagedPoolCacheAligned, length));
    if (!buffer)
        return Fail(irp, STATUS_INSUFFICIENT_RESOURCES);
    std::memcpy(buffer, caller, length);
    for (ULONG i = 0; i < length / veldra::kSectorBytes; ++i)
        if (!Encrypt(device, buffer + i * veldra::kSectorBytes, veldra::kSectorBytes, SectorNumber(offset, i))) {
            ExFreePoolWithTag(buffer, kDiskPoolTag);
            return Fail(irp, STATUS_INSUFFICIENT_RESOURCES);
        }
    IO_STATUS_BLOCK iosb;
    SendDirect(device, Packet(stack, IRP_MJ_WRITE, buffer, offset + disk->DataOffset), &iosb);
    ExFreePoolWithTag(buffer, kDiskPoolTag);
    if (EndedByPacket(device, irp, iosb, length))
        return;
    CompleteRequest(irp, iosb.Status, length, IO_DISK_INCREMENT);
}

void Read(PDEVICE_OBJECT device, PIRP irp, UCHAR* caller, ULONG length, LONGLONG offset)
{
    DiskExtension* disk = DiskOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Information = length;
    auto* buffer = static_cast<UCHAR*>(NewTransferBuffer(NonPagedPoolCacheAligned, length));
    if (!buffer)
        return Fail(irp, STATUS_INSUFFICIENT_RESOURCES);
    IO_STATUS_BLOCK iosb;
    SendDirect(device, Packet(stack, IRP_MJ_READ, buffer, offset + disk->DataOffset), &iosb);
    if (!NT_SUCCESS(iosb.Status) || iosb.Information < length) {
        ExFreePoolWithTag(buffer, kDiskPoolTag);
        EndedByPacket(device, irp, iosb, length);
        return;
    }
    for (ULONG i = 0; i < length / veldra::kSectorBytes; ++i)
        if (!Decrypt(device, buffer + i * veldra::kSectorBytes, veldra::kSectorBytes, SectorNumber(offset, i))) {
            ExFreePoolWithTag(buffer, kDiskPoolTag);
            return Fail(irp, STATUS_INSUFFICIENT_RESOURCES);
        }
    std::memcpy(caller, buffer, length);
    // The volume's first sector, read whole: the partition type comes from it, and a FAT boot
    // sector without its jump gets one in the caller's copy only.
    if (offset == 0 && length >= veldra::kSectorBytes)
        disk->PartitionType = veldra::DetectFileSystem(caller);
    ExFreePoolWithTag(buffer, kDiskPoolTag);
    CompleteRequest(irp, iosb.Status, length, IO_DISK_INCREMENT);
}

}  // namespace

void TransferDirect(PDEVICE_OBJECT device, PIRP irp) { ServeTransfer(device, irp, Write, Read); }
