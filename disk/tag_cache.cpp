// The tag block cache of a sealed disk and the numbering of its image syncs.
#include "tag_cache.h"

#include <algorithm>
#include <cstring>

#include "image_io.h"

namespace {

// Keeps tag blocks in a direct-mapped cache and holds back their write until the sector data
// written under them is durable. Lookups go through TagBlockOf, with FetchTagBlocks filling
// several places at once beforehand; changed blocks reach the image when their place is reused or
// through WriteChangedTagBlocks. Syncs are numbered, and each block remembers the number current
// when its data was last written, so one comparison tells whether a later sync has covered it. A
// mark in block 0 records that the disk was written since its last clean close; NoteTransfer reads
// and sets it, and CloseTags clears it. Except in setup and teardown, the cache's state is guarded
// by Lock, which SyncImage and CloseTags take themselves.
LONGLONG BlockOffset(LONGLONG block) { return veldra::kTagAreaOffset + block * veldra::kTagBlockBytes; }

// Blocks read past a request's own when it misses a block and the block before its first is
// cached, as in a volume read or written in order: the tag reads then break into the data's
// (and the storage's read-ahead of them) once every 64 blocks, 2.7 MiB of volume, instead of at
// every request. A request elsewhere reads only its own blocks.
constexpr LONGLONG kReadAheadBlocks = 64;
// A request of one block and its 64 blocks ahead, 65 in all, thus fit even the smallest cache
// without sharing a place.
static_assert(kReadAheadBlocks < kMinTagCacheBlocks);

// Under Lock. Empties a cache place for another block, writing the block it holds first when
// that block was changed; false (the place kept) when that write failed.
bool FreePlace(PDEVICE_OBJECT device, CachedTagBlock& cached, NTSTATUS* status)
{
    TagCache* tags = DiskOf(device)->Tags;
    if (cached.Block >= 0 && cached.Changed) {
        // Suppose slot 0 matches durable version 1 of a sector, slot 1 matches version 2, written
        // but not synced, and the changed block now has version 3's tag in slot 0. Written before
        // version 2 is durable, it could leave a power cut with version 1 stored and tags for 2
        // and 3 only. The sync rules that out.
        if (!BlockDataDurable(tags, &cached)) {
            *status = SyncImageUnderLock(device);
            if (!NT_SUCCESS(*status))
                return false;
        }
        *status = WriteTagBlock(device, &cached);
        if (!NT_SUCCESS(*status))
            return false;
    }
    // The place forgets its block's number, so the highest number of the blocks put out is kept
    // for all of them. This applies to unchanged blocks too, since their data may still await a
    // sync.
    if (cached.Block >= 0 && cached.DataWrittenAt > tags->EvictedWrittenAt)
        tags->EvictedWrittenAt = cached.DataWrittenAt;
    // Marked empty before the caller's read, so that a failed read or allocation cannot leave the
    // old block number over other bytes.
    cached.Block = -1;
    cached.Changed = FALSE;
    // A place gets its memory at first use and keeps it for later blocks, until FreeTagCache.
    if (!cached.Bytes)
        cached.Bytes =
            static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, veldra::kTagBlockBytes, kDiskPoolTag));
    if (!cached.Bytes) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return false;
    }
    return true;
}

}  // namespace

