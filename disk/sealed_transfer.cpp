// Reads and writes of a sealed disk. Each sector is stored with the crypto service's seal and
// has two tag slots; a write puts its tag in the slot that does not match the stored sector,
// and the sector is written only once that slot is durable (the disk holds written sectors
// until a write back, see held_writes.h), so that whatever a power cut keeps, one slot matches
// the sector the image holds. A read verifies each sector against its newer slot, then its
// older, and returns nothing of a request in which any sector fails.
#include <atomic>
#include <cstring>

#include "detect_file_system.h"
#include "image_io.h"
#include "tag_cache.h"

namespace {

using korrin::SectorSeal;
using korrin::SectorSlots;

// Sectors moved per step.
constexpr ULONG kStepBytes = 1u << 20;
constexpr ULONG kStepSectors = kStepBytes / veldra::kSectorBytes;
// A step's tag blocks stay in the cache together from the first slot placed to their write.
static_assert(kStepSectors / veldra::kSectorsPerTagBlock + 2 <= kMinTagCacheBlocks);

void Fail(PIRP irp, NTSTATUS status) { CompleteRequest(irp, status, 0, IO_NO_INCREMENT); }

UCHAR* NewBuffer(POOL_TYPE pool, ULONG bytes)
{
    return static_cast<UCHAR*>(ExAllocatePoolWithTag(pool, bytes, kDiskPoolTag));
}
void FreeBuffer(UCHAR* buffer) { ExFreePoolWithTag(buffer, kDiskPoolTag); }

int NewerSlot(const SectorSlots& pair) { return pair.Slot[1].Counter > pair.Slot[0].Counter ? 1 : 0; }

ImageTransfer DataRange(PDEVICE_OBJECT device, PIRP irp, UCHAR* buffer, ULONG length, LONGLONG offset)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    return {buffer, length, offset + DiskOf(device)->DataOffset, stack->Flags, stack->Parameters.Read.Key};
}

// Reads and unseals `sectors` stored sectors into `buffer` (an unseal buffer): the image's
// sectors with what the disk holds over them, and their slot pairs. The unseal's status, or
// the image's when it failed; the result bytes follow the pairs.
NTSTATUS ReadAndUnseal(PDEVICE_OBJECT device, PIRP irp, UCHAR* buffer, ULONG sectors, ULONGLONG first,
                       IO_STATUS_BLOCK* iosb, bool* imageFailed)
{
    DiskExtension* disk = DiskOf(device);
    TagCache* tags = disk->Tags;
    const ULONG bytes = sectors * veldra::kSectorBytes;
    const LONGLONG offset = static_cast<LONGLONG>(first * veldra::kSectorBytes);
    *imageFailed = true;
    const ULONGLONG writeBacks = std::atomic_ref<ULONGLONG>(tags->Held.WriteBacks).load(std::memory_order_acquire);
    NTSTATUS status = disk->Io->Read(device, DataRange(device, irp, buffer, bytes, offset), iosb);
    if (!NT_SUCCESS(status) || iosb->Information < bytes)
        return status;
    ExAcquireFastMutex(&tags->Lock);
    // A write back since the read may have moved held sectors of the range into the image
    // after the read passed them: read again, with write backs kept out by the lock.
    if (tags->Held.WriteBacks != writeBacks) {
        status = disk->Io->Read(device, DataRange(device, irp, buffer, bytes, offset), iosb);
        if (!NT_SUCCESS(status) || iosb->Information < bytes) {
            ExReleaseFastMutex(&tags->Lock);
            return status;
        }
    }
    OverlayHeld(&tags->Held, first, sectors, buffer);
    UCHAR* pairs = buffer + bytes;
    status = NoteTransfer(device, false);
    FetchTagBlocks(device, first, sectors);
    for (ULONG i = 0; NT_SUCCESS(status) && i < sectors; ++i) {
        CachedTagBlock* block = TagBlockOf(device, first + i, &status);
        if (!block)
            break;
        std::memcpy(pairs + i * sizeof(SectorSlots), SlotsOf(block, first + i), sizeof(SectorSlots));
    }
    ExReleaseFastMutex(&tags->Lock);
    if (!NT_SUCCESS(status)) {
        iosb->Information = 0;
        return status;
    }
    *imageFailed = false;
    return Unseal(device, buffer, bytes, first);
}

