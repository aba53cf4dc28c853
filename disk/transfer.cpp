// Reads, writes and flushes of the volume, one path for both image I/O methods: the data move
// between the caller's buffer and a private transfer buffer, where the crypto service encrypts
// them on their way into the image and decrypts them on their way out. A read of the volume's
// first sector on a disk that keeps its partition type in its record also tells that type.
#include <cstring>

#include "detect_file_system.h"
#include "disk_extension.h"
#include "image_io.h"
#include "kernel/request_trace.h"

namespace {

void Fail(PIRP irp, NTSTATUS status) { CompleteRequest(irp, status, 0, IO_NO_INCREMENT); }

}  // namespace

bool EndedByImage(PDEVICE_OBJECT device, PIRP irp, NTSTATUS status, const IO_STATUS_BLOCK& iosb, ULONG length)
{
    if (!NT_SUCCESS(status)) {
        ReportImageLoss(device, irp, status);
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return true;
    }
    if (iosb.Information < length) {
        Fail(irp, STATUS_INSUFFICIENT_RESOURCES);
        return true;
    }
    return false;
}

namespace {

// Not zero-filled: a write copies the caller's data over all of it before anything reads it,
// and a read uses it only after the image has filled all of it.
UCHAR* NewTransferBuffer(POOL_TYPE pool, ULONG length)
{
    return static_cast<UCHAR*>(ExAllocatePoolWithTag(pool, length, kDiskPoolTag));
}

void FreeTransferBuffer(UCHAR* buffer) { ExFreePoolWithTag(buffer, kDiskPoolTag); }

ImageTransfer ImageRange(PDEVICE_OBJECT device, PIRP irp, UCHAR* buffer, ULONG length, LONGLONG offset)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    return {buffer, length, offset + DiskOf(device)->DataOffset, stack->Flags, stack->Parameters.Read.Key};
}

void Write(PDEVICE_OBJECT device, PIRP irp, UCHAR* caller, ULONG length, LONGLONG offset)
{
    const ImageIo* io = DiskOf(device)->Io;
    UCHAR* buffer = NewTransferBuffer(io->WritePool, length);
    if (!buffer)
        return Fail(irp, STATUS_INSUFFICIENT_RESOURCES);
    std::memcpy(buffer, caller, length);
    // A refused transform fails the transfer with STATUS_INSUFFICIENT_RESOURCES, whatever the
    // crypto service said (traced by the crypto client): callers of the disk know it by that.
    if (!NT_SUCCESS(Encrypt(device, buffer, length, CryptoSectorNumber(DiskOf(device), offset)))) {
        FreeTransferBuffer(buffer);
        return Fail(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    IO_STATUS_BLOCK iosb;
    NTSTATUS status = io->Write(device, ImageRange(device, irp, buffer, length, offset), &iosb);
    FreeTransferBuffer(buffer);
    if (EndedByImage(device, irp, status, iosb, length))
        return;
    CompleteRequest(irp, status, length, IO_DISK_INCREMENT);
}

void Read(PDEVICE_OBJECT device, PIRP irp, UCHAR* caller, ULONG length, LONGLONG offset)
{
    DiskExtension* disk = DiskOf(device);
    const ImageIo* io = disk->Io;
    UCHAR* buffer = NewTransferBuffer(NonPagedPoolCacheAligned, length);
    if (!buffer)
        return Fail(irp, STATUS_INSUFFICIENT_RESOURCES);
    IO_STATUS_BLOCK iosb;
    NTSTATUS status = io->Read(device, ImageRange(device, irp, buffer, length, offset), &iosb);
    if (!NT_SUCCESS(status) || iosb.Information < length) {
        FreeTransferBuffer(buffer);
        EndedByImage(device, irp, status, iosb, length);
        return;
    }
    if (!NT_SUCCESS(Decrypt(device, buffer, length, CryptoSectorNumber(DiskOf(device), offset)))) {
        FreeTransferBuffer(buffer);
        return Fail(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    std::memcpy(caller, buffer, length);
    FreeTransferBuffer(buffer);
    // The volume's first sector, read whole: the partition type comes from it. The caller's
    // copy is left as stored (see DetectFileSystem).
    if (io->TypeInRecord && offset == 0 && length >= veldra::kSectorBytes)
        disk->PartitionType = veldra::DetectFileSystem(caller);
    CompleteRequest(irp, status, length, IO_DISK_INCREMENT);
}

// Every write completed before the flush was taken from the queue is made durable in the
// image (a sealed disk first writes back what it holds); a failure is reported as for a failed
// write, and the disk stays usable.
void Flush(PDEVICE_OBJECT device, PIRP irp)
{
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = DiskOf(device)->Tags ? FlushSealed(device) : DiskOf(device)->Io->Flush(device, &iosb);
    if (EndedByImage(device, irp, status, iosb, 0))
        return;
    CompleteRequest(irp, STATUS_SUCCESS, 0, IO_DISK_INCREMENT);
}

// The system-space address of the request's buffer, or null when it has none that covers length.
UCHAR* CallerBuffer(PIRP irp, ULONG length)
{
    PMDL mdl = irp->MdlAddress;
    if (!mdl || MmGetMdlByteCount(mdl) < length)
        return nullptr;
    return static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
}

}  // namespace

void ServeTransfer(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    UCHAR major = stack->MajorFunction;
    if (major == IRP_MJ_FLUSH_BUFFERS) {
        KsTraceRequest(irp->RequestId, "transfer", "flush image");
        return Flush(device, irp);
    }
    if (major != IRP_MJ_READ && major != IRP_MJ_WRITE) {
        CompleteRequest(irp, STATUS_INVALID_PARAMETER, 0, IO_NO_INCREMENT);
        return;
    }
    ULONG length = stack->Parameters.Read.Length;
    LONGLONG offset = stack->Parameters.Read.ByteOffset.QuadPart;
    // Nothing to move: the image is not touched.
    if (length == 0) {
        CompleteRequest(irp, STATUS_SUCCESS, 0, IO_DISK_INCREMENT);
        return;
    }
    UCHAR* caller = CallerBuffer(irp, length);
    if (!caller) {
        CompleteRequest(irp, STATUS_INVALID_PARAMETER, 0, IO_NO_INCREMENT);
        return;
    }
    KsTraceRequest(irp->RequestId, "transfer", "%s volume offset %lld length %u at image offset %lld",
                   KsTracedMajorName(major), static_cast<long long>(offset), length,
                   static_cast<long long>(offset + DiskOf(device)->DataOffset));
    if (DiskOf(device)->Tags)
        return (major == IRP_MJ_WRITE ? SealedWrite : SealedRead)(device, irp, caller, length, offset);
    (major == IRP_MJ_WRITE ? Write : Read)(device, irp, caller, length, offset);
}