// Sets up the cache in disk->Tags without reading the image; blocks come in as they are asked for.
// The volume's length must be known by now, as it sizes both the cache and the bitmap.
bool NewTagCache(DiskExtension* disk)
{
    auto* tags = static_cast<TagCache*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(TagCache), kDiskPoolTag));
    if (!tags)
        return false;
    std::memset(tags, 0, sizeof *tags);
    ExInitializeFastMutex(&tags->Lock);
    disk->Tags = tags;
    tags->VolumeSectors = static_cast<ULONGLONG>(VolumeLength(disk)) / veldra::kSectorBytes;
    const ULONGLONG tagBlocks = veldra::TagBlocks(tags->VolumeSectors);
    // A volume with few tag blocks still gets the minimum number of places, which the static
    // asserts on steps and read-ahead count on; a large one stops at the maximum and its blocks
    // share places.
    tags->Places = static_cast<ULONG>(std::clamp<ULONGLONG>(tagBlocks, kMinTagCacheBlocks, kMaxTagCacheBlocks));
    // One bit per sector, and a byte more for the remainder: 1001 sectors need 1001 / 8 + 1 = 126
    // bytes.
    const SIZE_T knownBytes = static_cast<SIZE_T>(tags->VolumeSectors / 8 + 1);
    tags->Known = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, knownBytes, kDiskPoolTag));
    tags->Blocks = static_cast<CachedTagBlock*>(
        ExAllocatePoolWithTag(NonPagedPool, tags->Places * sizeof(CachedTagBlock), kDiskPoolTag));
    tags->Changed =
        static_cast<LONGLONG*>(ExAllocatePoolWithTag(NonPagedPool, tags->Places * sizeof(LONGLONG), kDiskPoolTag));
    if (!tags->Known || !tags->Blocks || !tags->Changed || !NewHeldWrites(&tags->Held)) {
        FreeTagCache(disk);
        return false;
    }
    // No sector counts as known until NoteTransfer has read the mark or a transfer has established
    // its state.
    std::memset(tags->Known, 0, knownBytes);
    for (ULONG i = 0; i < tags->Places; ++i)
        tags->Blocks[i] = {-1, 0, nullptr, FALSE};
    return true;
}

// Frees the memory without writing changed blocks or held sectors, so whatever must be kept has to
// go through CloseTags first. A second call finds Tags null and does nothing.
void FreeTagCache(DiskExtension* disk)
{
    TagCache* tags = disk->Tags;
    if (!tags)
        return;
    if (tags->Blocks) {
        for (ULONG i = 0; i < tags->Places; ++i)
            if (tags->Blocks[i].Bytes)
                ExFreePoolWithTag(tags->Blocks[i].Bytes, kDiskPoolTag);
        ExFreePoolWithTag(tags->Blocks, kDiskPoolTag);
    }
    if (tags->Changed)
        ExFreePoolWithTag(tags->Changed, kDiskPoolTag);
    if (tags->Known)
        ExFreePoolWithTag(tags->Known, kDiskPoolTag);
    FreeHeldWrites(&tags->Held);
    ExFreePoolWithTag(tags, kDiskPoolTag);
    disk->Tags = nullptr;
}

// Needs Lock. The pointer stays good only while Lock is held and no other block that maps to the
// same place is asked for: with 256 places, blocks 44 and 300 both use place 44. On failure it
// returns null with the reason in status; on a hit status is left untouched, so callers set it
// beforehand.
CachedTagBlock* TagBlockOf(PDEVICE_OBJECT device, ULONGLONG sector, NTSTATUS* status)
{
    DiskExtension* disk = DiskOf(device);
    TagCache* tags = disk->Tags;
    const auto block = static_cast<LONGLONG>(sector / veldra::kSectorsPerTagBlock);
    CachedTagBlock& cached = tags->Blocks[block % tags->Places];
    if (cached.Block == block)
        return &cached;
    if (!FreePlace(device, cached, status))
        return nullptr;
    IO_STATUS_BLOCK iosb{};
    *status = disk->Io->Read(device, {cached.Bytes, veldra::kTagBlockBytes, BlockOffset(block), 0, 0}, &iosb);
    // A short read counts as a failure, or the rest of the place would pass for tags.
    if (NT_SUCCESS(*status) && iosb.Information < veldra::kTagBlockBytes)
        *status = STATUS_END_OF_FILE;
    if (!NT_SUCCESS(*status))
        return nullptr;
    cached.Block = block;
    // The block's own number may have been lost when it was last put out, so it takes the highest
    // one lost. That can cost a sync too many, but not skip one that is needed.
    cached.DataWrittenAt = tags->EvictedWrittenAt;
    return &cached;
}

