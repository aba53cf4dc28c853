// The writes a sealed disk holds until it writes them back (see held_writes.h).
#include "held_writes.h"

#include <atomic>
#include <cstring>

#include "image_io.h"
#include "tag_cache.h"

namespace {

ULONG PlaceOf(ULONGLONG sector)
{
    return static_cast<ULONG>((sector * 0x9E3779B97F4A7C15ull) >> 40) % kHeldIndexPlaces;
}

static_assert((kHeldIndexPlaces & (kHeldIndexPlaces - 1)) == 0);

HeldSectorEntry* Find(const HeldWrites* held, ULONGLONG sector)
{
    for (ULONG p = PlaceOf(sector);; p = (p + 1) % kHeldIndexPlaces) {
        HeldSectorEntry* e = &held->Index[p];
        if (e->SectorPlusOne == sector + 1 || e->SectorPlusOne == 0)
            return e;
    }
}

// Records w as the latest write over each of its sectors.
void IndexWrite(HeldWrites* held, HeldWrite* w)
{
    for (ULONG i = 0; i < w->Sectors; ++i) {
        HeldSectorEntry* e = Find(held, w->First + i);
        if (!e->SectorPlusOne) {
            e->SectorPlusOne = w->First + i + 1;
            ++held->Sectors;
        }
        e->Write = w;
    }
}

// Frees the held writes from the first up to `last`, and indexes those after it again.
void Release(HeldWrites* held, HeldWrite* last)
{
    HeldWrite* w = held->First;
    held->First = last ? last->Next : nullptr;
    if (!held->First)
        held->Last = nullptr;
    while (w) {
        HeldWrite* next = w == last ? nullptr : w->Next;
        ExFreePoolWithTag(w->Buffer, kDiskPoolTag);
        ExFreePoolWithTag(w, kDiskPoolTag);
        w = next;
    }
    if (held->Sectors)
        std::memset(held->Index, 0, kHeldIndexPlaces * sizeof(HeldSectorEntry));
    held->Sectors = 0;
    for (HeldWrite* later = held->First; later; later = later->Next)
        IndexWrite(held, later);
}

// A run of held sectors to write: consecutive sectors of one held write that no later held
// write replaced.
struct HeldRun {
    const UCHAR* Data;
    ULONGLONG First;
    ULONG Sectors;
    NTSTATUS Status;
};

// Under the lock. The runs of the held writes from the first up to `last`, into `runs` (room
// for as many as they have sectors); their number.
ULONG GatherRuns(const HeldWrites* held, const HeldWrite* last, HeldRun* runs)
{
    ULONG count = 0;
    for (const HeldWrite* w = held->First;; w = w->Next) {
        for (ULONG i = 0; i < w->Sectors;) {
            if (Find(held, w->First + i)->Write != w) {
                ++i;
                continue;
            }
            ULONG n = 1;
            while (i + n < w->Sectors && Find(held, w->First + i + n)->Write == w)
                ++n;
            runs[count++] = {w->Buffer + i * veldra::kSectorBytes, w->First + i, n, STATUS_SUCCESS};
            i += n;
        }
        if (w == last)
            return count;
    }
}

// Not under the lock: writes each run to the image, keeping its status.
void StoreRuns(PDEVICE_OBJECT device, HeldRun* runs, ULONG count)
{
    DiskExtension* disk = DiskOf(device);
    for (ULONG r = 0; r < count; ++r) {
        const ULONG bytes = runs[r].Sectors * veldra::kSectorBytes;
        const auto offset = static_cast<LONGLONG>(runs[r].First * veldra::kSectorBytes) + disk->DataOffset;
        IO_STATUS_BLOCK iosb{};
        NTSTATUS status = disk->Io->Write(device, {const_cast<UCHAR*>(runs[r].Data), bytes, offset, 0, 0}, &iosb);
        if (NT_SUCCESS(status) && iosb.Information < bytes)
            status = STATUS_DISK_FULL;
        runs[r].Status = status;
    }
}

// Under the lock: records what the runs left in the image; the first failure. The sectors of a
// failed run are no longer known.
NTSTATUS NoteRuns(TagCache* tags, const HeldRun* runs, ULONG count)
{
    NTSTATUS first = STATUS_SUCCESS;
    for (ULONG r = 0; r < count; ++r) {
        if (NT_SUCCESS(runs[r].Status)) {
            NoteDataWritten(tags, runs[r].First, runs[r].Sectors);
            continue;
        }
        for (ULONG k = 0; k < runs[r].Sectors; ++k)
            SetKnown(tags, runs[r].First + k, false);
        if (NT_SUCCESS(first))
            first = runs[r].Status;
    }
    return first;
}

// Under the lock: the sectors of the held writes up to `last` that no later write holds are no
// longer known (they will not reach the image).
void Forget(TagCache* tags, const HeldWrite* last)
{
    for (const HeldWrite* w = tags->Held.First;; w = w->Next) {
        for (ULONG i = 0; i < w->Sectors; ++i)
            if (Find(&tags->Held, w->First + i)->Write == w)
                SetKnown(tags, w->First + i, false);
        if (w == last)
            return;
    }
}

}  // namespace

