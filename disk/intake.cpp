// The intake of a disk's reads, writes and device-control requests: the cheap answers at once,
// the rest checked and put into the disk's queue for its workers.
#include "disk_extension.h"
#include "kernel/request_trace.h"
#include "veldra_disk/disk_records.h"

namespace {

bool VolumeMounted(PDEVICE_OBJECT device) { return device->Vpb && (device->Vpb->Flags & VPB_MOUNTED); }

// A volume to verify or a lost image: the request is answered STATUS_VERIFY_REQUIRED here.
bool RefusedForVerify(PDEVICE_OBJECT device, PIRP irp, NTSTATUS* status)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if ((device->Flags & DO_VERIFY_VOLUME) && !(stack->Flags & SL_OVERRIDE_VERIFY_VOLUME)) {
        IoSetHardErrorOrVerifyDevice(irp, device);
        *status = CompleteRequest(irp, STATUS_VERIFY_REQUIRED, 0, IO_NO_INCREMENT);
        return true;
    }
    if (ReadFlag(DiskOf(device)->ImageLost)) {
        if (VolumeMounted(device)) {
            device->Flags |= DO_VERIFY_VOLUME;
            IoSetHardErrorOrVerifyDevice(irp, device);
        }
        *status = CompleteRequest(irp, STATUS_VERIFY_REQUIRED, 0, IO_NO_INCREMENT);
        return true;
    }
    return false;
}

// Whether the sender's thread may serve the request itself: its sender waits for the outcome
// at once (a synchronous call at passive level, which may block), and the image is open or
// known not to open.
bool SenderMayServe(DiskExtension* disk, PIRP irp)
{
    return (irp->Flags & IRP_SYNCHRONOUS_API) && KeGetCurrentIrql() == PASSIVE_LEVEL &&
           KeReadStateEvent(&disk->ImageReady);
}

// Appends the request for the workers, or completes it when the disk is being taken down. The
// semaphore is released under the queue lock, so once a delete has closed the queue and
// drained it, no intake touches the disk any more. A request that may start at once and whose
// sender waits for it anyway is served here instead, still reported pending.
NTSTATUS Queue(PDEVICE_OBJECT device, PIRP irp)
{
    DiskExtension* disk = DiskOf(device);
    bool senderMayServe = SenderMayServe(disk, irp);
    KIRQL old = KfAcquireSpinLock(&disk->QueueLock);
    if (disk->StopWorker) {
        KfReleaseSpinLock(&disk->QueueLock, old);
        return CompleteRequest(irp, STATUS_DEVICE_NOT_READY, 0, IO_NO_INCREMENT);
    }
    IoMarkIrpPending(irp);
    StampRequest(disk, irp);
    ULONG slot;
    if (senderMayServe && StartInCaller(disk, irp, &slot)) {
        KfReleaseSpinLock(&disk->QueueLock, old);
        KsTraceRequest(irp->RequestId, "intake", "%s served by its sender",
                       KsTracedMajorName(IoGetCurrentIrpStackLocation(irp)->MajorFunction));
        ServeInCaller(device, irp, slot);
        return STATUS_PENDING;
    }
    // Traced before a worker can take it.
    KsTraceRequest(irp->RequestId, "intake", "%s queued",
                   KsTracedMajorName(IoGetCurrentIrpStackLocation(irp)->MajorFunction));
    InsertTailList(&disk->QueueHead, &irp->Tail.Overlay.ListEntry);
    KeReleaseSemaphore(&disk->QueueSemaphore, 0, 1, FALSE);
    KfReleaseSpinLock(&disk->QueueLock, old);
    return STATUS_PENDING;
}

}  // namespace

void CloseQueue(DiskExtension* disk)
{
    KIRQL old = KfAcquireSpinLock(&disk->QueueLock);
    SetFlag(disk->StopWorker);
    KfReleaseSpinLock(&disk->QueueLock, old);
}