// Needs Lock, and at least one sector. This only saves image reads: it reports no failure, and a
// block it could not bring in is read again by TagBlockOf, which does report.
void FetchTagBlocks(PDEVICE_OBJECT device, ULONGLONG firstSector, ULONGLONG sectors)
{
    DiskExtension* disk = DiskOf(device);
    TagCache* tags = disk->Tags;
    const auto first = static_cast<LONGLONG>(firstSector / veldra::kSectorsPerTagBlock);
    auto last = static_cast<LONGLONG>((firstSector + sectors - 1) / veldra::kSectorsPerTagBlock);
    // Blocks of one request map to distinct cache places only up to the cache's size.
    if (last - first + 1 > static_cast<LONGLONG>(tags->Places))
        return;
    auto cached = [tags](LONGLONG b) { return tags->Blocks[b % tags->Places].Block == b; };
    bool missing = false;
    for (LONGLONG b = first; b <= last && !missing; ++b)
        missing = !cached(b);
    if (!missing)
        return;
    const auto lastOfVolume = static_cast<LONGLONG>((tags->VolumeSectors - 1) / veldra::kSectorsPerTagBlock);
    // For a request of blocks 10 to 12 with block 9 cached, the range grows to block 76, or to the
    // volume's last block if that comes first. The next miss in order is then at 77, where 76 is
    // cached and the range grows again. If the longer range would not fit the cache, only the
    // request's own blocks are read.
    if (first > 0 && cached(first - 1)) {
        const LONGLONG ahead = std::min(last + kReadAheadBlocks, lastOfVolume);
        if (ahead - first + 1 <= static_cast<LONGLONG>(tags->Places))
            last = std::max(last, ahead);
    }
    for (LONGLONG run = first; run <= last;) {
        if (tags->Blocks[run % tags->Places].Block == run) {
            ++run;
            continue;
        }
        // Neighbouring missing blocks are read together. With only block 11 of 10 to 13 cached, 12
        // and 13 make one read, and 10 is left alone.
        LONGLONG end = run;
        while (end + 1 <= last && tags->Blocks[(end + 1) % tags->Places].Block != end + 1)
            ++end;
        const auto count = static_cast<ULONG>(end - run + 1);
        const ULONG bytes = count * veldra::kTagBlockBytes;
        // A lone block, or one without memory for the run, is left to TagBlockOf.
        auto* buffer = count > 1
                           ? static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, bytes, kDiskPoolTag))
                           : nullptr;
        if (!buffer) {
            run = end + 1;
            continue;
        }
        IO_STATUS_BLOCK iosb{};
        NTSTATUS status = disk->Io->Read(device, {buffer, bytes, BlockOffset(run), 0, 0}, &iosb);
        if (NT_SUCCESS(status) && iosb.Information >= bytes) {
            for (LONGLONG b = run; b <= end; ++b) {
                CachedTagBlock& cached = tags->Blocks[b % tags->Places];
                // Putting out a changed block may itself sync and write. If that fails, the old
                // block keeps its place and its changes, and this one is skipped.
                if (!FreePlace(device, cached, &status))
                    continue;
                std::memcpy(cached.Bytes, buffer + (b - run) * veldra::kTagBlockBytes, veldra::kTagBlockBytes);
                cached.Block = b;
                cached.DataWrittenAt = tags->EvictedWrittenAt;
            }
        }
        ExFreePoolWithTag(buffer, kDiskPoolTag);
        run = end + 1;
    }
}

// Neither checks that the block's data is durable nor clears Changed; both are left to the caller.
NTSTATUS WriteTagBlock(PDEVICE_OBJECT device, const CachedTagBlock* block)
{
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = DiskOf(device)->Io->Write(
        device, {block->Bytes, veldra::kTagBlockBytes, BlockOffset(block->Block), 0, 0}, &iosb);
    if (NT_SUCCESS(status) && iosb.Information < veldra::kTagBlockBytes)
        status = STATUS_DISK_FULL;
    return status;
}

// Needs Lock. True when WriteChangedTagBlocks could write without syncing first, which includes
// having nothing to write.
bool ChangedTagBlocksDurable(const TagCache* tags)
{
    for (ULONG p = 0; p < tags->Places; ++p)
        if (const CachedTagBlock& b = tags->Blocks[p]; b.Block >= 0 && b.Changed && !BlockDataDurable(tags, &b))
            return false;
    return true;
}

