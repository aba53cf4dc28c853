// Packets that the driver builds itself and sends straight to the file system that holds an
// image opened as creator, and the completion routine that hands each one back to its sender.
#include "disk_extension.h"

NTSTATUS DirectCompletion(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    *irp->UserIosb = irp->IoStatus;
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    // The file system may have locked the buffer under an MDL of its own; it goes with the packet.
    try {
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
    } catch (...) {
    }
    // The sender frees the packet as soon as it wakes: nothing of it is touched after this.
    KeSetEvent(irp->UserEvent, 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SendDirect(PDEVICE_OBJECT device, const DirectTransfer& transfer, PIO_STATUS_BLOCK iosb)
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
    bool write = transfer.major == IRP_MJ_WRITE;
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
    irp->Flags = IRP_NOCACHE | (write ? IRP_WRITE_OPERATION : IRP_READ_OPERATION);

    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(irp);
    own->MajorFunction = transfer.major;
    own->MinorFunction = 0;
    own->Flags = transfer.stackFlags;
    own->DeviceObject = device;
    own->FileObject = disk->ImageFileObject;
    own->Parameters.Read.Length = transfer.length;
    own->Parameters.Read.Key = transfer.key;
    own->Parameters.Read.ByteOffset.QuadPart = transfer.imageOffset;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    *next = *own;
    next->DeviceObject = target;
    IoSetCompletionRoutine(irp, DirectCompletion, nullptr, TRUE, TRUE, TRUE);

    if (IofCallDriver(target, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    IoFreeIrp(irp);
    return iosb->Status;
}