void DrainQueue(DiskExtension* disk, NTSTATUS status)
{
    while (PLIST_ENTRY entry = ExfInterlockedRemoveHeadList(&disk->QueueHead, &disk->QueueLock))
        CompleteRequest(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry), status, 0, IO_NO_INCREMENT);
}

NTSTATUS DispatchReadWrite(PDEVICE_OBJECT device, PIRP irp)
{
    if (IsControlDevice(device))
        return CompleteRequest(irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
    DiskExtension* disk = DiskOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS refused;
    if (RefusedForVerify(device, irp, &refused))
        return refused;

    irp->IoStatus.Information = 0;
    if (stack->MajorFunction == IRP_MJ_WRITE && (device->Characteristics & FILE_READ_ONLY_DEVICE))
        return CompleteRequest(irp, STATUS_MEDIA_WRITE_PROTECTED, 0, IO_NO_INCREMENT);
    LONGLONG offset = stack->Parameters.Read.ByteOffset.QuadPart;
    ULONG length = stack->Parameters.Read.Length;
    LONGLONG size = VolumeLimit(disk);
    // offset + length <= DiskSize, formed so that an offset near the top of the range is
    // refused rather than wrapped.
    bool inside = offset >= 0 && static_cast<LONGLONG>(length) <= size && offset <= size - length;
    if (!inside || length % veldra::kSectorBytes || offset % veldra::kSectorBytes)
        return CompleteRequest(irp, STATUS_INVALID_PARAMETER, 0, IO_NO_INCREMENT);
    return Queue(device, irp);
}

NTSTATUS DispatchFlush(PDEVICE_OBJECT device, PIRP irp)
{
    // The control device holds no data.
    if (IsControlDevice(device))
        return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0, IO_NO_INCREMENT);
    NTSTATUS refused;
    if (RefusedForVerify(device, irp, &refused))
        return refused;
    irp->IoStatus.Information = 0;
    // Nothing reaches the image of a read-only disk, so there is nothing to make durable (and
    // its image handle may not write, which a flush of the file needs).
    if (device->Characteristics & FILE_READ_ONLY_DEVICE)
        return CompleteRequest(irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
    return Queue(device, irp);
}

NTSTATUS QueueDiskControl(PDEVICE_OBJECT device, PIRP irp)
{
    DiskExtension* disk = DiskOf(device);
    ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    if (code == veldra::kIoctlDiskCheckVerify && ReadFlag(disk->ImageLost)) {
        if (VolumeMounted(device)) {
            device->Flags |= DO_VERIFY_VOLUME;
            IoSetHardErrorOrVerifyDevice(irp, device);
            return CompleteRequest(irp, STATUS_VERIFY_REQUIRED, 0, IO_NO_INCREMENT);
        }
        return CompleteRequest(irp, STATUS_IO_DEVICE_ERROR, 0, IO_NO_INCREMENT);
    }
    irp->IoStatus.Information = 0;
    // A trim is checked here and queued like a write of its span.
    if (code == veldra::kIoctlStorageManageDataSetAttributes) {
        NTSTATUS refused;
        if (RefusedForVerify(device, irp, &refused))
            return refused;
        NTSTATUS status = CheckTrimRequest(device, irp);
        return NT_SUCCESS(status) ? Queue(device, irp) : CompleteRequest(irp, status, 0, IO_NO_INCREMENT);
    }
    // A read-only disk says so, and keeps its partition type (which lives in the header).
    bool writes = code == veldra::kIoctlDiskIsWritable || code == veldra::kIoctlDiskSetPartitionInfo;
    if (writes && (device->Characteristics & FILE_READ_ONLY_DEVICE))
        return CompleteRequest(irp, STATUS_MEDIA_WRITE_PROTECTED, 0, IO_NO_INCREMENT);
    if (veldra::IsAcceptedDiskCode(code))
        return Queue(device, irp);
    return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0, IO_NO_INCREMENT);
}