// Needs Lock, which stays held through the sync and the writes. On failure every block collected
// here is dropped from the cache, even those already written, because one status covers them all.
NTSTATUS WriteChangedTagBlocks(PDEVICE_OBJECT device)
{
    DiskExtension* disk = DiskOf(device);
    TagCache* tags = disk->Tags;
    // A scratch list with an entry for each place, so it cannot overflow and writing back needs no
    // allocation for it.
    LONGLONG* changed = tags->Changed;
    ULONG count = 0;
    bool durable = true;
    for (ULONG p = 0; p < tags->Places; ++p)
        if (CachedTagBlock& b = tags->Blocks[p]; b.Block >= 0 && b.Changed) {
            changed[count++] = b.Block;
            durable &= BlockDataDurable(tags, &b);
        }
    if (count == 0)
        return STATUS_SUCCESS;
    // One sync, made before the first write, serves all the blocks whose data is not durable yet.
    NTSTATUS status = durable ? STATUS_SUCCESS : SyncImageUnderLock(device);
    // Places are in no block order, so sorting brings neighbours together: 9, 4, 3, 5 becomes a
    // run of 3 to 5 and a lone 9, provided the run limit allows it.
    std::sort(changed, changed + count);
    UCHAR* buffer = nullptr;
    for (ULONG i = 0; i < count && NT_SUCCESS(status);) {
        ULONG n = 1;
        while (i + n < count && n < kTagWriteRunBlocks && changed[i + n] == changed[i] + n)
            ++n;
        const CachedTagBlock& first = tags->Blocks[changed[i] % tags->Places];
        if (n > 1 && !buffer)
            buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(
                NonPagedPoolCacheAligned, kTagWriteRunBlocks * veldra::kTagBlockBytes, kDiskPoolTag));
        if (n == 1 || !buffer) {
            // A lone block, or a run without memory to gather it: block by block.
            for (ULONG k = 0; k < n && NT_SUCCESS(status); ++k)
                status = WriteTagBlock(device, &tags->Blocks[changed[i + k] % tags->Places]);
        } else {
            // Neighbouring blocks have separate memory in the cache and must be gathered for a
            // single write.
            for (ULONG k = 0; k < n; ++k)
                std::memcpy(buffer + k * veldra::kTagBlockBytes, tags->Blocks[changed[i + k] % tags->Places].Bytes,
                            veldra::kTagBlockBytes);
            IO_STATUS_BLOCK iosb{};
            const ULONG bytes = n * veldra::kTagBlockBytes;
            status = disk->Io->Write(device, {buffer, bytes, BlockOffset(first.Block), 0, 0}, &iosb);
            if (NT_SUCCESS(status) && iosb.Information < bytes)
                status = STATUS_DISK_FULL;
        }
        i += n;
    }
    if (buffer)
        ExFreePoolWithTag(buffer, kDiskPoolTag);
    for (ULONG i = 0; i < count; ++i) {
        CachedTagBlock& b = tags->Blocks[changed[i] % tags->Places];
        b.Changed = FALSE;
        if (!NT_SUCCESS(status)) {
            // What the image holds of it is not known: read it again when next needed.
            if (b.DataWrittenAt > tags->EvictedWrittenAt)
                tags->EvictedWrittenAt = b.DataWrittenAt;
            b.Block = -1;
        }
    }
    return status;
}

// Call without Lock. The number is taken before the flush starts, so data noted from then on
// carries at least this number and is not taken as covered by it. Lock is free during the flush,
// letting other transfers go on.
NTSTATUS SyncImage(PDEVICE_OBJECT device)
{
    DiskExtension* disk = DiskOf(device);
    TagCache* tags = disk->Tags;
    ExAcquireFastMutex(&tags->Lock);
    const ULONGLONG number = ++tags->SyncsStarted;
    ExReleaseFastMutex(&tags->Lock);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = disk->Io->Flush(device, &iosb);
    if (NT_SUCCESS(status)) {
        // Syncs may overlap and end out of order: if 7 ends before 6, the mark must stay at 7. A
        // failed sync uses up its number without moving the mark.
        ExAcquireFastMutex(&tags->Lock);
        if (number > tags->SyncedUpTo)
            tags->SyncedUpTo = number;
        ExReleaseFastMutex(&tags->Lock);
    }
    return status;
}

// For callers that hold Lock and must keep it, as cached places could change if it were released.
NTSTATUS SyncImageUnderLock(PDEVICE_OBJECT device)
{
    DiskExtension* disk = DiskOf(device);
    TagCache* tags = disk->Tags;
    const ULONGLONG number = ++tags->SyncsStarted;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = disk->Io->Flush(device, &iosb);
    if (NT_SUCCESS(status) && number > tags->SyncedUpTo)
        tags->SyncedUpTo = number;
    return status;
}

// The comparison is strict because a sync with the same number had already started when the data
// was noted and may have missed it. Data noted at 5 needs sync 6 or later to succeed.
bool BlockDataDurable(const TagCache* tags, const CachedTagBlock* block)
{
    return block->DataWrittenAt == 0 || tags->SyncedUpTo > block->DataWrittenAt;
}

