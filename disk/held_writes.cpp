// The writes a sealed disk holds until it writes them back (see held_writes.h).
#include "held_writes.h"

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

void Release(HeldWrites* held)
{
    for (HeldWrite* w = held->First; w;) {
        HeldWrite* next = w->Next;
        ExFreePoolWithTag(w->Buffer, kDiskPoolTag);
        ExFreePoolWithTag(w, kDiskPoolTag);
        w = next;
    }
    held->First = held->Last = nullptr;
    if (held->Sectors)
        std::memset(held->Index, 0, kHeldIndexPlaces * sizeof(HeldSectorEntry));
    held->Bytes = 0;
    held->Sectors = 0;
}

// Writes the sectors of `w` that no later held write replaced, each run of them in one image
// write; the first failure, with the sectors of every failed run no longer known.
NTSTATUS WriteHeldSectors(PDEVICE_OBJECT device, const HeldWrite* w)
{
    DiskExtension* disk = DiskOf(device);
    TagCache* tags = disk->Tags;
    NTSTATUS first = STATUS_SUCCESS;
    for (ULONG i = 0; i < w->Sectors;) {
        if (Find(&tags->Held, w->First + i)->Write != w) {
            ++i;
            continue;
        }
        ULONG n = 1;
        while (i + n < w->Sectors && Find(&tags->Held, w->First + i + n)->Write == w)
            ++n;
        const ULONG bytes = n * veldra::kSectorBytes;
        const auto offset = static_cast<LONGLONG>((w->First + i) * veldra::kSectorBytes) + disk->DataOffset;
        IO_STATUS_BLOCK iosb{};
        NTSTATUS status = disk->Io->Write(device, {w->Buffer + i * veldra::kSectorBytes, bytes, offset, 0, 0}, &iosb);
        if (NT_SUCCESS(status) && iosb.Information < bytes)
            status = STATUS_DISK_FULL;
        if (NT_SUCCESS(status)) {
            NoteDataWritten(tags, w->First + i, n);
        } else {
            for (ULONG k = 0; k < n; ++k)
                SetKnown(tags, w->First + i + k, false);
            if (NT_SUCCESS(first))
                first = status;
        }
        i += n;
    }
    return first;
}

}  // namespace

bool NewHeldWrites(HeldWrites* held)
{
    std::memset(held, 0, sizeof *held);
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
    Release(held);
    ExFreePoolWithTag(held->Index, kDiskPoolTag);
    held->Index = nullptr;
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
    *w = {nullptr, first, sectors, buffer};
    (held->Last ? held->Last->Next : held->First) = w;
    held->Last = w;
    held->Bytes += bytes;
    for (ULONG i = 0; i < sectors; ++i) {
        HeldSectorEntry* e = Find(held, first + i);
        if (!e->SectorPlusOne) {
            e->SectorPlusOne = first + i + 1;
            ++held->Sectors;
        }
        e->Write = w;
    }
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
    NTSTATUS status = STATUS_SUCCESS;
    if (held->First) {
        // The tags first, durable before any sector they cover is written.
        status = WriteChangedTagBlocks(device);
        if (NT_SUCCESS(status))
            status = SyncImageUnderLock(device);
        if (NT_SUCCESS(status)) {
            for (const HeldWrite* w = held->First; w; w = w->Next) {
                NTSTATUS written = WriteHeldSectors(device, w);
                if (NT_SUCCESS(status))
                    status = written;
            }
        } else {
            for (const HeldWrite* w = held->First; w; w = w->Next)
                for (ULONG i = 0; i < w->Sectors; ++i)
                    SetKnown(tags, w->First + i, false);
        }
        Release(held);
        ++held->WriteBacks;
    }
    if (durable && NT_SUCCESS(status))
        status = SyncImageUnderLock(device);
    return status;
}