// One step of a read. False when it completed the request.
bool ReadStep(PDEVICE_OBJECT device, PIRP irp, UCHAR* caller, ULONG sectors, ULONGLONG first)
{
    DiskExtension* disk = DiskOf(device);
    const ULONG bytes = sectors * veldra::kSectorBytes;
    UCHAR* buffer = NewBuffer(NonPagedPoolCacheAligned, korrin::UnsealBufferBytes(bytes));
    if (!buffer) {
        Fail(irp, STATUS_INSUFFICIENT_RESOURCES);
        return false;
    }
    IO_STATUS_BLOCK iosb{};
    bool imageFailed = false;
    NTSTATUS status = ReadAndUnseal(device, irp, buffer, sectors, first, &iosb, &imageFailed);
    const UCHAR* results = buffer + bytes + sectors * sizeof(SectorSlots);
    if (imageFailed) {
        FreeBuffer(buffer);
        if (NT_SUCCESS(status))
            iosb.Information = 0;
        EndedByImage(device, irp, status, iosb, bytes);
        return false;
    }
    if (status == STATUS_DATA_CHECKSUM_ERROR) {
        for (ULONG i = 0; i < sectors; ++i)
            if (results[i] == korrin::kNoSlot)
                DbgPrint("Veldra: sector %llu of %ws fails its integrity check\n",
                         static_cast<unsigned long long>(first + i), disk->ImagePath);
        FreeBuffer(buffer);
        Fail(irp, STATUS_DATA_CHECKSUM_ERROR);
        return false;
    }
    if (!NT_SUCCESS(status)) {
        FreeBuffer(buffer);
        Fail(irp, STATUS_INSUFFICIENT_RESOURCES);
        return false;
    }
    // A sector that verified against its newer slot is known to match it. When every sector
    // did and the disk knows them all (the usual case), there is nothing to record; a count
    // read stale only leaves a sector unknown, which its next write checks.
    const UCHAR* pairs = buffer + bytes;
    TagCache* tags = disk->Tags;
    bool allNewer = std::atomic_ref<ULONGLONG>(tags->KnownCount).load(std::memory_order_relaxed) >= tags->VolumeSectors;
    for (ULONG i = 0; i < sectors && allNewer; ++i) {
        SectorSlots pair;
        std::memcpy(&pair, pairs + i * sizeof pair, sizeof pair);
        allNewer = results[i] == NewerSlot(pair);
    }
    if (!allNewer) {
        ExAcquireFastMutex(&tags->Lock);
        for (ULONG i = 0; i < sectors; ++i) {
            SectorSlots pair;
            std::memcpy(&pair, pairs + i * sizeof pair, sizeof pair);
            // One that matches its older slot was left so by a power cut (or put back so): its
            // next write must not replace that slot, and the image cannot be called clean.
            const bool newer = results[i] == NewerSlot(pair);
            SetKnown(tags, first + i, newer);
            tags->OlderMatched |= !newer;
        }
        ExReleaseFastMutex(&tags->Lock);
    }
    std::memcpy(caller, buffer, bytes);
    FreeBuffer(buffer);
    return true;
}

// For each of the sectors, the slot that matches what the image holds (kNoSlot when neither
// does), found by reading them: only for a step with a sector whose state the disk does not
// know. False when it completed the request.
bool FindMatchingSlots(PDEVICE_OBJECT device, PIRP irp, ULONG sectors, ULONGLONG first, UCHAR* matching)
{
    const ULONG bytes = sectors * veldra::kSectorBytes;
    UCHAR* buffer = NewBuffer(NonPagedPoolCacheAligned, korrin::UnsealBufferBytes(bytes));
    if (!buffer) {
        Fail(irp, STATUS_INSUFFICIENT_RESOURCES);
        return false;
    }
    IO_STATUS_BLOCK iosb{};
    bool imageFailed = false;
    NTSTATUS status = ReadAndUnseal(device, irp, buffer, sectors, first, &iosb, &imageFailed);
    std::memcpy(matching, buffer + bytes + sectors * sizeof(SectorSlots), sectors);
    FreeBuffer(buffer);
    if (imageFailed) {
        EndedByImage(device, irp, status, iosb, bytes);
        return false;
    }
    if (!NT_SUCCESS(status) && status != STATUS_DATA_CHECKSUM_ERROR) {
        Fail(irp, STATUS_INSUFFICIENT_RESOURCES);
        return false;
    }
    return true;
}

