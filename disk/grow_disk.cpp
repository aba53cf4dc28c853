// A disk's size change: a disk grows once its image has grown. Requests checked against the
// old size at the intake are all inside it; one that reaches past it (which the intake would
// have refused) means the size and the queue disagree, and the change waits for it to end.
#include "disk_extension.h"

namespace {

bool PastEnd(const ServedRequest& r, LONGLONG end)
{
    return (r.Kind == RequestKind::Read || r.Kind == RequestKind::Write) && r.End > end;
}

// Under QueueLock: whether a queued or served read or write ends past end.
bool TransferPast(const DiskExtension* disk, LONGLONG end)
{
    for (PLIST_ENTRY e = disk->QueueHead.Flink; e != &disk->QueueHead; e = e->Flink) {
        PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        if (stack->MajorFunction != IRP_MJ_READ && stack->MajorFunction != IRP_MJ_WRITE)
            continue;
        if (stack->Parameters.Read.ByteOffset.QuadPart + static_cast<LONGLONG>(stack->Parameters.Read.Length) > end)
            return true;
    }
    for (ULONG i = 0; i < disk->WorkerCount && i < kMaxWorkersPerDisk; ++i)
        if (PastEnd(disk->Served[i], end))
            return true;
    for (ULONG i = 0; i < kCallerSlots; ++i)
        if ((disk->CallerSlotsInUse & (1ull << i)) && PastEnd(disk->CallerServed[i], end))
            return true;
    return false;
}

}  // namespace

NTSTATUS GrowDisk(DiskExtension* disk, LONGLONG newSize)
{
    KIRQL old = KfAcquireSpinLock(&disk->QueueLock);
    const LONGLONG size = disk->DiskSize;
    NTSTATUS status = STATUS_SUCCESS;
    // A sealed disk's tag area holds slots for the sectors it was made with, and no more.
    if (newSize < size || newSize % veldra::kSectorBytes || (disk->Tags && newSize != size))
        status = STATUS_INVALID_PARAMETER;
    else if (TransferPast(disk, VolumeLimit(disk)))
        status = STATUS_DEVICE_BUSY;
    else
        std::atomic_ref<LONGLONG>(disk->DiskSize).store(newSize, std::memory_order_release);
    KfReleaseSpinLock(&disk->QueueLock, old);
    DbgPrint("Veldra::GrowDisk: %lld -> %lld: %X\n", static_cast<long long>(size), static_cast<long long>(newSize),
             static_cast<unsigned>(status));
    return status;
}
