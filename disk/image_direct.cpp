// The direct method of image I/O (reads, writes, flushes and deallocation): packets that the driver builds itself and
// sends straight to the file system that holds an image opened as creator, and the completion routine that hands each
// one back to its sender.
#include "disk_extension.h"
#include "image_io.h"

NTSTATUS DirectCompletion(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    *irp->UserIosb = irp->IoStatus;
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    // The file system may have locked the buffer under an MDL of its own; it goes with the packet.
    PMDL mdl = irp->MdlAddress;
    irp->MdlAddress = nullptr;
    while (mdl) {
        PMDL next = mdl->Next;
        if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)
            MmUnmapLockedPages(mdl->MappedSystemVa, mdl);
        if (mdl->MdlFlags & MDL_PAGES_LOCKED)
            MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        mdl = next;
    }
    // The sender frees the packet as soon as it wakes: nothing of it is touched after this.
    KeSetEvent(irp->UserEvent, 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

namespace {

// Sends one packet of the major function to the device under ImageFileObject and waits for it
// to come back. The outcome is in iosb and returned; no packet gives
// STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS SendDirect(PDEVICE_OBJECT device, UCHAR major, const ImageTransfer& transfer, PIO_STATUS_BLOCK iosb,
                    FILE_ZERO_DATA_INFORMATION* zeroData = nullptr)
{
    DiskExtension* disk = DiskOf(device);
    iosb->Status = STATUS_SUCCESS;
    iosb->Information = 0;
    PDEVICE_OBJECT target = IoGetRelatedDeviceObject(disk->ImageFileObject);
    // One location more than the file system needs: the driver's own, which the completion
    // routine marks pending.
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(target->StackSize + 1), FALSE);
    if (!irp) {
        iosb->Status = STATUS_INSUFFICIENT_RESOURCES;
        return iosb->Status;
    }
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    irp->MdlAddress = nullptr;
    irp->AssociatedIrp.SystemBuffer = nullptr;
    irp->UserBuffer = transfer.buffer;
    irp->UserIosb = iosb;
    irp->UserEvent = &event;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = disk->ImageFileObject;
    irp->RequestorMode = KernelMode;
    irp->Flags = major == IRP_MJ_WRITE  ? IRP_NOCACHE | IRP_WRITE_OPERATION
                 : major == IRP_MJ_READ ? IRP_NOCACHE | IRP_READ_OPERATION
                                        : 0;

    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(irp);
    own->MajorFunction = major;
    own->MinorFunction = 0;
    own->Flags = transfer.stackFlags;
    own->DeviceObject = device;
    own->FileObject = disk->ImageFileObject;
    own->Parameters.Read.Length = transfer.length;
    own->Parameters.Read.Key = transfer.key;
    own->Parameters.Read.ByteOffset.QuadPart = transfer.imageOffset;
    if (zeroData) {
        // A file-system control request with its input in the system buffer.
        irp->AssociatedIrp.SystemBuffer = zeroData;
        irp->UserBuffer = nullptr;
        own->MinorFunction = IRP_MN_USER_FS_REQUEST;
        own->Parameters.FileSystemControl = {0, sizeof *zeroData, FSCTL_SET_ZERO_DATA, nullptr};
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    *next = *own;
    next->DeviceObject = target;
    IoSetCompletionRoutine(irp, DirectCompletion, nullptr, TRUE, TRUE, TRUE);

    if (IofCallDriver(target, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    IoFreeIrp(irp);
    return iosb->Status;
}

NTSTATUS Read(PDEVICE_OBJECT device, const ImageTransfer& transfer, PIO_STATUS_BLOCK iosb)
{
    return SendDirect(device, IRP_MJ_READ, transfer, iosb);
}

NTSTATUS Write(PDEVICE_OBJECT device, const ImageTransfer& transfer, PIO_STATUS_BLOCK iosb)
{
    return SendDirect(device, IRP_MJ_WRITE, transfer, iosb);
}

NTSTATUS Flush(PDEVICE_OBJECT device, PIO_STATUS_BLOCK iosb)
{
    return SendDirect(device, IRP_MJ_FLUSH_BUFFERS, {nullptr, 0, 0, 0, 0}, iosb);
}

NTSTATUS Deallocate(PDEVICE_OBJECT device, LONGLONG imageOffset, LONGLONG length, PIO_STATUS_BLOCK iosb)
{
    FILE_ZERO_DATA_INFORMATION range;
    range.FileOffset.QuadPart = imageOffset;
    range.BeyondFinalZero.QuadPart = imageOffset + length;
    return SendDirect(device, IRP_MJ_FILE_SYSTEM_CONTROL, {nullptr, 0, 0, 0, 0}, iosb, &range);
}

}  // namespace

const ImageIo kImageDirect = {Read, Write, Flush, Deallocate, PagedPoolCacheAligned, true};