// Under the lock: whether every sector of the step is known.
bool AllKnown(PDEVICE_OBJECT device, ULONG sectors, ULONGLONG first, NTSTATUS* status)
{
    TagCache* tags = DiskOf(device)->Tags;
    *status = NoteTransfer(device, true);
    if (!NT_SUCCESS(*status))
        return true;
    FetchTagBlocks(device, first, sectors);
    bool all = true;
    for (ULONG i = 0; i < sectors && all; ++i) {
        if (!TagBlockOf(device, first + i, status))
            return true;
        all = IsKnown(tags, first + i);
    }
    return all;
}

// Under the lock: holds the step's sealed sectors and puts their seals into their slots, which
// the next write back (or an eviction) writes to the image; nothing changes when it fails. A
// sector the disk already holds keeps the slot its held write took: the other one may be the
// only one that matches what is durable.
NTSTATUS HoldAndPlaceTags(PDEVICE_OBJECT device, ULONG sectors, ULONGLONG first, UCHAR* buffer, ULONG sealedBytes,
                          const UCHAR* matching, bool* mustWait)
{
    *mustWait = false;
    TagCache* tags = DiskOf(device)->Tags;
    NTSTATUS status = STATUS_SUCCESS;
    constexpr ULONG kStepBlocks = kStepSectors / veldra::kSectorsPerTagBlock + 2;
    CachedTagBlock* blocks[kStepBlocks];
    const ULONGLONG firstBlock = first / veldra::kSectorsPerTagBlock;
    const ULONGLONG lastBlock = (first + sectors - 1) / veldra::kSectorsPerTagBlock;
    // The step's blocks map to distinct cache places, so each stays where it was found.
    FetchTagBlocks(device, first, sectors);
    for (ULONGLONG b = firstBlock; b <= lastBlock; ++b) {
        blocks[b - firstBlock] = TagBlockOf(device, b * veldra::kSectorsPerTagBlock, &status);
        if (!blocks[b - firstBlock])
            return status;
    }
    auto pairOf = [&](ULONGLONG sector) {
        return SlotsOf(blocks[sector / veldra::kSectorsPerTagBlock - firstBlock], sector);
    };
    UCHAR target[kStepSectors];
    for (ULONG i = 0; i < sectors; ++i) {
        const int newer = NewerSlot(*pairOf(first + i));
        if (const HeldWrite* held = HeldWriteOf(&tags->Held, first + i)) {
            // A sector being written back must be stored before its slots are chosen.
            if (held->Storing) {
                *mustWait = true;
                return STATUS_SUCCESS;
            }
            target[i] = static_cast<UCHAR>(newer);
        } else {
            const int matches = IsKnown(tags, first + i) ? newer : matching[i];
            target[i] = static_cast<UCHAR>(matches == korrin::kNoSlot ? 1 - newer : 1 - matches);
        }
    }
    if (!HoldWrite(&tags->Held, first, sectors, buffer, sealedBytes))
        return STATUS_INSUFFICIENT_RESOURCES;
    const UCHAR* seals = buffer + sectors * veldra::kSectorBytes;
    for (ULONG i = 0; i < sectors; ++i) {
        std::memcpy(&pairOf(first + i)->Slot[target[i]], seals + i * sizeof(SectorSeal), sizeof(SectorSeal));
        SetKnown(tags, first + i, true);
    }
    for (ULONGLONG b = firstBlock; b <= lastBlock; ++b)
        blocks[b - firstBlock]->Changed = TRUE;
    return STATUS_SUCCESS;
}