// Needs Lock, and at least one sector. For a block that is not cached the number goes into
// EvictedWrittenAt, which the block takes over when it is loaded.
void NoteDataWritten(TagCache* tags, ULONGLONG firstSector, ULONGLONG sectors)
{
    const ULONGLONG now = tags->SyncsStarted;
    const ULONGLONG firstBlock = firstSector / veldra::kSectorsPerTagBlock;
    const ULONGLONG lastBlock = (firstSector + sectors - 1) / veldra::kSectorsPerTagBlock;
    for (ULONGLONG b = firstBlock; b <= lastBlock; ++b) {
        CachedTagBlock& cached = tags->Blocks[b % tags->Places];
        if (cached.Block == static_cast<LONGLONG>(b))
            cached.DataWrittenAt = now;
        else if (now > tags->EvictedWrittenAt)
            tags->EvictedWrittenAt = now;
    }
}

// Needs Lock, and comes before a transfer relies on Known. The first transfer reads the mark; the
// first write also sets it, and later calls return at once.
NTSTATUS NoteTransfer(PDEVICE_OBJECT device, bool write)
{
    TagCache* tags = DiskOf(device)->Tags;
    if (tags->MarkRead && (tags->MarkSet || !write))
        return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    CachedTagBlock* first = TagBlockOf(device, 0, &status);
    if (!first)
        return status;
    // The mark has to be read before the write below replaces it, since it tells how the disk was
    // last closed.
    if (!tags->MarkRead) {
        uint64_t mark;
        std::memcpy(&mark, first->Bytes + kOpenMarkAt, sizeof mark);
        tags->MarkRead = TRUE;
        // Closed cleanly: every sector's newer slot matches it (or neither does).
        if (mark == 0) {
            std::memset(tags->Known, 0xFF, static_cast<size_t>(tags->VolumeSectors / 8 + 1));
            // Atomic because ReadStep looks at the count without Lock.
            std::atomic_ref<ULONGLONG>(tags->KnownCount).store(tags->VolumeSectors, std::memory_order_relaxed);
        }
    }
    if (write) {
        const uint64_t open = 1;
        // Set in the cached bytes, so later writes of block 0 carry the mark along.
        std::memcpy(first->Bytes + kOpenMarkAt, &open, sizeof open);
        // Made durable by the sync that comes before this write's sectors.
        status = WriteTagBlock(device, first);
        // After a failed write MarkSet stays false and the next write tries again.
        tags->MarkSet = NT_SUCCESS(status);
    }
    return status;
}

void CloseTags(PDEVICE_OBJECT device)
{
    DiskExtension* disk = DiskOf(device);
    TagCache* tags = disk->Tags;
    // What is held reaches the image and is made durable (a sync even when nothing is held:
    // the mark is cleared only over durable sectors).
    NTSTATUS status = WriteBackHeld(device, true);
    ExAcquireFastMutex(&tags->Lock);
    if (!NT_SUCCESS(status))
        DbgPrint("Veldra: writes held for %ws were lost as the disk closed: %08X\n", disk->ImagePath,
                 static_cast<unsigned>(status));
    // A cleared mark makes the next opening treat every newer slot as matching, so one sector that
    // is unknown or was found on its older slot is enough to keep it. A disk with no writes has
    // MarkSet false and its mark stays as it was.
    const bool clean = NT_SUCCESS(status) && tags->MarkSet && !tags->OlderMatched &&
                       tags->KnownCount >= tags->VolumeSectors && !ReadFlag(disk->ImageLost);
    if (!clean) {
        ExReleaseFastMutex(&tags->Lock);
        return;
    }
    CachedTagBlock* first = TagBlockOf(device, 0, &status);
    if (first) {
        std::memset(first->Bytes + kOpenMarkAt, 0, sizeof(uint64_t));
        status = WriteTagBlock(device, first);
        tags->MarkSet = FALSE;
    }
    // Released first, because SyncImage takes Lock itself. If the cleared mark does not become
    // durable, the next opening may find it still set and start with no sector known, which costs
    // checks but no data.
    ExReleaseFastMutex(&tags->Lock);
    if (NT_SUCCESS(status))
        SyncImage(device);
}
