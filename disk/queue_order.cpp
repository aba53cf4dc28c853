// The order in which a disk's workers take its queued requests. Requests are numbered as they
// arrive. A request may start once no earlier request, queued or being served, must come
// before it: a read or write waits for earlier ones whose ranges overlap its own unless both
// are reads (a trim counts as a write of the span of its ranges); a flush waits for every
// earlier write, trims included; any other device-control request waits for
// everything earlier, and everything later waits for it. Requests that need not wait for one
// another run at once on different workers.
#include "disk_extension.h"

namespace {

// How far into the queue a worker looks for a request that may start: enough for the depths
// that clients keep in flight, and a bound on the time spent under the queue lock.
constexpr int kLookAhead = 64;

ServedRequest Describe(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ServedRequest r{};
    r.Sequence = reinterpret_cast<ULONGLONG>(irp->Tail.Overlay.DriverContext[0]);
    switch (stack->MajorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
        r.Kind = stack->MajorFunction == IRP_MJ_READ ? RequestKind::Read : RequestKind::Write;
        r.Start = stack->Parameters.Read.ByteOffset.QuadPart;
        r.End = r.Start + stack->Parameters.Read.Length;
        // A read of the volume's first sector may record the partition type in the disk's
        // record (direct method), so it does not run beside another request for that sector.
        if (r.Kind == RequestKind::Read && r.Start == 0 && r.End > 0)
            r.Kind = RequestKind::Write;
        break;
    case IRP_MJ_FLUSH_BUFFERS:
        r.Kind = RequestKind::Flush;
        break;
    case IRP_MJ_DEVICE_CONTROL:
        // A trim changes what its span reads, as a write of it would.
        if (IsTrim(stack)) {
            r.Kind = RequestKind::Write;
            GetTrimSpan(irp, &r.Start, &r.End);
            break;
        }
        r.Kind = RequestKind::Control;
        break;
    default:
        r.Kind = RequestKind::Control;
        break;
    }
    return r;
}

// Whether the later request must wait for the earlier one to end.
bool MustFollow(const ServedRequest& earlier, const ServedRequest& later)
{
    if (earlier.Kind == RequestKind::Control || later.Kind == RequestKind::Control)
        return true;
    if (later.Kind == RequestKind::Flush)
        return earlier.Kind == RequestKind::Write;
    if (earlier.Kind == RequestKind::Flush)
        return false;
    if (earlier.Kind == RequestKind::Read && later.Kind == RequestKind::Read)
        return false;
    return earlier.Start < later.End && later.Start < earlier.End;
}

PIRP RequestOf(PLIST_ENTRY entry) { return CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry); }

// Whether the candidate may start, given the requests being served and the `ahead` queued
// requests that arrived before it.
bool MayStart(const DiskExtension* disk, const ServedRequest* ahead, int count, const ServedRequest& candidate)
{
    for (ULONG w = 0; w < disk->WorkerCount; ++w) {
        const ServedRequest& served = disk->Served[w];
        // A request served already that arrived later was let start past this one, so this one
        // need not wait for it.
        if (served.Kind != RequestKind::None && served.Sequence < candidate.Sequence && MustFollow(served, candidate))
            return false;
    }
    for (ULONGLONG slots = disk->CallerSlotsInUse; slots; slots &= slots - 1) {
        const ServedRequest& served = disk->CallerServed[__builtin_ctzll(slots)];
        if (served.Sequence < candidate.Sequence && MustFollow(served, candidate))
            return false;
    }
    for (int i = 0; i < count; ++i)
        if (MustFollow(ahead[i], candidate))
            return false;
    return true;
}

}  // namespace

void StampRequest(DiskExtension* disk, PIRP irp)
{
    irp->Tail.Overlay.DriverContext[0] = reinterpret_cast<PVOID>(disk->NextSequence++);
}

PIRP TakeNext(DiskExtension* disk, ULONG worker)
{
    // Each queued request is described once; those that may not start yet stay in `ahead` for
    // the candidates behind them.
    ServedRequest ahead[kLookAhead];
    int looked = 0;
    for (PLIST_ENTRY e = disk->QueueHead.Flink; e != &disk->QueueHead && looked < kLookAhead; e = e->Flink, ++looked) {
        ahead[looked] = Describe(RequestOf(e));
        if (!MayStart(disk, ahead, looked, ahead[looked]))
            continue;
        RemoveEntryList(e);
        disk->Served[worker] = ahead[looked];
        return RequestOf(e);
    }
    disk->HeldBackWakeups++;
    return nullptr;
}

namespace {

LONG TakeHeldBackWakeups(DiskExtension* disk)
{
    LONG wakeups = disk->HeldBackWakeups;
    disk->HeldBackWakeups = 0;
    return wakeups;
}

}  // namespace

LONG EndServed(DiskExtension* disk, ULONG worker)
{
    disk->Served[worker].Kind = RequestKind::None;
    return TakeHeldBackWakeups(disk);
}

bool StartInCaller(DiskExtension* disk, PIRP irp, ULONG* slot)
{
    if (!IsListEmpty(&disk->QueueHead) || disk->CallerSlotsInUse == ~0ull)
        return false;
    ServedRequest request = Describe(irp);
    if (request.Kind == RequestKind::Control || !MayStart(disk, nullptr, 0, request))
        return false;
    *slot = static_cast<ULONG>(__builtin_ctzll(~disk->CallerSlotsInUse));
    disk->CallerSlotsInUse |= 1ull << *slot;
    disk->CallerServed[*slot] = request;
    disk->CallersInside++;
    return true;
}

LONG EndCallerServed(DiskExtension* disk, ULONG slot)
{
    disk->CallerSlotsInUse &= ~(1ull << slot);
    return TakeHeldBackWakeups(disk);
}