// One step of a write: sealed, its tags placed and its sectors held. False when it completed
// the request.
bool WriteStep(PDEVICE_OBJECT device, PIRP irp, const UCHAR* caller, ULONG sectors, ULONGLONG first)
{
    DiskExtension* disk = DiskOf(device);
    TagCache* tags = disk->Tags;
    const ULONG bytes = sectors * veldra::kSectorBytes;
    UCHAR matching[kStepSectors];
    std::memset(matching, korrin::kNoSlot, sectors);

    NTSTATUS status = STATUS_SUCCESS;
    ExAcquireFastMutex(&tags->Lock);
    const bool known = AllKnown(device, sectors, first, &status);
    ExReleaseFastMutex(&tags->Lock);
    if (!NT_SUCCESS(status)) {
        ReportImageLoss(device, irp, status);
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return false;
    }
    if (!known && !FindMatchingSlots(device, irp, sectors, first, matching))
        return false;

    const ULONG sealedBytes = korrin::SealBufferBytes(bytes);
    UCHAR* buffer = NewBuffer(disk->Io->WritePool, sealedBytes);
    if (!buffer) {
        Fail(irp, STATUS_INSUFFICIENT_RESOURCES);
        return false;
    }
    std::memcpy(buffer, caller, bytes);
    UCHAR* seals = buffer + bytes;
    // Each sector's seal comes under the next counter.
    ExAcquireFastMutex(&tags->Lock);
    for (ULONG i = 0; i < sectors && NT_SUCCESS(status); ++i) {
        CachedTagBlock* block = TagBlockOf(device, first + i, &status);
        if (!block)
            break;
        const SectorSlots* pair = SlotsOf(block, first + i);
        SectorSeal seal{};
        seal.Counter = pair->Slot[NewerSlot(*pair)].Counter + 1;
        std::memcpy(seals + i * sizeof seal, &seal, sizeof seal);
    }
    ExReleaseFastMutex(&tags->Lock);
    if (!NT_SUCCESS(status)) {
        FreeBuffer(buffer);
        ReportImageLoss(device, irp, status);
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return false;
    }
    if (!NT_SUCCESS(Seal(device, buffer, bytes, first))) {
        FreeBuffer(buffer);
        Fail(irp, STATUS_INSUFFICIENT_RESOURCES);
        return false;
    }
    // The slots are chosen after any write back: one may have stored a held sector.
    ExAcquireFastMutex(&tags->Lock);
    for (;;) {
        if (!HeldRoomFor(&tags->Held, sealedBytes)) {
            ExReleaseFastMutex(&tags->Lock);
            status = WriteBackHeld(device, false);
            ExAcquireFastMutex(&tags->Lock);
            if (!NT_SUCCESS(status))
                break;
            continue;
        }
        bool mustWait = false;
        status = HoldAndPlaceTags(device, sectors, first, buffer, sealedBytes, matching, &mustWait);
        if (!mustWait)
            break;
        // A write back is storing some of the step's sectors: wait for its end.
        ExReleaseFastMutex(&tags->Lock);
        ExAcquireFastMutex(&tags->Held.WriteBackLock);
        ExReleaseFastMutex(&tags->Held.WriteBackLock);
        ExAcquireFastMutex(&tags->Lock);
    }
    ExReleaseFastMutex(&tags->Lock);
    if (status == STATUS_INSUFFICIENT_RESOURCES) {
        FreeBuffer(buffer);
        Fail(irp, status);
        return false;
    }
    if (!NT_SUCCESS(status)) {
        FreeBuffer(buffer);
        ReportImageLoss(device, irp, status);
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return false;
    }
    return true;
}

}  // namespace

void SealedRead(PDEVICE_OBJECT device, PIRP irp, UCHAR* caller, ULONG length, LONGLONG offset)
{
    const ULONGLONG first = static_cast<ULONGLONG>(offset) / veldra::kSectorBytes;
    for (ULONG done = 0; done < length; done += kStepBytes) {
        const ULONG bytes = length - done < kStepBytes ? length - done : kStepBytes;
        if (!ReadStep(device, irp, caller + done, bytes / veldra::kSectorBytes, first + done / veldra::kSectorBytes))
            return;
    }
    DiskExtension* disk = DiskOf(device);
    if (disk->Io->TypeInRecord && offset == 0)
        disk->PartitionType = veldra::DetectFileSystem(caller);
    CompleteRequest(irp, STATUS_SUCCESS, length, IO_DISK_INCREMENT);
}

void SealedWrite(PDEVICE_OBJECT device, PIRP irp, UCHAR* caller, ULONG length, LONGLONG offset)
{
    const ULONGLONG first = static_cast<ULONGLONG>(offset) / veldra::kSectorBytes;
    for (ULONG done = 0; done < length; done += kStepBytes) {
        const ULONG bytes = length - done < kStepBytes ? length - done : kStepBytes;
        if (!WriteStep(device, irp, caller + done, bytes / veldra::kSectorBytes, first + done / veldra::kSectorBytes))
            return;
    }
    CompleteRequest(irp, STATUS_SUCCESS, length, IO_DISK_INCREMENT);
}

NTSTATUS FlushSealed(PDEVICE_OBJECT device) { return WriteBackHeld(device, true); }