bool NewHeldWrites(HeldWrites* held)
{
    std::memset(held, 0, sizeof *held);
    ExInitializeFastMutex(&held->WriteBackLock);
    held->Index = static_cast<HeldSectorEntry*>(
        ExAllocatePoolWithTag(NonPagedPool, kHeldIndexPlaces * sizeof(HeldSectorEntry), kDiskPoolTag));
    if (!held->Index)
        return false;
    std::memset(held->Index, 0, kHeldIndexPlaces * sizeof(HeldSectorEntry));
    return true;
}

void FreeHeldWrites(HeldWrites* held)
{
    if (!held->Index)
        return;
    Release(held, held->Last);
    held->Bytes = 0;
    ExFreePoolWithTag(held->Index, kDiskPoolTag);
    held->Index = nullptr;
}

const HeldWrite* HeldWriteOf(const HeldWrites* held, ULONGLONG sector)
{
    if (!held->Sectors)
        return nullptr;
    const HeldSectorEntry* e = Find(held, sector);
    return e->SectorPlusOne ? e->Write : nullptr;
}

const UCHAR* HeldSector(const HeldWrites* held, ULONGLONG sector)
{
    const HeldSectorEntry* e = Find(held, sector);
    if (!e->SectorPlusOne)
        return nullptr;
    return e->Write->Buffer + (sector - e->Write->First) * veldra::kSectorBytes;
}

bool HoldWrite(HeldWrites* held, ULONGLONG first, ULONG sectors, UCHAR* buffer, ULONG bytes)
{
    auto* w = static_cast<HeldWrite*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(HeldWrite), kDiskPoolTag));
    if (!w)
        return false;
    *w = {nullptr, first, sectors, buffer, FALSE};
    (held->Last ? held->Last->Next : held->First) = w;
    held->Last = w;
    held->Bytes += bytes;
    IndexWrite(held, w);
    return true;
}

void OverlayHeld(const HeldWrites* held, ULONGLONG first, ULONG sectors, UCHAR* data)
{
    if (!held->Sectors)
        return;
    for (ULONG i = 0; i < sectors; ++i)
        if (const UCHAR* sector = HeldSector(held, first + i))
            std::memcpy(data + i * veldra::kSectorBytes, sector, veldra::kSectorBytes);
}

NTSTATUS WriteBackHeld(PDEVICE_OBJECT device, bool durable)
{
    TagCache* tags = DiskOf(device)->Tags;
    HeldWrites* held = &tags->Held;
    ExAcquireFastMutex(&held->WriteBackLock);
    ExAcquireFastMutex(&tags->Lock);
    HeldWrite* last = held->Last;
    NTSTATUS status = STATUS_SUCCESS;
    if (last) {
        held->Bytes = 0;
        // The tags first, durable before any sector they cover is written. A block whose
        // sectors were written since the last sync waits for one; the syncs run without the
        // lock. Slots placed meanwhile by later writes may go out with these blocks: each
        // replaces a slot that what is durable does not need, as an eviction's would.
        if (!ChangedTagBlocksDurable(tags)) {
            ExReleaseFastMutex(&tags->Lock);
            status = SyncImage(device);
            ExAcquireFastMutex(&tags->Lock);
        }
        if (NT_SUCCESS(status))
            status = WriteChangedTagBlocks(device);
        if (NT_SUCCESS(status)) {
            ExReleaseFastMutex(&tags->Lock);
            status = SyncImage(device);
            ExAcquireFastMutex(&tags->Lock);
        }
        // After a failure nothing held is kept, the writes held meanwhile neither: the tag
        // blocks holding their slots may have been dropped from the cache.
        if (!NT_SUCCESS(status)) {
            last = held->Last;
            held->Bytes = 0;
            Forget(tags, last);
        } else {
            // The sectors are written without the lock. Meanwhile reads still find them held,
            // a write over one of them waits (its slot choice needs them stored), and nothing
            // else changes what the runs hold.
            ULONG sectors = 0;
            for (HeldWrite* w = held->First;; w = w->Next) {
                sectors += w->Sectors;
                w->Storing = TRUE;
                if (w == last)
                    break;
            }
            auto* runs =
                static_cast<HeldRun*>(ExAllocatePoolWithTag(NonPagedPool, sectors * sizeof(HeldRun), kDiskPoolTag));
            if (!runs) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                Forget(tags, last);
            } else {
                const ULONG count = GatherRuns(held, last, runs);
                ExReleaseFastMutex(&tags->Lock);
                StoreRuns(device, runs, count);
                ExAcquireFastMutex(&tags->Lock);
                status = NoteRuns(tags, runs, count);
                ExFreePoolWithTag(runs, kDiskPoolTag);
            }
        }
        Release(held, last);
        // Read without the lock by reads that go to the image first.
        std::atomic_ref<ULONGLONG>(held->WriteBacks).store(held->WriteBacks + 1, std::memory_order_release);
    }
    ExReleaseFastMutex(&tags->Lock);
    if (durable && NT_SUCCESS(status))
        status = SyncImage(device);
    ExReleaseFastMutex(&held->WriteBackLock);
    return status;
}
